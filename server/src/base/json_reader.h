#pragma once
// The server's JSON reader: reads a document of the server's JSON language
// (base/json_scan.h) into a json-c document, built with the library's
// builders. Every allocation is checked: when memory runs out the reader
// gives no document and says so, never a document short of a member and
// never a crash.
//
// A refusal carries the library's error code (json_tokener_error_desc
// gives the text clients see) and the byte the reader stops at, which is
// the byte the library's tokener stops at. A text that ends where the
// document could go on (an open container, text or comment, or a number or
// a literal at the very end) is json_tokener_continue; a read told that the
// text ends there reads its end as a NUL byte after it, which ends a
// number or a literal. Nesting is bounded (json_max_depth); no recursion,
// linear time. The keys being read and the elements waiting for their
// array live on a stack inside the reader; one that outgrows it moves to
// the heap, kept for the reader's next document (up to 64 KiB).

#include <stddef.h>

#include <json-c/json_tokener.h>

#include "base/json_scan.h"

struct json_object;
struct rvl_cbuf;

class rvl_json_reader {
public:
	static constexpr int max_depth = json_max_depth;

	rvl_json_reader() = default;
	~rvl_json_reader();
	rvl_json_reader(const rvl_json_reader &) = delete;
	rvl_json_reader &operator=(const rvl_json_reader &) = delete;

	// Reads the document that starts len bytes at text. The document (the
	// caller's), or NULL: then error() says why, or no_memory() that
	// memory ran out, or neither when the document is the literal null.
	// `text_ends`: nothing follows the text (its end is read as a NUL
	// byte), so it never answers json_tokener_continue.
	struct json_object *read(
	    const char *text, size_t len, bool text_ends = false);
	enum json_tokener_error
	error() const
	{
		return err_;
	}
	// Where the read stopped, counted from the start of the text: past
	// the document (and the white space and comments after it), or at the
	// byte refused. A NUL that ends a text or a comment is read (the end
	// is past it; past len when it is the end of a text that ends).
	size_t
	end() const
	{
		return end_;
	}
	bool
	no_memory() const
	{
		return no_memory_;
	}

private:
	// An open container: an object, built as its members come, or an
	// array (object NULL), whose elements wait on the stack from `mark`
	// until it closes.
	struct frame {
		struct json_object *object;
		size_t mark;
		size_t key; // an object's key being read, on the stack
	};

	char *room(size_t n);
	struct json_object *element(size_t at) const;

	frame frames_[max_depth];
	// The stack: room_, or heap_'s payload once room_ is outgrown.
	char room_[2048];
	char *stack_ = room_;
	size_t stack_cap_ = sizeof room_;
	size_t top_ = 0;
	struct rvl_cbuf *heap_ = nullptr;
	enum json_tokener_error err_ = json_tokener_success;
	bool no_memory_ = false;
	size_t end_ = 0;
};
