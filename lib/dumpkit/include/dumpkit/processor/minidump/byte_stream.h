// An input stream over bytes the caller holds, without copying them, for a
// Minidump built over a dump in memory. Seeking and telling work as on a file.
#pragma once

#include <cstddef>
#include <istream>
#include <streambuf>

namespace dumpkit {

class ByteStreamBuf : public std::streambuf {
public:
	ByteStreamBuf(const void *data, size_t size)
	{
		char *begin =
		    const_cast<char *>(static_cast<const char *>(data));
		setg(begin, begin, begin + size);
	}
	// The next count bytes in place, moving past them; null (and the
	// position kept) when fewer are left.
	const char *
	Take(size_t count)
	{
		if (static_cast<size_t>(egptr() - gptr()) < count)
			return nullptr;
		char *at = gptr();
		setg(eback(), at + count, egptr());
		return at;
	}

	// Moves to an absolute position; false (the position kept) outside
	// the bytes.
	bool
	SeekTo(off_type position)
	{
		return Seek(0, position) != pos_type(off_type(-1));
	}
	off_type
	Position() const
	{
		return gptr() - eback();
	}

protected:
	pos_type
	seekoff(off_type offset, std::ios_base::seekdir dir,
	    std::ios_base::openmode which) override
	{
		if (!(which & std::ios_base::in))
			return pos_type(off_type(-1));
		off_type base = 0;
		if (dir == std::ios_base::cur)
			base = gptr() - eback();
		else if (dir == std::ios_base::end)
			base = egptr() - eback();
		return Seek(base, offset);
	}
	pos_type
	seekpos(pos_type position, std::ios_base::openmode which) override
	{
		if (!(which & std::ios_base::in))
			return pos_type(off_type(-1));
		return Seek(0, off_type(position));
	}

private:
	pos_type
	Seek(off_type base, off_type offset)
	{
		const off_type size = egptr() - eback();
		if (offset < -base || offset > size - base)
			return pos_type(off_type(-1));
		setg(eback(), eback() + base + offset, egptr());
		return pos_type(base + offset);
	}
};

class ByteStream : public std::istream {
public:
	// The bytes must outlive the stream.
	ByteStream(const void *data, size_t size)
	    : std::istream(nullptr), buffer_(data, size)
	{
		rdbuf(&buffer_);
	}

private:
	ByteStreamBuf buffer_;
};

} // namespace dumpkit
