// Small helpers of the object store's tests: a file's text, and the output
// of one console command line.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "cbuf.h"
#include "console/console.h"

namespace rvl_test {

inline std::string
slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

inline std::string
console(const std::string &line)
{
	rvl_console_session_t *s = rvl_console_session_create();
	rvl_console_execute(s, line.c_str());
	rvl_cbuf_t *b = *rvl_console_buffer(s);
	std::string out = b != nullptr ? std::string(rvl_cbuf_memory(b, nullptr),
	    rvl_cbuf_length(b)) : "";
	rvl_console_session_destroy(s);
	return out;
}

} // namespace rvl_test
