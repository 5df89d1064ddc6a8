// The minidump container: header, stream directory and positioned reading of
// a dump file or of a caller's input stream, in either byte order. Typed
// stream objects are created on first request, read from their directory
// entry and cached; the Minidump owns them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <memory_resource>
#include <string>
#include <vector>

#include "dumpkit/byte_cursor.h"
#include "dumpkit/processor/minidump/block_cache.h"
#include "dumpkit/processor/minidump/minidump_format.h"

namespace dumpkit {

class ByteStreamBuf;
class Minidump;
class MinidumpThreadList;
class MinidumpModuleList;
class MinidumpMemoryList;
class MinidumpMemory64List;
class MinidumpException;
class MinidumpAssertion;
class MinidumpSystemInfo;
class MinidumpUnloadedModuleList;
class MinidumpMiscInfo;
class MinidumpDumpkitInfo;
class MinidumpMemoryInfoList;
class MinidumpLinuxMapsList;

// Anything read from a dump: valid once its own reader accepted it.
class DumpObject {
public:
	bool
	valid() const
	{
		return valid_;
	}

protected:
	DumpObject() = default;
	bool valid_ = false;
};

class MinidumpObject : public DumpObject {
public:
	virtual ~MinidumpObject() = default;

protected:
	explicit MinidumpObject(Minidump *minidump) : minidump_(minidump) {}
	Minidump *minidump_; // not owned
};

// A typed stream. Read is entered positioned at the stream's first byte, with
// the directory entry's data size.
class MinidumpStream : public MinidumpObject {
public:
	virtual bool Read(uint32_t expected_size) = 0;

protected:
	explicit MinidumpStream(Minidump *minidump) : MinidumpObject(minidump)
	{}
};

class Minidump {
public:
	// Opens path on the first Read and owns that stream.
	Minidump(const std::string &path, bool hexdump = false,
	    unsigned int hexdump_width = 16);
	// Reads the caller's stream, which must outlive the Minidump.
	explicit Minidump(std::istream &input);
	virtual ~Minidump();
	Minidump(const Minidump &) = delete;
	Minidump &operator=(const Minidump &) = delete;

	virtual std::string
	path() const
	{
		return path_;
	}
	// The header in host order, or null until a Read succeeded.
	virtual const MDRawHeader *
	header() const
	{
		return valid_ ? &header_ : nullptr;
	}
	// (Re)reads header and directory; true when both were accepted.
	virtual bool Read();

	virtual MinidumpThreadList *GetThreadList();
	virtual MinidumpModuleList *GetModuleList();
	virtual MinidumpMemoryList *GetMemoryList();
	virtual MinidumpMemory64List *GetMemory64List();
	virtual MinidumpException *GetException();
	virtual MinidumpAssertion *GetAssertion();
	virtual MinidumpSystemInfo *GetSystemInfo();
	virtual MinidumpUnloadedModuleList *GetUnloadedModuleList();
	virtual MinidumpMiscInfo *GetMiscInfo();
	virtual MinidumpDumpkitInfo *GetDumpkitInfo();
	virtual MinidumpMemoryInfoList *GetMemoryInfoList();
	virtual MinidumpLinuxMapsList *GetLinuxMapsList();

	static uint32_t
	max_streams()
	{
		return max_streams_.load(std::memory_order_relaxed);
	}
	static void
	set_max_streams(uint32_t n)
	{
		max_streams_.store(n, std::memory_order_relaxed);
	}
	static uint32_t
	max_string_length()
	{
		return max_string_length_.load(std::memory_order_relaxed);
	}
	static void
	set_max_string_length(uint32_t n)
	{
		max_string_length_.store(n, std::memory_order_relaxed);
	}

	bool
	swap() const
	{
		return valid_ && swap_;
	}
	bool
	is_big_endian() const
	{
		return valid_ && is_big_endian_;
	}
	bool
	hexdump() const
	{
		return hexdump_;
	}
	unsigned int
	hexdump_width() const
	{
		return hexdump_width_;
	}

