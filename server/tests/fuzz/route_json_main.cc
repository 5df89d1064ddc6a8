// ravlend's start-up under another name, for the fuzz target that runs the
// server inside its own process.
#define main ravlend_main
#include "daemon/main.cc"
