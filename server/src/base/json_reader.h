#pragma once
// The server's JSON reader: reads the language json-c's default tokener
// reads (flags 0: a comma after the last member or element, comments,
// single-quoted texts, true/false/null in any case, NaN and Infinity, the
// last of duplicate keys) into json-c documents, built with the library's
// builders. Every allocation is checked: when memory runs out the reader
// gives no document and says so, never a document short of a member and
// never a crash (the library's own tokener neither checks the copy of a key
// it makes nor what it appends to a text).
//
// A refusal carries the tokener's error (json_tokener_error_desc gives its
// text) and the place the library stops at; a text that ends where a
// document could go on (a number or a bare literal at the end, an open
// container) is json_tokener_continue, and reading on with more bytes goes
// on from there, as json_tokener_parse_ex does. Nesting is bounded by the
// library's default depth (32); no recursion, linear time.

#include <stddef.h>

#include <json-c/json_tokener.h>

struct json_object;
struct rvl_cbuf;

class rvl_json_reader {
public:
	static constexpr int max_depth = JSON_TOKENER_DEFAULT_DEPTH;

	rvl_json_reader() = default;
	~rvl_json_reader();
	rvl_json_reader(const rvl_json_reader &) = delete;
	rvl_json_reader &operator=(const rvl_json_reader &) = delete;

	// Reads on over len bytes. The document (the caller's), or NULL: then
	// error() says why, or no_memory() that memory ran out (everything
	// read so far is let go), or neither when the document is the literal
	// null.
	struct json_object *read(const char *text, size_t len);
	enum json_tokener_error
	error() const
	{
		return err_;
	}
	// Where the last read stopped, counted from the start of its bytes:
	// past the document (and the white space and comments after it), or
	// at the byte refused.
	size_t
	end() const
	{
		return offset_;
	}
	bool
	no_memory() const
	{
		return no_memory_;
	}
	// Back to the start of a document.
	void reset();

private:
	enum class st : unsigned char {
		eatws,
		start,
		finish,
		null,
		comment_start,
		comment,
		comment_eol,
		comment_end,
		string,
		string_escape,
		escape_unicode,
		boolean,
		number,
		array,
		array_add,
		array_sep,
		object_field_start,
		object_field,
		object_field_end,
		object_value,
		object_value_add,
		object_sep,
		array_after_sep,
		object_field_start_after_sep,
		inf,
		escape_unicode_need_escape,
		escape_unicode_need_u,
	};
	struct level {
		st state = st::eatws;
		st saved_state = st::start;
		struct json_object *current = nullptr;
		// The key of the member being read, at key_at in keys_
		// (each level's above the level below it's).
		bool has_key = false;
		size_t key_at = 0;
	};

	void reset_level(int d);
	bool buf_reset();
	bool append(const char *p, size_t n);
	const char *buf() const;
	size_t buf_len() const;
	void fail_memory();

	level stack_[max_depth];
	int depth_ = 0;
	struct rvl_cbuf *pb_ = nullptr;   // the token being read
	struct rvl_cbuf *keys_ = nullptr; // the keys of the open objects
	enum json_tokener_error err_ = json_tokener_success;
	bool no_memory_ = false;
	size_t offset_ = 0;
	int st_pos_ = 0;
	bool is_double_ = false;
	char quote_char_ = 0;
	unsigned int ucs_char_ = 0;
	unsigned int high_surrogate_ = 0;
};
