// Converter outputs are written through a temporary file beside the
// destination and renamed into place, so a reader never sees half a file.
#pragma once

#include <string>

// False (error filled) when the file cannot be written or renamed.
bool convert_output_write(
    const std::string &path, const std::string &content, std::string *error);
