/*
 * Opens a minidump, checks its header and stream directory, and serves its streams as typed
 * objects. Read must succeed first: it settles the byte order, builds the sorted stream map and
 * sets valid_, without which the getters give nothing. GetStream then finds a type in the map,
 * seeks to its bytes, lets the stream class read itself and keeps the object for later calls. The
 * readers share one input position, so code that may load a stream midway through its own reading
 * has to save the position and seek back. Streams, map and directory draw their memory from arena_
 * and go together at the next Read or at destruction.
 */
#include "dumpkit/processor/minidump/minidump.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>

#include "dumpkit/processor/minidump/logging.h"
#include "dumpkit/processor/minidump/minidump_thread.h"
#include "dumpkit/processor/minidump/byte_stream.h"
#include "processor/minidump/linux_maps.h"
#include "processor/minidump/minidump_info.h"
#include "processor/minidump/minidump_memory.h"
#include "processor/minidump/minidump_module_list.h"
#include "processor/minidump/minidump_unloaded_module.h"

namespace dumpkit {

std::atomic<uint32_t> Minidump::max_streams_{128};
// Counted in UTF-16 units, not bytes: 1024 units are 2048 bytes in the dump.
std::atomic<uint32_t> Minidump::max_string_length_{1024};

namespace {

uint32_t
Reverse32(uint32_t v)
{
	return __builtin_bswap32(v);
}
uint16_t
Reverse16(uint16_t v)
{
	return __builtin_bswap16(v);
}

constexpr bool kHostBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// Stream types that may appear only once in a directory.
bool
StreamTypeIsUnique(uint32_t type)
{
	switch (type) {
	case MD_THREAD_LIST_STREAM:
	case MD_MODULE_LIST_STREAM:
	case MD_MEMORY_LIST_STREAM:
	case MD_EXCEPTION_STREAM:
	case MD_SYSTEM_INFO_STREAM:
	case MD_MISC_INFO_STREAM:
	case MD_DUMPKIT_INFO_STREAM:
	case MD_CRASHPAD_INFO_STREAM:
		return true;
	// Other types, the Linux maps stream among them, may repeat; Read then keeps the last entry.
	default:
		return false;
	}
}

// UTF-16 units in UTF-8, into *out; false, after an error line, on a broken
// surrogate pair.
template <typename String>
bool
UTF16IntoUTF8(const uint16_t *in, size_t count, bool swap, String *out)
{
	out->clear();
	// Module paths and most names are ASCII: their units are copied
	// across until the first that is not.
	size_t i = 0;
	// One byte per unit is enough while the text is ASCII, so the loop can write by index; the
	// surplus is cut off below if it stops early.
	out->resize(count);
	char *ascii = out->data();
	for (; i < count; i++) {
		const uint16_t unit = swap ? Reverse16(in[i]) : in[i];
		if (unit > 0x7f)
			break;
		ascii[i] = static_cast<char>(unit);
	}
	if (i == count)
		return true;
	// Keeps the i bytes already written. The loop below goes on from the same i and appends, since
	// a unit may now take up to three bytes and a pair four.
	out->resize(i);
	for (; i < count; i++) {
		const uint16_t unit = swap ? Reverse16(in[i]) : in[i];
		uint32_t code_point;
		if (unit >= 0xdc00 && unit <= 0xdfff) {
			BPLOG(ERROR)
			    << "UTF16ToUTF8 found low surrogate "
			    << HexString(uint32_t(unit)) << " without high";
			// What was converted before the bad unit stays in *out, so a caller must go by the
			// result and not by the text.
			return false;
		} else if (unit >= 0xd800 && unit <= 0xdbff) {
			if (i + 1 == count) {
				BPLOG(ERROR)
				    << "UTF16ToUTF8 found high surrogate "
				    << HexString(uint32_t(unit))
				    << " at end of string";
				return false;
			}
			const uint16_t next =
			    swap ? Reverse16(in[i + 1]) : in[i + 1];
			if (next < 0xdc00 || next > 0xdfff) {
				BPLOG(ERROR)
				    << "UTF16ToUTF8 found high surrogate "
				    << HexString(uint32_t(unit))
				    << " without low "
				    << HexString(uint32_t(next));
				return false;
			}
			// 0xd7c0 is 0xd800 less 0x40, which adds the 0x10000 offset of the pairs in the same
			// step. For d83d de00: 0xd83d - 0xd7c0 = 0x7d, shifted to 0x1f400, and with the low
			// ten bits 0x200 that makes U+1F600.
			code_point =
			    ((uint32_t(unit) - 0xd7c0) << 10) | (next & 0x3ff);
			// Steps over the low surrogate; the loop's own increment passes the high one.
			i++;
		} else {
			code_point = unit;
		}
		// The value picks a length of one to four bytes, the lead byte taking the top bits and
		// each later byte six more. U+20AC falls in the three-byte case and becomes e2 82 ac.
		if (code_point <= 0x7f) {
			out->push_back(static_cast<char>(code_point));
		} else if (code_point <= 0x7ff) {
			out->push_back(
			    static_cast<char>(0xc0 | (code_point >> 6)));
			out->push_back(
			    static_cast<char>(0x80 | (code_point & 0x3f)));
		} else if (code_point <= 0xffff) {
			out->push_back(
			    static_cast<char>(0xe0 | (code_point >> 12)));
			out->push_back(static_cast<char>(
			    0x80 | ((code_point >> 6) & 0x3f)));
			out->push_back(
			    static_cast<char>(0x80 | (code_point & 0x3f)));
		} else {
			out->push_back(
			    static_cast<char>(0xf0 | (code_point >> 18)));
			out->push_back(static_cast<char>(
			    0x80 | ((code_point >> 12) & 0x3f)));
			out->push_back(static_cast<char>(
			    0x80 | ((code_point >> 6) & 0x3f)));
			out->push_back(
			    static_cast<char>(0x80 | (code_point & 0x3f)));
		}
	}
	return true;
}

} // namespace

// Nothing is opened here; Open does that. A width of 0 turns the hex dump off, whatever the flag
// says.
Minidump::Minidump(
    const std::string &path, bool hexdump, unsigned int hexdump_width)
    : path_(path), hexdump_(hexdump && hexdump_width != 0),
      hexdump_width_(hexdump_width)
{}

// The stream is borrowed, not owned, and has to stay alive while the dump is read. memory_ is null
// unless the stream's buffer is a ByteStreamBuf, and a null memory_ sends all reads and seeks
// through the stream itself.
Minidump::Minidump(std::istream &input)
    : stream_(&input), memory_(dynamic_cast<ByteStreamBuf *>(input.rdbuf()))
{}

Minidump::~Minidump()
{
	if (stream_)
		BPLOG(INFO) << "Minidump closing minidump";
	// Stream objects go first: their destructors never touch the input.
	ReleaseStreams();
	owned_stream_.reset();
}

void
Minidump::ReleaseStreams()
{
	// Both containers hold arena memory, so they are emptied before the arena lets it go; the
	// other way round, stream destructors would run on released memory. Pointers handed out by the
	// getters are dead after this.
	stream_map_ = MinidumpStreamMap(&arena_);
	directory_ = MinidumpDirectoryEntries(&arena_);
	arena_.release();
}

bool
Minidump::Open()
{
	// A stream given by the caller, or opened by an earlier call, is only rewound.
	if (stream_) {
		BPLOG(INFO) << "Minidump reopening minidump " << path_;
		return SeekSet(0);
	}
	owned_stream_.reset(
	    new std::ifstream(path_.c_str(), std::ios::in | std::ios::binary));
	stream_ = owned_stream_.get();
	if (!stream_->good()) {
		std::string error_string;
		int error_code = ErrnoString(&error_string);
		BPLOG(ERROR)
		    << "Minidump could not open minidump " << path_
		    << ", error " << error_code << ": " << error_string;
		return false;
	}
	BPLOG(INFO) << "Minidump opened minidump " << path_;
	return true;
}

// Whatever an earlier call loaded is dropped first, so stream pointers obtained before are dead
// even if this call fails. valid_ turns true only at the two successful ends, which keeps the
// getters closed after a failure.
bool
Minidump::Read()
{
	ReleaseStreams();
	valid_ = false;
	region_bytes_loaded_ = 0;

	if (!Open()) {
		BPLOG(ERROR) << "Minidump cannot open minidump";
		return false;
	}

	// The input's length bounds what the stream readers may allocate.
	input_size_ = -1;
	stream_->clear();
	if (stream_->seekg(0, std::ios::end)) {
		std::streamoff end = stream_->tellg();
		// If the seek or the tell fails, the size stays -1, which FitsInInput and
		// ChargeRegionBytes take as no limit.
		if (end >= 0)
			input_size_ = end;
	}
	if (!SeekSet(0))
		return false;

	uint8_t raw[kMDRawHeaderSize];
	if (!ReadBytes(raw, sizeof raw)) {
		BPLOG(ERROR) << "Minidump cannot read header";
		return false;
	}
	// The signature decides the byte order of everything else.
	ByteCursor host(raw, sizeof raw, kHostBigEndian);
	uint32_t signature = 0;
	// Read in the host's own order: a match means the dump shares that order, a match after
	// reversal means every later field has to be turned round.
	host.ReadU32(&signature);
	if (signature == MD_HEADER_SIGNATURE) {
		swap_ = false;
		is_big_endian_ = false;
	} else if (Reverse32(signature) == MD_HEADER_SIGNATURE) {
		swap_ = true;
		is_big_endian_ = true;
	} else {
		BPLOG(ERROR) << "Minidump header signature mismatch: ("
		             << HexString(signature) << ", "
		             << HexString(Reverse32(signature))
		             << ") != " << HexString(MD_HEADER_SIGNATURE);
		return false;
	}
	BPLOG(INFO) << (swap_ ? "Minidump byte-swapping minidump"
	                      : "Minidump not byte-swapping minidump");

	// The same bytes are read again from the start, now in the dump's order, so header_.signature
	// ends up as the expected value in both cases.
	ByteCursor cursor(raw, sizeof raw, kHostBigEndian != swap_);
	cursor.ReadU32(&header_.signature);
	cursor.ReadU32(&header_.version);
	cursor.ReadU32(&header_.stream_count);
	cursor.ReadU32(&header_.stream_directory_rva);
	cursor.ReadU32(&header_.checksum);
	cursor.ReadU32(&header_.time_date_stamp);
	cursor.ReadU64(&header_.flags);

	// Only the low 16 bits are compared; the high half may hold anything.
	if ((header_.version & 0x0000ffff) != MD_HEADER_VERSION) {
		BPLOG(ERROR) << "Minidump version mismatch: "
		             << HexString(header_.version & 0x0000ffff)
		             << " != " << HexString(MD_HEADER_VERSION);
		return false;
	}
	if (!SeekSet(header_.stream_directory_rva)) {
		BPLOG(ERROR) << "Minidump cannot seek to stream directory";
		return false;
	}
	// Checked before the count sizes the buffers below, so that a damaged header cannot ask for a
	// huge allocation.
	if (header_.stream_count > max_streams()) {
		BPLOG(ERROR) << "Minidump stream count " << header_.stream_count
		             << " exceeds maximum " << max_streams();
		return false;
	}
	// A dump without streams is valid; each getter then finds its type missing.
	if (header_.stream_count == 0) {
		valid_ = true;
		return true;
	}

	std::pmr::vector<uint8_t> bytes(
	    size_t(header_.stream_count) * kMDRawDirectorySize, &arena_);
	if (!ReadBytes(bytes.data(), bytes.size())) {
		BPLOG(ERROR) << "Minidump cannot read stream directory";
		return false;
	}
	// Filled as a local and moved into directory_ at the end, so a failure on the way leaves the
	// member empty.
	MinidumpDirectoryEntries directory(header_.stream_count, &arena_);
	ByteCursor entries = Cursor(bytes.data(), bytes.size());
	// (type, index) of every entry, sorted by type then index.
	std::pmr::vector<std::pair<uint32_t, uint32_t>> types(&arena_);
	types.reserve(header_.stream_count);
	for (uint32_t i = 0; i < header_.stream_count; i++) {
		MDRawDirectory &entry = directory[i];
		entries.ReadU32(&entry.stream_type);
		entries.ReadU32(&entry.location.data_size);
		entries.ReadU32(&entry.location.rva);
		types.emplace_back(entry.stream_type, i);
	}
	// Brings equal types together with their indexes rising, so a repeat need only be compared
	// with the last map entry. Type 9 at entries 1 and 4 and type 3 at entry 0 give the map (3,
	// 0), (9, 4). The map also comes out sorted by type, which FindStream's binary search relies
	// on.
	std::sort(types.begin(), types.end());
	stream_map_.reserve(types.size());
	for (const auto &[type, i] : types) {
		if (!stream_map_.empty() && stream_map_.back().first == type) {
			if (StreamTypeIsUnique(type)) {
				BPLOG(ERROR)
				    << "Minidump found multiple streams of type "
				    << type << ", but can only deal with one";
				stream_map_.clear();
				return false;
			}
			// A repeatable type is served from its last entry.
			stream_map_.back().second.stream_index = i;
			continue;
		}
		stream_map_.emplace_back(type, MinidumpStreamInfo{i, nullptr});
	}
	directory_ = std::move(directory);
	valid_ = true;
	return true;
}

// The comparison works as an exclusive or that yields "the dump is big-endian": on a little-endian
// host it is true just when swap_ is set, on a big-endian host just when it is not.
ByteCursor
Minidump::Cursor(const void *data, size_t size) const
{
	return ByteCursor(data, size, kHostBigEndian != swap_);
}

// Reads exactly count bytes from the current position or answers false; a short read counts as a
// failure, and the buffer may then be partly filled.
bool
Minidump::ReadBytes(void *bytes, size_t count)
{
	if (!stream_)
		return false;
	if (count == 0)
		return true;
	// Bytes in memory are copied without the stream's machinery; a read
	// past their end goes the stream's way, which says what it could read.
	if (memory_ != nullptr && stream_->good()) {
		if (const char *at = memory_->Take(count)) {
			memcpy(bytes, at, count);
			return true;
		}
	}
	stream_->read(
	    static_cast<char *>(bytes), static_cast<std::streamsize>(count));
	std::streamsize bytes_read = stream_->gcount();
	// Only a broken stream is caught here. Reaching the end does not set bad(), so it falls to the
	// count check below: 10 bytes asked for with 4 left gives a bytes_read of 4.
	if (bytes_read < 0 || stream_->bad()) {
		std::string error_string;
		int error_code = ErrnoString(&error_string);
		BPLOG(ERROR) << "ReadBytes: error " << error_code << ": "
		             << error_string;
		return false;
	}
	if (static_cast<size_t>(bytes_read) != count) {
		BPLOG(ERROR)
		    << "ReadBytes: read " << bytes_read << "/" << count;
		return false;
	}
	return true;
}

// Gives a pointer into the input's own memory instead of a copy. Null, with no error line, means
// the bytes cannot be viewed, and the caller has to fall back on ReadBytes.
const char *
Minidump::ViewBytes(size_t count)
{
	if (!stream_ || !stream_->good() || memory_ == nullptr)
		return nullptr;
	return memory_->Take(count);
}

bool
Minidump::SeekSet(off_t offset)
{
	if (!stream_)
		return false;
	// A short read earlier must not fail every later read of the dump: each
	// positioned read stands on its own.
	stream_->clear();
	// Bytes in memory are positioned without the stream's machinery; a
	// seek outside them goes the stream's way, which says what failed.
	if (memory_ != nullptr && memory_->SeekTo(offset))
		return true;
	// A file stream accepts a position past its end, so true here does not promise that bytes
	// follow; the next read finds that out.
	stream_->seekg(offset, std::ios::beg);
	if (!stream_->good()) {
		std::string error_string;
		int error_code = ErrnoString(&error_string);
		BPLOG(ERROR)
		    << "SeekSet: error " << error_code << ": " << error_string;
		return false;
	}
	return true;
}

off_t
Minidump::Tell()
{
	// Until Read has succeeded there is no position to report, so callers that save and restore
	// one get -1 and must handle it.
	if (!valid_ || !stream_)
		return -1;
	if (memory_ != nullptr && stream_->good())
		return static_cast<off_t>(memory_->Position());
	std::streamoff position = stream_->tellg();
	return static_cast<off_t>(position);
}

// Measures from the current position, so the caller seeks to the data first. An unknown input size
// lets any length pass, while an unknown position refuses it.
bool
Minidump::FitsInInput(uint64_t length)
{
	if (input_size_ < 0)
		return true;
	off_t position = Tell();
	if (position < 0)
		return false;
	return RangeFits(static_cast<uint64_t>(position), length,
	    static_cast<uint64_t>(input_size_));
}

bool
Minidump::ChargeRegionBytes(uint64_t length)
{
	if (input_size_ < 0)
		return true;
	// Regions loaded at one time may add up to twice the input's size. Testing length against the
	// budget first keeps budget - length from wrapping. With an input of 1000 bytes and 1500
	// loaded, 500 more is accepted (1500 is not above 1500) and 600 is refused (1500 is above
	// 1400).
	const uint64_t budget = 2 * static_cast<uint64_t>(input_size_);
	if (length > budget || region_bytes_loaded_ > budget - length)
		return false;
	region_bytes_loaded_ += length;
	return true;
}

// Gives back what ChargeRegionBytes took. A refund larger than the total stops at 0, as a wrapped
// total would refuse every later charge.
void
Minidump::RefundRegionBytes(uint64_t length)
{
	if (input_size_ < 0)
		return;
	region_bytes_loaded_ =
	    length > region_bytes_loaded_ ? 0 : region_bytes_loaded_ - length;
}

std::unique_ptr<std::string>
Minidump::ReadString(off_t offset)
{
	auto out = std::make_unique<std::string>();
	if (!ReadStringAs(offset, out.get()))
		return nullptr;
	return out;
}

// Writes into the caller's string, so its own allocator is used. After false, *out may be
// unchanged or hold the part before a broken surrogate pair.
bool
Minidump::ReadString(off_t offset, std::pmr::string *out)
{
	return ReadStringAs(offset, out);
}

// A string is stored as a 32-bit length in bytes followed by its UTF-16 units, so a length of 6
// means three units. The input position moves and is not put back; a caller in the middle of its
// own reading must seek again.
template <typename String>
bool
Minidump::ReadStringAs(off_t offset, String *out)
{
	if (!valid_) {
		BPLOG(ERROR) << "Invalid Minidump for ReadString";
		return false;
	}
	if (!SeekSet(offset)) {
		BPLOG(ERROR) << "ReadString could not seek to string at offset "
		             << offset;
		return false;
	}
	uint8_t length_bytes[4];
	if (!ReadBytes(length_bytes, sizeof length_bytes)) {
		BPLOG(ERROR)
		    << "ReadString could not read string size at offset "
		    << offset;
		return false;
	}
	uint32_t bytes = 0;
	Cursor(length_bytes, sizeof length_bytes).ReadU32(&bytes);
	if (bytes % 2 != 0) {
		BPLOG(ERROR) << "ReadString found odd-sized " << bytes
		             << "-byte string at offset " << offset;
		return false;
	}
	const uint32_t utf16_words = bytes / 2;
	// Refused before the length sizes any buffer.
	if (utf16_words > max_string_length()) {
		BPLOG(ERROR) << "ReadString string length " << utf16_words
		             << " exceeds maximum " << max_string_length()
		             << " at offset " << offset;
		return false;
	}
	// The units are read as they lie, in the host's order, and turned
	// round while converted when the dump's order is the other one. A
	// path's units fit on the stack; a longer string takes a block.
	uint16_t small[512];
	std::vector<uint16_t> large;
	uint16_t *units = small;
	// Up to 512 units use the stack array; 513 or more move to the vector, and units points at
	// whichever is in use.
	if (utf16_words > sizeof small / sizeof *small) {
		large.resize(utf16_words);
		units = large.data();
	}
	// An empty string has no units to read and converts to empty text.
	if (utf16_words && !ReadBytes(units, bytes)) {
		BPLOG(ERROR) << "ReadString could not read " << bytes
		             << "-byte string at offset " << offset;
		return false;
	}
	return UTF16IntoUTF8(units, utf16_words, swap_, out);
}

// Binary search over the map that Read sorted by type. The result points into the map and is good
// until the next Read; null means the dump has no such stream.
Minidump::MinidumpStreamInfo *
Minidump::FindStream(uint32_t stream_type)
{
	auto it = std::lower_bound(stream_map_.begin(), stream_map_.end(),
	    stream_type, [](const auto &e, uint32_t t) { return e.first < t; });
	return it != stream_map_.end() && it->first == stream_type
	    ? &it->second
	    : nullptr;
}

// Leaves the input at the stream's first byte and its size in *stream_length. The length is 0
// whenever the answer is false.
bool
Minidump::SeekToStreamType(uint32_t stream_type, uint32_t *stream_length)
{
	*stream_length = 0;
	if (!valid_) {
		BPLOG(ERROR) << "Invalid Mindump for SeekToStreamType";
		return false;
	}
	const MinidumpStreamInfo *found = FindStream(stream_type);
	if (found == nullptr) {
		BPLOG(INFO) << "SeekToStreamType: type " << stream_type
		            << " not present";
		return false;
	}
	const uint32_t index = found->stream_index;
	if (index >= header_.stream_count || index >= directory_.size()) {
		BPLOG(ERROR) << "SeekToStreamType: type " << stream_type
		             << " out of range: " << index << "/"
		             << header_.stream_count;
		return false;
	}
	const MDRawDirectory &entry = directory_[index];
	if (!SeekSet(entry.location.rva)) {
		BPLOG(ERROR)
		    << "SeekToStreamType could not seek to stream type "
		    << stream_type;
		return false;
	}
	*stream_length = entry.location.data_size;
	return true;
}

// Returns the one object kept for T's stream type, reading it on first use. A stream that fails to
// read is not stored, so the next call tries again.
template <typename T>
T *
Minidump::GetStream(T **stream)
{
	const uint32_t stream_type = T::kStreamType;
	*stream = nullptr;
	if (!valid_) {
		BPLOG(ERROR)
		    << "Invalid Minidump for GetStream type " << stream_type;
		return nullptr;
	}
	MinidumpStreamInfo *found = FindStream(stream_type);
	if (found == nullptr) {
		BPLOG(INFO)
		    << "GetStream: type " << stream_type << " not present";
		return nullptr;
	}
	if (found->stream) {
		*stream = static_cast<T *>(found->stream.get());
		return *stream;
	}
	uint32_t stream_length;
	if (!SeekToStreamType(stream_type, &stream_length)) {
		BPLOG(ERROR) << "GetStream could not seek to stream type "
		             << stream_type;
		return nullptr;
	}
	// The constructor may itself read other streams; it leaves the position
	// where it found it.
	std::pmr::polymorphic_allocator<> arena(&arena_);
	// Held by the smart pointer until Read succeeds, so a failed stream is destroyed on the way
	// out; its destructor has to cope with a half-read object.
	std::unique_ptr<MinidumpStream, DestroyStream> new_stream(
	    arena.new_object<T>(this));
	if (!new_stream->Read(stream_length)) {
		BPLOG(ERROR)
		    << "GetStream could not read stream type " << stream_type;
		return nullptr;
	}
	// Look the entry up again: nothing is held across the reads above.
	MinidumpStreamInfo &info = *FindStream(stream_type);
	*stream = static_cast<T *>(new_stream.get());
	info.stream = std::move(new_stream);
	return *stream;
}

// This and the getters below each pick a stream class for GetStream, which clears s before
// anything else. The pointer stays owned by this object and is null when the stream is missing or
// unreadable.
MinidumpThreadList *
Minidump::GetThreadList()
{
	MinidumpThreadList *s;
	return GetStream(&s);
}
MinidumpModuleList *
Minidump::GetModuleList()
{
	MinidumpModuleList *s;
	return GetStream(&s);
}
MinidumpMemoryList *
Minidump::GetMemoryList()
{
	MinidumpMemoryList *s;
	return GetStream(&s);
}
MinidumpMemory64List *
Minidump::GetMemory64List()
{
	MinidumpMemory64List *s;
	return GetStream(&s);
}
MinidumpException *
Minidump::GetException()
{
	MinidumpException *s;
	return GetStream(&s);
}
MinidumpAssertion *
Minidump::GetAssertion()
{
	MinidumpAssertion *s;
	return GetStream(&s);
}
MinidumpSystemInfo *
Minidump::GetSystemInfo()
{
	MinidumpSystemInfo *s;
	return GetStream(&s);
}
MinidumpUnloadedModuleList *
Minidump::GetUnloadedModuleList()
{
	MinidumpUnloadedModuleList *s;
	return GetStream(&s);
}
MinidumpMiscInfo *
Minidump::GetMiscInfo()
{
	MinidumpMiscInfo *s;
	return GetStream(&s);
}
MinidumpDumpkitInfo *
Minidump::GetDumpkitInfo()
{
	MinidumpDumpkitInfo *s;
	return GetStream(&s);
}
MinidumpMemoryInfoList *
Minidump::GetMemoryInfoList()
{
	MinidumpMemoryInfoList *s;
	return GetStream(&s);
}
MinidumpLinuxMapsList *
Minidump::GetLinuxMapsList()
{
	MinidumpLinuxMapsList *s;
	return GetStream(&s);
}

// Turns the processor named by the system info stream into context flags, leaving the input
// position as it was. False means only that the seek back failed: a missing stream or an unknown
// processor gives true with flags of 0.
bool
Minidump::GetContextCPUFlagsFromSystemInfo(uint32_t *context_cpu_flags)
{
	*context_cpu_flags = 0;
	off_t saved_position = Tell();
	// With no position to return to, the system info is not looked at and the flags stay 0.
	if (saved_position == -1)
		return true;
	// May read the stream now and so move the input, which is why the position was saved above.
	MinidumpSystemInfo *system_info = GetSystemInfo();
	if (system_info && system_info->system_info()) {
		switch (system_info->system_info()->processor_architecture) {
		case MD_CPU_ARCHITECTURE_X86:
			*context_cpu_flags = 0x00010000;
			break;
		case MD_CPU_ARCHITECTURE_MIPS:
			*context_cpu_flags = 0x00040000;
			break;
		case MD_CPU_ARCHITECTURE_ALPHA:
			*context_cpu_flags = 0x00020000;
			break;
		case MD_CPU_ARCHITECTURE_PPC:
			*context_cpu_flags = 0x20000000;
			break;
		case MD_CPU_ARCHITECTURE_SHX:
			*context_cpu_flags = 0x000000c0;
			break;
		case MD_CPU_ARCHITECTURE_ARM:
			*context_cpu_flags = 0x40000000;
			break;
		case MD_CPU_ARCHITECTURE_IA64:
			*context_cpu_flags = 0x00080000;
			break;
		case MD_CPU_ARCHITECTURE_AMD64:
			*context_cpu_flags = 0x00100000;
			break;
		case MD_CPU_ARCHITECTURE_ARM64:
			*context_cpu_flags = 0x00400000;
			break;
		case MD_CPU_ARCHITECTURE_SPARC:
			*context_cpu_flags = 0x10000000;
			break;
		case MD_CPU_ARCHITECTURE_PPC64:
			*context_cpu_flags = 0x01000000;
			break;
		case MD_CPU_ARCHITECTURE_ARM64_OLD:
			*context_cpu_flags = 0x80000000;
			break;
		case MD_CPU_ARCHITECTURE_MIPS64:
			*context_cpu_flags = 0x00080000;
			break;
		default:
			*context_cpu_flags = 0;
			break;
		}
	}
	return SeekSet(saved_position);
}

// *platform is written only on true. Loading the system info may move the input, so the position
// is saved and restored around it.
bool
Minidump::GetPlatform(MDOSPlatform *platform)
{
	off_t saved_position = Tell();
	if (saved_position == -1)
		return false;
	MinidumpSystemInfo *system_info = GetSystemInfo();
	// Done before the result is looked at, so the position is restored even when the stream is
	// missing.
	if (!SeekSet(saved_position)) {
		BPLOG(ERROR) << "Couldn't seek back to saved position";
		return false;
	}
	if (!system_info || !system_info->system_info())
		return false;
	*platform =
	    static_cast<MDOSPlatform>(system_info->system_info()->platform_id);
	return true;
}

bool
Minidump::IsAndroid()
{
	MDOSPlatform platform;
	// The order matters: platform has no value unless GetPlatform answered true.
	return GetPlatform(&platform) && platform == MD_OS_ANDROID;
}

// Null on a broken surrogate pair; an empty input gives an empty string, not null.
std::unique_ptr<std::string>
UTF16ToUTF8(const std::vector<uint16_t> &in, bool swap)
{
	auto out = std::make_unique<std::string>();
	if (!UTF16IntoUTF8(in.data(), in.size(), swap, out.get()))
		return nullptr;
	return out;
}

void
ConvertUTF16BufferToUTF8String(const uint16_t *utf16_data,
    size_t max_length_in_bytes, std::string *utf8_result, bool swap)
{
	// The limit comes in bytes, and an odd last byte is ignored: 9 bytes allow four units.
	const size_t limit = max_length_in_bytes / 2;
	size_t count = 0;
	// Stops at the first zero unit or at the limit, so a field filled to its end needs no
	// terminator. Zero reads the same in both byte orders, so no swap is needed yet.
	while (count < limit && utf16_data[count] != 0)
		count++;
	if (count == 0) {
		utf8_result->clear();
		return;
	}
	std::vector<uint16_t> units(utf16_data, utf16_data + count);
	std::unique_ptr<std::string> converted = UTF16ToUTF8(units, swap);
	// Broken UTF-16 leaves *utf8_result as it was, whereas an empty field clears it.
	if (converted)
		*utf8_result = std::move(*converted);
}

} // namespace dumpkit
