#pragma once
// A console session as the registry's operations see it: its output, and
// the socket console's own part (NULL for in-process sessions). Shared by
// console.cc and socket.cc only.

#include "base/cbuf.h"

struct rvl_console_session {
	rvl_cbuf_t *out; // output not yet sent
	void *ext;       // the socket session around this one, or NULL
};
