/*
 * Reads module records from a dump and derives the names and identifiers by which a module's code
 * and debug files are found. Read takes the fixed record and sets module_valid_; ReadAuxiliaryData
 * must follow it to load the name and the CodeView and miscellaneous records, setting valid_ and
 * then has_debug_info_. The getters build their text from those records, with fallbacks when one
 * is absent, and cache it under bits in made_. CopyTexts runs the same builders straight into a
 * caller's strings, bypassing the cache.
 */
#include "processor/minidump/minidump_module.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/hex.h"
#include "dumpkit/check.h"
#include "dumpkit/processor/minidump/logging.h"
#include "processor/minidump/basic_code_module.h"
#include "processor/minidump/minidump_info.h"

namespace dumpkit {

namespace {

// Appends `value` as `digits` upper-case hexadecimal digits, zero-padded.
template <typename String>
void
AppendHexFixed(String *out, uint32_t value, int digits)
{
	// digits may be at most 8. Filling runs from the last digit backwards, so 0x1A2B with 8 digits
	// gives 00001A2B.
	char text[8];
	for (int i = digits - 1; i >= 0; i--, value >>= 4)
		text[i] = "0123456789ABCDEF"[value & 0xf];
	out->append(text, (size_t)digits);
}

// Appends `value` as lower-case hexadecimal digits without leading zeros
// ("0" for zero).
template <typename String>
void
AppendHexLower(String *out, uint32_t value)
{
	char text[8];
	// Written from the end towards the front. A 32-bit value has at most 8 hexadecimal digits, so
	// at cannot drop below zero.
	int at = sizeof text;
	do
		text[--at] = "0123456789abcdef"[value & 0xf];
	while ((value >>= 4) != 0);
	out->append(text + at, sizeof text - (size_t)at);
}

// The two digits of each byte value.
struct HexPairs {
	// Built at compile time and indexed by byte value: kHexUpper.pairs[0x3C] is '3', 'C'. The
	// pairs have no terminating NUL, so copy exactly two characters.
	char pairs[256][2];
	constexpr explicit HexPairs(const char *digits) : pairs()
	{
		for (int b = 0; b < 256; b++) {
			pairs[b][0] = digits[b >> 4];
			pairs[b][1] = digits[b & 0xf];
		}
	}
};
constexpr HexPairs kHexUpper("0123456789ABCDEF");
constexpr HexPairs kHexLower("0123456789abcdef");

// Every module of a dump gets its identifier in turn, for the walk's module
// list and again for the index: formatted by hand, a module costs no
// formatted print.
template <typename String>
void
AppendGuidAndAge(String *id, const MDGUID &guid, uint32_t age)
{
	// Formatted in place, then appended at once.
	char text[40];
	// The buffer's 40 characters are the longest result: 32 for the GUID and up to 8 for the age.
	// No NUL is stored, since append is given the length.
	size_t at = 0;
	// A byte's two digits at a time.
	auto fixed = [&](uint32_t value, int bytes) {
		// The last byte's digits are placed first and the value is shifted down, so the most
		// significant byte comes out in front whatever the host's byte order: 0x12AB with 2 bytes
		// gives 12AB.
		for (int i = bytes - 1; i >= 0; i--, value >>= 8)
			memcpy(text + at + 2 * i, kHexUpper.pairs[value & 0xff], 2);
		at += 2 * bytes;
	};
	fixed(guid.data1, 4);
	fixed(guid.data2, 2);
	fixed(guid.data3, 2);
	for (uint8_t byte : guid.data4)
		fixed(byte, 1);
	// The age follows in lower case without leading zeros, unlike the upper-case GUID: age 10 adds
	// a, and age 0 adds 0.
	char lower[8];
	int from = sizeof lower;
	do
		lower[--from] = "0123456789abcdef"[age & 0xf];
	while ((age >>= 4) != 0);
	memcpy(text + at, lower + from, sizeof lower - (size_t)from);
	at += sizeof lower - (size_t)from;
	id->append(text, at);
}

// Stamp 0x4A5B6C7D with count 0x1F000 gives 4A5B6C7D1f000. The mix of cases is part of the key, so
// keep it.
template <typename String>
void
AppendStampAndCount(String *id, uint32_t stamp, uint32_t count)
{
	AppendHexFixed(id, stamp, 8);
	AppendHexLower(id, count);
}

} // namespace

std::string
guid_and_age_to_debug_id(const MDGUID &guid, uint32_t age)
{
	std::string id;
	id.reserve(40);
	AppendGuidAndAge(&id, guid, age);
	return id;
}

std::string
stamp_and_count_hex(uint32_t stamp, uint32_t count)
{
	std::string id;
	id.reserve(16);
	AppendStampAndCount(&id, stamp, count);
	return id;
}

// The size test comes first because s.size() - suffix.size() would wrap for a shorter s. The
// comparison is case-sensitive, so .EXE does not match .exe.
bool
string_ends_with(const std::string &s, const std::string &suffix)
{
	return s.size() >= suffix.size() &&
	    s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

namespace {

// The text of bytes up to (not including) the first NUL.
std::string_view
TextBeforeNul(const uint8_t *data, size_t size)
{
	// The view points into data without a copy, so data must outlive it. With no NUL, all size
	// bytes are taken.
	const void *nul = memchr(data, 0, size);
	const size_t length =
	    nul ? static_cast<const uint8_t *>(nul) - data : size;
	return std::string_view(reinterpret_cast<const char *>(data), length);
}

} // namespace

// The strings and vectors take their memory from the dump's arena, so the module must not outlive
// it. The dump is dereferenced here and cannot be null.
MinidumpModule::MinidumpModule(Minidump *minidump)
    : MinidumpObject(minidump), memory_(minidump->arena()), name_(memory_),
      cv_record_(memory_), cv_(memory_), misc_record_(memory_),
      misc_text_(memory_), code_identifier_(memory_),
      debug_file_(memory_), debug_identifier_(memory_)
{}
MinidumpModule::~MinidumpModule() = default;

// Clears what an earlier read left, then reads one record at the current position. Success sets
// module_valid_ but not valid_, so the text getters stay empty until ReadAuxiliaryData has run.
bool
MinidumpModule::Read()
{
	// Clearing the bits is enough to drop the cached texts; each is rebuilt from an empty string
	// on its next use.
	made_ = 0;
	has_name_ = false;
	name_.clear();
	has_cv_record_ = false;
	cv_record_.clear();
	has_misc_record_ = false;
	misc_record_.clear();
	cv_ = CodeView(memory_);
	misc_text_.clear();
	cv_record_signature_ = MD_CVINFOUNKNOWN_SIGNATURE;
	module_valid_ = false;
	has_debug_info_ = false;
	valid_ = false;

	uint8_t raw[kMDRawModuleSize];
	if (!minidump_->ReadBytes(raw, sizeof raw)) {
		BPLOG(ERROR) << "MinidumpModule cannot read module";
		return false;
	}
	ByteCursor c = minidump_->Cursor(raw, sizeof raw);
	MDRawModule &m = module_;
	c.ReadU64(&m.base_of_image);
	c.ReadU32(&m.size_of_image);
	c.ReadU32(&m.checksum);
	c.ReadU32(&m.time_date_stamp);
	c.ReadU32(&m.module_name_rva);
	MDVSFixedFileInfo &v = m.version_info;
	// The fields are read in file order, so the order of this list must match the record's layout.
	for (uint32_t *f : {&v.signature, &v.struct_version, &v.file_version_hi,
	         &v.file_version_lo, &v.product_version_hi,
	         &v.product_version_lo, &v.file_flags_mask, &v.file_flags,
	         &v.file_os, &v.file_type, &v.file_subtype, &v.file_date_hi,
	         &v.file_date_lo})
		c.ReadU32(f);
	c.ReadU32(&m.cv_record.data_size);
	c.ReadU32(&m.cv_record.rva);
	c.ReadU32(&m.misc_record.data_size);
	c.ReadU32(&m.misc_record.rva);
	// The cursor has consumed 24 + 52 + 16 = 92 bytes by now; the reserved fields follow and are
	// copied as raw bytes.
	memcpy(m.reserved0, raw + 92, 8);
	memcpy(m.reserved1, raw + 100, 8);

	// Rejects an empty image and one whose end would pass UINT64_MAX, the same rule the memory
	// ranges follow.
	if (m.size_of_image == 0 || m.size_of_image > ~m.base_of_image) {
		BPLOG(ERROR) << "MinidumpModule has a module problem, "
		             << HexString(m.base_of_image) << "+"
		             << HexString(m.size_of_image);
		return false;
	}
	module_valid_ = true;
	return true;
}

// Kept apart from Read because it seeks to other places in the dump, which would lose the position
// for reading a following record.
bool
MinidumpModule::ReadAuxiliaryData()
{
	made_ = 0;
	if (!module_valid_) {
		BPLOG(ERROR) << "Invalid MinidumpModule for ReadAuxiliaryData";
		return false;
	}
	has_name_ = minidump_->ReadString(module_.module_name_rva, &name_);
	if (!has_name_) {
		BPLOG(ERROR) << "MinidumpModule could not read name";
		return false;
	}
	// Set before the debug records are tried, so a module whose debug record is bad still reports
	// its code_file. has_debug_info_ then stays unset, and its identifiers and debug file come out
	// empty.
	valid_ = true;
	// A data_size of zero means the module has no such record and is no error. It is tested first
	// because GetCVRecord returns null in that case too.
	if (module_.cv_record.data_size && !GetCVRecord(nullptr)) {
		BPLOG(ERROR) << "MinidumpModule has no CodeView record, but "
		                "one was expected";
		return false;
	}
	if (module_.misc_record.data_size && !GetMiscRecord(nullptr)) {
		BPLOG(ERROR) << "MinidumpModule has no miscellaneous debug "
		                "record, but one was expected";
		return false;
	}
	has_debug_info_ = true;
	return true;
}

// Loads and parses the record on the first call and returns the stored bytes afterwards. size may
// be null; otherwise it is 0 whenever null is returned. The bytes belong to the module until the
// next Read.
const uint8_t *
MinidumpModule::GetCVRecord(uint32_t *size)
{
	if (size)
		*size = 0;
	if (!module_valid_) {
		BPLOG(ERROR) << "Invalid MinidumpModule for GetCVRecord";
		return nullptr;
	}
	if (has_cv_record_) {
		if (size)
			*size = static_cast<uint32_t>(cv_record_.size());
		return cv_record_.data();
	}
	const uint32_t data_size = module_.cv_record.data_size;
	if (data_size == 0)
		return nullptr;
	if (!minidump_->SeekSet(module_.cv_record.rva)) {
		BPLOG(ERROR)
		    << "MinidumpModule could not seek to CodeView record";
		return nullptr;
	}
	if (data_size > max_cv_bytes_) {
		BPLOG(ERROR)
		    << "MinidumpModule CodeView record size " << data_size
		    << " exceeds maximum " << max_cv_bytes_;
		return nullptr;
	}
	std::pmr::vector<uint8_t> record(memory_);
	// Memory is taken only if the input can hold that many bytes. Otherwise record stays empty and
	// the size test below reports the failure.
	if (minidump_->FitsInInput(data_size))
		record.resize(data_size);
	if (record.size() != data_size ||
	    !minidump_->ReadBytes(record.data(), data_size)) {
		BPLOG(ERROR) << "MinidumpModule could not read CodeView record";
		return nullptr;
	}

	uint32_t signature = MD_CVINFOUNKNOWN_SIGNATURE;
	CodeView cv(memory_);
	// A record of 4 bytes or fewer is kept as raw bytes with the unknown signature, and the call
	// still succeeds.
	if (data_size > 4) {
		ByteCursor c = minidump_->Cursor(record.data(), data_size);
		c.ReadU32(&signature);
		const uint8_t last = record.back();
		if (signature == MD_CVINFOPDB70_SIGNATURE) {
			// Equality is refused as well: after the fixed part there must be at least one byte,
			// the name's terminator.
			if (data_size <= MDCVInfoPDB70_minsize) {
				BPLOG(ERROR) << "MinidumpModule CodeView7 "
				                "record size mismatch, "
				             << MDCVInfoPDB70_minsize << " > "
				             << data_size;
				return nullptr;
			}
			c.ReadU32(&cv.guid.data1);
			c.ReadU16(&cv.guid.data2);
			c.ReadU16(&cv.guid.data3);
			c.ReadBytes(cv.guid.data4, sizeof cv.guid.data4);
			c.ReadU32(&cv.age);
			if (last != 0) {
				BPLOG(ERROR)
				    << "MinidumpModule CodeView7 record string "
				       "is not 0-terminated";
				return nullptr;
			}
			// The text stops at its first NUL, so padding after the name does not become part of
			// it.
			cv.pdb_file_name =
			    TextBeforeNul(record.data() + MDCVInfoPDB70_minsize,
			        data_size - MDCVInfoPDB70_minsize);
		} else if (signature == MD_CVINFOPDB20_SIGNATURE) {
			if (data_size <= MDCVInfoPDB20_minsize) {
				BPLOG(ERROR) << "MinidumpModule CodeView2 "
				                "record size mismatch, "
				             << MDCVInfoPDB20_minsize << " > "
				             << data_size;
				return nullptr;
			}
			c.Skip(4); // cv_header.offset
			c.ReadU32(&cv.signature);
			c.ReadU32(&cv.age);
			if (last != 0) {
				BPLOG(ERROR)
				    << "MindumpModule CodeView2 record string "
				       "is not 0-terminated";
				return nullptr;
			}
			cv.pdb_file_name =
			    TextBeforeNul(record.data() + MDCVInfoPDB20_minsize,
			        data_size - MDCVInfoPDB20_minsize);
		} else if (signature == MD_CVINFOELF_SIGNATURE) {
			// The build id has no length field or terminator: it is whatever follows the fixed
			// part.
			cv.build_id.assign(
			    record.begin() + MDCVInfoELF_minsize, record.end());
		}
	}
	// Members are set only after parsing has succeeded, so a failed call leaves them unchanged and
	// a later call tries again.
	cv_ = std::move(cv);
	cv_record_ = std::move(record);
	has_cv_record_ = true;
	cv_record_signature_ = signature;
	if (size)
		*size = data_size;
	return cv_record_.data();
}

// Works like GetCVRecord, but the record also states its own length, which has to equal data_size.
const uint8_t *
MinidumpModule::GetMiscRecord(uint32_t *size)
{
	if (size)
		*size = 0;
	if (!module_valid_) {
		BPLOG(ERROR) << "Invalid MinidumpModule for GetMiscRecord";
		return nullptr;
	}
	if (has_misc_record_) {
		if (size)
			*size = static_cast<uint32_t>(misc_record_.size());
		return misc_record_.data();
	}
	const uint32_t data_size = module_.misc_record.data_size;
	if (data_size == 0)
		return nullptr;
	if (data_size < MDImageDebugMisc_minsize) {
		BPLOG(ERROR) << "MinidumpModule miscellaneous debugging record "
		                "size mismatch, "
		             << MDImageDebugMisc_minsize << " > " << data_size;
		return nullptr;
	}
	if (!minidump_->SeekSet(module_.misc_record.rva)) {
		BPLOG(ERROR) << "MinidumpModule could not seek to "
		                "miscellaneous debugging record";
		return nullptr;
	}
	if (data_size > max_misc_bytes_) {
		BPLOG(ERROR)
		    << "MinidumpModule miscellaneous debugging record size "
		    << data_size << " exceeds maximum " << max_misc_bytes_;
		return nullptr;
	}
	std::pmr::vector<uint8_t> record(memory_);
	if (minidump_->FitsInInput(data_size))
		record.resize(data_size);
	if (record.size() != data_size ||
	    !minidump_->ReadBytes(record.data(), data_size)) {
		BPLOG(ERROR) << "MinidumpModule could not read miscellaneous "
		                "debugging record";
		return nullptr;
	}
	ByteCursor c = minidump_->Cursor(record.data(), data_size);
	uint32_t data_type = 0, length = 0;
	uint8_t unicode = 0;
	c.ReadU32(&data_type);
	c.ReadU32(&length);
	c.ReadU8(&unicode);
	if (length != data_size) {
		BPLOG(ERROR) << "MinidumpModule miscellaneous debugging record "
		                "data size mismatch, "
		             << data_size << " != " << length;
		return nullptr;
	}
	// The text ends at its first NUL: the record is padded, and the name
	// becomes a symbol-store key.
	const uint8_t *data = record.data() + MDImageDebugMisc_minsize;
	const size_t data_bytes = data_size - MDImageDebugMisc_minsize;
	misc_text_.clear();
	if (unicode) {
		// An odd byte count cannot be UTF-16. In that case, or when the conversion fails, the text
		// stays empty but the record is still accepted.
		if (data_bytes % 2 == 0) {
			ByteCursor units_cursor =
			    minidump_->Cursor(data, data_bytes);
			std::vector<uint16_t> units;
			uint16_t unit;
			while (units_cursor.ReadU16(&unit) && unit != 0)
				units.push_back(unit);
			std::unique_ptr<std::string> text =
			    UTF16ToUTF8(units, false);
			if (text)
				misc_text_ = *text;
		}
	} else {
		misc_text_ = TextBeforeNul(data, data_bytes);
	}
	misc_record_ = std::move(record);
	has_misc_record_ = true;
	if (size)
		*size = data_size;
	return misc_record_.data();
}

std::string_view
MinidumpModule::code_file() const
{
	if (!valid_) {
		BPLOG(ERROR) << "Invalid MinidumpModule for code_file";
		return "";
	}
	return name_;
}

// Clears *out first, so each early return leaves it empty. The form depends on the platform in the
// system information stream, which must therefore be readable.
template <typename String>
void
MinidumpModule::CodeIdentifierInto(String *out) const
{
	out->clear();
	if (!valid_) {
		BPLOG(ERROR) << "Invalid MinidumpModule for code_identifier";
		return;
	}
	if (!has_debug_info_)
		return;
	MinidumpSystemInfo *system_info = minidump_->GetSystemInfo();
	if (!system_info) {
		BPLOG(ERROR) << "MinidumpModule code_identifier requires "
		                "MinidumpSystemInfo";
		return;
	}
	const MDRawSystemInfo *raw_system_info = system_info->system_info();
	if (!raw_system_info) {
		BPLOG(ERROR) << "MinidumpModule code_identifier requires "
		                "MDRawSystemInfo";
		return;
	}
	switch (raw_system_info->platform_id) {
	case MD_OS_WIN32_NT:
	case MD_OS_WIN32_WINDOWS:
		AppendStampAndCount(
		    out, module_.time_date_stamp, module_.size_of_image);
		return;
	case MD_OS_LINUX:
	case MD_OS_ANDROID:
	case MD_OS_FUCHSIA:
		if (has_cv_record_ &&
		    cv_record_signature_ == MD_CVINFOELF_SIGNATURE) {
			// Two digits a byte in file order: a 20-byte build id becomes 40 characters, all of
			// the id and not only its first 16 bytes.
			out->resize(2 * cv_.build_id.size());
			char *hex = out->data();
			for (uint8_t byte : cv_.build_id) {
				memcpy(hex, kHexLower.pairs[byte], 2);
				hex += 2;
			}
			return;
		}
		// Without an ELF record there is nothing to derive an identifier from, so a fixed word
		// takes its place.
		out->assign("id");
		return;
	case MD_OS_MAC_OS_X:
	case MD_OS_IOS:
	case MD_OS_SOLARIS:
	case MD_OS_PS3:
	case MD_OS_NACL:
		out->assign("id");
		return;
	default:
		BPLOG(ERROR) << "MinidumpModule code_identifier requires known "
		                "platform, found "
		             << HexString(raw_system_info->platform_id);
		return;
	}
}

std::string_view
MinidumpModule::code_identifier() const
{
	if (!valid_) {
		BPLOG(ERROR) << "Invalid MinidumpModule for code_identifier";
		return "";
	}
	// The bit records that the text was made even if it came out empty, so a failed derivation is
	// not repeated or logged again. The call is const yet writes this cache. debug_file and
	// debug_identifier work the same way.
	if (!(made_ & kMadeCodeIdentifier)) {
		CodeIdentifierInto(&code_identifier_);
		made_ |= kMadeCodeIdentifier;
	}
	return code_identifier_;
}

// Tries the sources in order and stops at the first that gives text: the CodeView record, the
// miscellaneous record, then the module's own name.
template <typename String>
void
MinidumpModule::DebugFileInto(String *out) const
{
	out->clear();
	if (!valid_) {
		BPLOG(ERROR) << "Invalid MinidumpModule for debug_file";
		return;
	}
	if (!has_debug_info_)
		return;
	if (has_cv_record_) {
		if (cv_record_signature_ == MD_CVINFOPDB70_SIGNATURE ||
		    cv_record_signature_ == MD_CVINFOPDB20_SIGNATURE) {
			out->assign(cv_.pdb_file_name);
		} else if (cv_record_signature_ == MD_CVINFOELF_SIGNATURE) {
			// An ELF record carries only a build id, so the module's own path is used as its debug
			// file.
			out->assign(name_);
		}
	}
	if (out->empty() && has_misc_record_)
		out->assign(misc_text_);
	if (out->empty()) {
		// Guesses the name from the code file: C:\app\tool.exe becomes tool.pdb. Without a
		// backslash the whole name is kept, and other extensions give no result.
		std::string file(code_file());
		if (string_ends_with(file, ".exe") ||
		    string_ends_with(file, ".dll")) {
			const std::string::size_type slash = file.rfind('\\');
			if (slash != std::string::npos)
				file = file.substr(slash + 1);
			const std::string::size_type dot = file.rfind('.');
			if (dot != std::string::npos)
				file.erase(dot);
			file += ".pdb";
			out->assign(file);
		}
	}
	if (out->empty()) {
		BPLOG(INFO)
		    << "MinidumpModule could not determine debug_file for "
		    << name_;
	}
}

std::string_view
MinidumpModule::debug_file() const
{
	if (!valid_) {
		BPLOG(ERROR) << "Invalid MinidumpModule for debug_file";
		return "";
	}
	if (!(made_ & kMadeDebugFile)) {
		DebugFileInto(&debug_file_);
		made_ |= kMadeDebugFile;
	}
	return debug_file_;
}

template <typename String>
void
MinidumpModule::DebugIdentifierInto(String *out) const
{
	out->clear();
	if (!valid_) {
		BPLOG(ERROR) << "Invalid MinidumpModule for debug_identifier";
		return;
	}
	if (!has_debug_info_)
		return;
	if (has_cv_record_) {
		if (cv_record_signature_ == MD_CVINFOPDB70_SIGNATURE) {
			AppendGuidAndAge(out, cv_.guid, cv_.age);
		} else if (cv_record_signature_ == MD_CVINFOPDB20_SIGNATURE) {
			AppendStampAndCount(out, cv_.signature, cv_.age);
		} else if (cv_record_signature_ == MD_CVINFOELF_SIGNATURE) {
			// The first 16 build-id bytes read as a little-endian GUID, age 0.
			uint8_t bytes[16] = {};
			// A shorter build id is padded with zeros and a longer one cut at 16 bytes.
			memcpy(bytes, cv_.build_id.data(),
			    cv_.build_id.size() < 16 ? cv_.build_id.size()
			                             : 16);
			// The byte order is fixed here and does not follow the dump. An id beginning 01 02 03
			// 04 05 06 07 08 gives 0403020106050807; the other eight bytes keep their order, and
			// the age adds a final 0.
			ByteCursor c(bytes, sizeof bytes, /*big_endian=*/false);
			MDGUID guid;
			c.ReadU32(&guid.data1);
			c.ReadU16(&guid.data2);
			c.ReadU16(&guid.data3);
			c.ReadBytes(guid.data4, sizeof guid.data4);
			AppendGuidAndAge(out, guid, 0);
		}
	}
	if (out->empty()) {
		const std::string file(code_file());
		if (string_ends_with(file, ".exe") ||
		    string_ends_with(file, ".dll")) {
			// Lets a .exe or .dll without debug records still have a key, equal to its code
			// identifier.
			CodeIdentifierInto(out);
		}
	}
	if (out->empty()) {
		BPLOG(INFO) << "MinidumpModule could not determine "
		               "debug_identifier for "
		            << name_;
	}
}

std::string_view
MinidumpModule::debug_identifier() const
{
	if (!valid_) {
		BPLOG(ERROR) << "Invalid MinidumpModule for debug_identifier";
		return "";
	}
	if (!(made_ & kMadeDebugIdentifier)) {
		DebugIdentifierInto(&debug_identifier_);
		made_ |= kMadeDebugIdentifier;
	}
	return debug_identifier_;
}

// Each 32-bit half packs two 16-bit numbers, high part first: 0x000A0001 and 0x00020003 give
// 10.1.2.3. The longest result is 23 characters, well within the buffer.
std::string
MinidumpModule::version() const
{
	if (!valid_) {
		BPLOG(ERROR) << "Invalid MinidumpModule for version";
		return "";
	}
	const MDVSFixedFileInfo &info = module_.version_info;
	if (info.signature == MD_VSFIXEDFILEINFO_SIGNATURE &&
	    (info.struct_version & MD_VSFIXEDFILEINFO_VERSION)) {
		char buffer[48];
		snprintf(buffer, sizeof buffer, "%u.%u.%u.%u",
		    info.file_version_hi >> 16, info.file_version_hi & 0xffff,
		    info.file_version_lo >> 16, info.file_version_lo & 0xffff);
		return buffer;
	}
	BPLOG(INFO) << "MinidumpModule could not determine version for "
	            << name_;
	return "";
}

// Writes into the caller's strings and leaves made_ and the cached texts alone. The builders are
// templates so that they can fill these strings as well as the arena-backed members.
void
MinidumpModule::CopyTexts(const CodeModuleTexts &out) const
{
	if (!valid_) {
		CodeModule::CopyTexts(out);
		return;
	}
	out.code_file->assign(name_);
	CodeIdentifierInto(out.code_identifier);
	DebugFileInto(out.debug_file);
	DebugIdentifierInto(out.debug_identifier);
	// A version is short enough to be kept in the string itself.
	out.version->assign(version());
}

// The new object is not kept here, so the caller takes ownership of it.
CodeModule *
MinidumpModule::Copy() const
{
	return new BasicCodeModule(this);
}

void
MinidumpModule::SetShrinkDownDelta(uint64_t)
{
	DUMPKIT_CHECK(
	    false, "MinidumpModule::SetShrinkDownDelta() not implemented");
}

} // namespace dumpkit
