#pragma once
// A bounded reader over bytes read from disk: a cursor over a span whose
// every read checks the end first and fails instead of reading past it.
// Offsets never wrap: `at` stays within [0, size].

#include <cstdint>
#include <cstring>

struct rvldb_byte_reader {
	const uint8_t *data;
	uint64_t size;
	uint64_t at;

	uint64_t
	remaining() const
	{
		return size - at;
	}

	// Moves to `to`; false (and no move) past the end.
	bool
	seek(uint64_t to)
	{
		if (to > size)
			return false;
		at = to;
		return true;
	}

	bool
	read_u32(uint32_t *out)
	{
		return read_raw(out, sizeof *out);
	}

	bool
	read_u64(uint64_t *out)
	{
		return read_raw(out, sizeof *out);
	}

	// Points *out at the next n bytes and steps over them.
	bool
	read_span(uint64_t n, const uint8_t **out)
	{
		if (remaining() < n)
			return false;
		*out = data + at;
		at += n;
		return true;
	}

	// The zero-terminated text starting here: *len counts the terminator.
	bool
	read_text(const char **out, uint64_t *len)
	{
		const void *nul = memchr(data + at, 0, remaining());
		if (nul == nullptr)
			return false;
		*out = reinterpret_cast<const char *>(data + at);
		*len = static_cast<uint64_t>(
		           static_cast<const uint8_t *>(nul) - (data + at)) +
		    1;
		at += *len;
		return true;
	}

private:
	bool
	read_raw(void *out, uint64_t n)
	{
		if (remaining() < n)
			return false;
		memcpy(out, data + at, n);
		at += n;
		return true;
	}
};

inline rvldb_byte_reader
rvldb_byte_reader_over(const void *data, uint64_t size)
{
	return rvldb_byte_reader{static_cast<const uint8_t *>(data), size, 0};
}
