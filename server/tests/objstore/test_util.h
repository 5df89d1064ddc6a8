// Small helpers of the object store's tests: a file's text, the output of
// one console command line, and a JSON object written by a status call.
#pragma once

#include <qf/json.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "base/cbuf.h"
#include "core/console.h"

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
	std::string out = b != nullptr
	    ? std::string(rvl_cbuf_memory(b, nullptr), rvl_cbuf_length(b))
	    : "";
	rvl_console_session_destroy(s);
	return out;
}

// The object that fill writes its members into, as text.
inline std::string
json_object_text(const std::function<void(qf_json_writer *)> &fill)
{
	rvl_cbuf_t *out = rvl_cbuf_create(256);
	qf_json_writer *w = rvl_cbuf_json_writer(&out, 16, 0, true);
	qf_json_object_begin(w);
	fill(w);
	qf_json_object_end(w);
	qf_json_destroy(w);
	std::string s = out != nullptr
	    ? std::string(rvl_cbuf_memory(out, nullptr), rvl_cbuf_length(out))
	    : "";
	rvl_cbuf_destroy(out);
	return s;
}

} // namespace rvl_test
