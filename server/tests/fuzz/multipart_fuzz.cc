// The multipart parser over raw bytes, fed whole and in fragments chosen
// by the first bytes: both must give the same callbacks, or both refuse.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "multipart/multipart.h"

namespace {

// Two runs over the same bytes are compared through this log. A data callback writes its kind
// letter only when the kind changes, so a value that arrives as "a" then "bc" logs "vabc", the
// same as one that arrives whole.
struct trace {
	std::string log;
	char last = 0;
};

int
data(rvl_multipart_parser_t *p, char kind, const char *at, size_t n)
{
	auto *t = static_cast<trace *>(rvl_multipart_parser_get_data(p));
	if (t->last != kind)
		t->log += kind;
	t->log.append(at, n);
	t->last = kind;
	return 0;
}

int
note(rvl_multipart_parser_t *p, char kind)
{
	auto *t = static_cast<trace *>(rvl_multipart_parser_get_data(p));
	t->log += '|';
	t->log += kind;
	// Closing the open run makes the next data callback write its letter again, so equal kinds on
	// either side of an event stay apart, as in "dab|edcd".
	t->last = 0;
	return 0;
}

const rvl_multipart_settings settings = {
    [](rvl_multipart_parser_t *p, const char *a, size_t n) {
	    return data(p, 'f', a, n);
    },
    [](rvl_multipart_parser_t *p, const char *a, size_t n) {
	    return data(p, 'v', a, n);
    },
    [](rvl_multipart_parser_t *p, const char *a, size_t n) {
	    return data(p, 'd', a, n);
    },
    [](rvl_multipart_parser_t *p) { return note(p, 'b'); },
    [](rvl_multipart_parser_t *p) { return note(p, 'h'); },
    [](rvl_multipart_parser_t *p) { return note(p, 'e'); },
    [](rvl_multipart_parser_t *p) { return note(p, 'E'); },
    256,
};

// The log, or "!" when the parser refused.
std::string
run(const char *bytes, size_t size, size_t step)
{
	trace t;
	rvl_multipart_parser_t *p =
	    rvl_multipart_parser_init("--xx", &settings);
	rvl_multipart_parser_set_data(p, &t);
	for (size_t at = 0; at < size;) {
		size_t n = size - at < step ? size - at : step;
		// Any count other than n is taken as a refusal. The "!" cannot be mistaken for a log,
		// since a log is empty or begins with a kind letter or '|'.
		if (rvl_multipart_parser_execute(p, bytes + at, n) != n) {
			rvl_multipart_parser_free(p);
			return "!";
		}
		at += n;
	}
	rvl_multipart_parser_free(p);
	return t.log;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
	if (size < 1)
		return 0;
	// The step is 1 to 17: a first byte of 3 gives pieces of four bytes.
	size_t step = (size_t)bytes[0] % 17 + 1;
	const char *body = reinterpret_cast<const char *>(bytes) + 1;
	// A step of size exceeds the body's size - 1 bytes, so the whole body goes in one call; an
	// empty body makes no call and leaves three empty logs.
	std::string whole = run(body, size - 1, size);
	std::string pieces = run(body, size - 1, step);
	std::string single = run(body, size - 1, 1);
	// A refusal may come at a different point; successes must agree.
	if ((whole == "!") != (pieces == "!") ||
	    (whole != "!" && whole != pieces) ||
	    (whole == "!") != (single == "!") ||
	    (whole != "!" && whole != single))
		abort();
	return 0;
}

extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	// The bodies hold near misses such as "--x" and "--xy", which start like the delimiter, so a
	// fragment may end while the parser cannot yet tell data from boundary.
	const std::string seeds[] = {
	    std::string("\x03") +
	        "pre\r\n--xx\r\nA: b\r\n\r\n\r\n--x\r\n--xy\r\n--xx--post",
	    std::string("\x01") +
	        "--xx\r\nA:\r\nB: c\r\n\r\n\r\r\n\r\n--xx\r\n\r\n\r\n--xx--",
	    std::string("\x07") + "--xx  \r\nA: b\r\n\r\n--xx--",
	};
	for (const auto &s : seeds)
		add(reinterpret_cast<const uint8_t *>(s.data()), s.size(), ctx);
}
