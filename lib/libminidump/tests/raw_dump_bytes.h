// Hand-assembled minidump bytes for the raw view's tests and fuzz seeds:
// little-endian byte strings and a dump laid out in append order.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <tuple>
#include <vector>

namespace minidump_test {

// Little-endian byte strings.
struct Bytes {
	std::vector<uint8_t> b;
	Bytes &
	u8(uint8_t v)
	{
		b.push_back(v);
		return *this;
	}
	Bytes &
	u16(uint16_t v)
	{
		return raw(&v, 2);
	}
	Bytes &
	u32(uint32_t v)
	{
		return raw(&v, 4);
	}
	Bytes &
	u64(uint64_t v)
	{
		return raw(&v, 8);
	}
	Bytes &
	str(const std::string &s)
	{
		return raw(s.data(), s.size());
	}
	Bytes &
	zeros(size_t n)
	{
		b.insert(b.end(), n, 0);
		return *this;
	}
	Bytes &
	raw(const void *p, size_t n)
	{
		auto *c = static_cast<const uint8_t *>(p);
		b.insert(b.end(), c, c + n);
		return *this;
	}
};

// Header, then a directory of a fixed number of entries, then data in the
// order it is appended, so every RVA is known when it is appended.
class RawDump {
public:
	explicit RawDump(uint32_t streams) : streams_(streams)
	{
		bytes_.resize(32 + 12 * streams);
	}
	uint32_t
	Append(const Bytes &data)
	{
		const uint32_t at = uint32_t(bytes_.size());
		bytes_.insert(bytes_.end(), data.b.begin(), data.b.end());
		return at;
	}
	void
	Stream(uint32_t type, uint32_t rva, uint32_t size)
	{
		uint32_t entry[3] = {type, size, rva};
		memcpy(&bytes_[32 + 12 * used_++], entry, sizeof entry);
	}
	uint32_t
	AddStream(uint32_t type, const Bytes &data)
	{
		const uint32_t rva = Append(data);
		Stream(type, rva, uint32_t(data.b.size()));
		return rva;
	}
	// Big-endian dumps swap the header and directory; callers write any
	// thread list in big-endian themselves.
	std::vector<uint8_t>
	Finish(bool big_endian = false, uint32_t time_stamp = 1234)
	{
		uint32_t header[6] = {
		    0x504d444d, 0xa793, streams_, 32, 0, time_stamp};
		std::vector<uint8_t> out = bytes_;
		memcpy(out.data(), header, sizeof header);
		if (big_endian) {
			for (size_t off = 0; off < 24; off += 4)
				Swap32At(&out, off);
			for (uint32_t i = 0; i < streams_ * 3; i++)
				Swap32At(&out, 32 + 4 * i);
		}
		return out;
	}
	static void
	Swap32At(std::vector<uint8_t> *b, size_t off)
	{
		uint32_t v;
		memcpy(&v, b->data() + off, 4);
		v = __builtin_bswap32(v);
		memcpy(b->data() + off, &v, 4);
	}

private:
	uint32_t streams_, used_ = 0;
	std::vector<uint8_t> bytes_;
};

inline Bytes
MemoryList(
    std::initializer_list<std::tuple<uint64_t, uint32_t, uint32_t>> ranges)
{
	Bytes b;
	b.u32(uint32_t(ranges.size()));
	for (auto [start, size, rva] : ranges)
		b.u64(start).u32(size).u32(rva);
	return b;
}

inline Bytes
ThreadList(
    std::initializer_list<std::tuple<uint32_t, uint64_t, uint32_t, uint32_t>>
        threads)
{
	Bytes b;
	b.u32(uint32_t(threads.size()));
	for (auto [id, teb, ctx_size, ctx_rva] : threads)
		b.u32(id)
		    .u32(0)
		    .u32(0)
		    .u32(0)
		    .u64(teb)
		    .u64(0)
		    .u32(0)
		    .u32(0)
		    .u32(ctx_size)
		    .u32(ctx_rva);
	return b;
}

inline Bytes
SystemInfo(uint16_t arch, uint32_t platform)
{
	Bytes b;
	b.u16(arch)
	    .u16(0)
	    .u16(0)
	    .u8(1)
	    .u8(0)
	    .u32(10)
	    .u32(0)
	    .u32(0)
	    .u32(platform)
	    .u32(0)
	    .u16(0)
	    .u16(0)
	    .zeros(24);
	return b;
}

inline Bytes
Exception(uint32_t code, uint64_t first_parameter)
{
	Bytes b;
	b.u32(1)
	    .u32(0)
	    .u32(code)
	    .u32(0)
	    .u64(0)
	    .u64(0x1234)
	    .u32(1)
	    .u32(0)
	    .u64(first_parameter)
	    .zeros(14 * 8);
	return b.u32(0).u32(0); // thread context location
}

} // namespace minidump_test
