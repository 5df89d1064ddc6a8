// The module of a PDB as a text symbol file: its identity and the public
// symbols of its symbol record stream, placed by the section headers the
// DBI stream names.
#pragma once

#include <string>

// False (error filled) when the container cannot be read.
bool pdb_module_text(const char *path, const std::string &debug_id,
    const std::string &name, std::string *text, std::string *error);