	// Positioned reading for the stream readers.
	bool ReadBytes(void *bytes, size_t count);
	// The next count bytes in place when the input is bytes in memory (a
	// ByteStream), moving past them; null otherwise, the position kept.
	const char *ViewBytes(size_t count);
	bool SeekSet(off_t offset);
	off_t Tell();
	// The length-prefixed UTF-16 string at offset, in UTF-8; null on failure.
	std::unique_ptr<std::string> ReadString(off_t offset);
	// The same string into *out (false on failure, *out then unspecified).
	bool ReadString(off_t offset, std::pmr::string *out);
	// Memory for what the stream readers keep of this dump (the module
	// list's records, names and index): taken as needed and given back all
	// at once, when the dump is read again or destroyed, instead of a heap
	// block a name and a record.
	std::pmr::memory_resource *
	arena()
	{
		return &arena_;
	}
	// Positions the input at the stream of that type; *stream_length gets its
	// size (0 on failure).
	bool SeekToStreamType(uint32_t stream_type, uint32_t *stream_length);

	// Questions of the system-information stream; both keep the position.
	bool GetContextCPUFlagsFromSystemInfo(uint32_t *context_cpu_flags);
	bool GetPlatform(MDOSPlatform *platform);
	bool IsAndroid();

	// A cursor that decodes bytes read from this dump in the dump's byte order.
	ByteCursor Cursor(const void *data, size_t size) const;

	// Bounds on what a hostile dump may make its readers allocate:
	// whether length bytes can still follow the current position, and a
	// per-dump budget on region bytes loaded (twice the input's size), which
	// a region takes from before it loads.
	bool FitsInInput(uint64_t length);
	bool ChargeRegionBytes(uint64_t length);
	// Gives back what a region took and then failed to load.
	void RefundRegionBytes(uint64_t length);

private:
	// A stream read lives in the arena; its destructor runs with the
	// directory's entry.
	struct DestroyStream {
		void
		operator()(MinidumpStream *stream) const
		{
			std::destroy_at(stream);
		}
	};
	struct MinidumpStreamInfo {
		uint32_t stream_index = 0;
		std::unique_ptr<MinidumpStream, DestroyStream> stream;
	};
	// By stream type, sorted, one entry a type, made once a read: a flat
	// list, looked up by binary search.
	// Both lists live in the arena, and are emptied (their streams
	// destroyed) before it gives its memory back.
	using MinidumpStreamMap =
	    std::pmr::vector<std::pair<uint32_t, MinidumpStreamInfo>>;
	MinidumpStreamInfo *FindStream(uint32_t stream_type);
	using MinidumpDirectoryEntries = std::pmr::vector<MDRawDirectory>;
	// Empties the lists and gives the arena's memory back.
	void ReleaseStreams();

	bool Open();
	template <typename T>
	T *GetStream(T **stream);
	template <typename String>
	bool ReadStringAs(off_t offset, String *out);

	// First, so that the streams holding its memory go before it.
	std::pmr::monotonic_buffer_resource arena_{4096, BlockCache()};
	MDRawHeader header_{};
	// Empty until a directory was read.
	MinidumpDirectoryEntries directory_{&arena_};
	MinidumpStreamMap stream_map_{&arena_};
	std::string path_;
	std::istream *stream_ = nullptr;
	// The caller's stream's bytes, when they are in memory (a ByteStream).
	ByteStreamBuf *memory_ = nullptr;
	std::unique_ptr<std::istream> owned_stream_;
	bool swap_ = false;
	bool is_big_endian_ = false;
	bool valid_ = false;
	bool hexdump_ = false;
	unsigned int hexdump_width_ = 0;
	// Size of the input when it can be known (-1 otherwise), and the region
	// bytes loaded so far.
	int64_t input_size_ = -1;
	uint64_t region_bytes_loaded_ = 0;

	static std::atomic<uint32_t> max_streams_;
	static std::atomic<uint32_t> max_string_length_;
};

// UTF-16 to UTF-8, each unit byte-reversed first when swap is set. Null, after
// an error line, on a broken surrogate pair.
std::unique_ptr<std::string> UTF16ToUTF8(
    const std::vector<uint16_t> &in, bool swap);
// Converts the units before the first zero unit of a fixed-size buffer
// (max_length_in_bytes / 2 units at most); on a failed conversion *utf8_result
// keeps what it held.
void ConvertUTF16BufferToUTF8String(const uint16_t *utf16_data,
    size_t max_length_in_bytes, std::string *utf8_result, bool swap);

} // namespace dumpkit
