/*
 * Decodes the system, exception, assertion, miscellaneous and Dumpkit information of a dump into
 * native structs, and derives text, thread ids and the exception's CPU context from them. Each
 * Read expects the dump to stand at the start of its data, clears valid_, checks the size, decodes
 * the bytes in the dump's byte order and sets valid_ at the end. The getters refuse to answer
 * while valid_ is false. The service pack text and the CPU context are fetched on first use and
 * then kept; these fetches use the shared Minidump, so callers should not count on its read
 * position afterwards.
 */
#include "processor/minidump/minidump_info.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "dumpkit/check.h"
#include "dumpkit/processor/minidump/dump_context.h"
#include "dumpkit/processor/minidump/logging.h"

namespace dumpkit {

namespace {

// The element type selects the Read overload, so text units and wider words go through the same
// loop and are byte-swapped one element at a time.
template <typename T, size_t N>
void
Ints(ByteCursor &c, T (&values)[N])
{
	for (T &v : values)
		c.Read(&v);
}

void
DecodeSystemTime(ByteCursor &c, MDSystemTime *t)
{
	// The list follows the stored order, in which the day of the week stands between month and
	// day.
	for (uint16_t *v : {&t->year, &t->month, &t->day_of_week, &t->day,
	         &t->hour, &t->minute, &t->second, &t->milliseconds})
		c.ReadU16(v);
}

} // namespace

// ---- System information --------------------------------------------------

MinidumpSystemInfo::MinidumpSystemInfo(Minidump *minidump)
    : MinidumpStream(minidump)
{}
MinidumpSystemInfo::~MinidumpSystemInfo() = default;

bool
MinidumpSystemInfo::Read(uint32_t expected_size)
{
	// Both cached texts belong to the previous contents; if they were kept, the getters would
	// answer a second Read with old data.
	csd_version_.reset();
	cpu_vendor_.reset();
	valid_ = false;
	if (expected_size != kMDRawSystemInfoSize) {
		BPLOG(ERROR) << "MinidumpSystemInfo size mismatch, "
		             << expected_size << " != " << kMDRawSystemInfoSize;
		return false;
	}
	uint8_t raw[kMDRawSystemInfoSize];
	if (!minidump_->ReadBytes(raw, sizeof raw)) {
		BPLOG(ERROR) << "MinidumpSystemInfo cannot read system info";
		return false;
	}
	ByteCursor c = minidump_->Cursor(raw, sizeof raw);
	MDRawSystemInfo &s = system_info_;
	c.ReadU16(&s.processor_architecture);
	c.ReadU16(&s.processor_level);
	c.ReadU16(&s.processor_revision);
	c.ReadU8(&s.number_of_processors);
	c.ReadU8(&s.product_type);
	c.ReadU32(&s.major_version);
	c.ReadU32(&s.minor_version);
	c.ReadU32(&s.build_number);
	c.ReadU32(&s.platform_id);
	c.ReadU32(&s.csd_version_rva);
	c.ReadU16(&s.suite_mask);
	// The fields so far take 8 + 5 * 4 + 2 = 30 bytes, so the reserved pair sits at offset 30. It
	// is copied unswapped from raw, and the Skip keeps the cursor in step so that the CPU part
	// starts at 32.
	memcpy(&s.reserved2, raw + 30, 2);
	c.Skip(2);
	// The remaining bytes mean different things per architecture, so this depends on
	// processor_architecture having been decoded first. AMD64 has no case of its own and takes the
	// default form.
	switch (s.processor_architecture) {
	case MD_CPU_ARCHITECTURE_X86:
	case MD_CPU_ARCHITECTURE_X86_WIN64:
		Ints(c, s.cpu.x86_cpu_info.vendor_id);
		c.ReadU32(&s.cpu.x86_cpu_info.version_information);
		c.ReadU32(&s.cpu.x86_cpu_info.feature_information);
		c.ReadU32(&s.cpu.x86_cpu_info.amd_extended_cpu_features);
		break;
	case MD_CPU_ARCHITECTURE_ARM:
		// Two 32-bit words: reversing them as one 64-bit value would exchange
		// the CPU id and the feature bits of big-endian dumps.
		c.ReadU32(&s.cpu.arm_cpu_info.cpuid);
		c.ReadU32(&s.cpu.arm_cpu_info.elf_hwcaps);
		break;
	default:
		Ints(c, s.cpu.other_cpu_info.processor_features);
		break;
	}
	valid_ = true;
	return true;
}

// Both failure cases return the same text; only the log tells an invalid object from an unknown
// platform.
std::string
MinidumpSystemInfo::GetOS()
{
	if (!valid_) {
		BPLOG(ERROR) << "Invalid MinidumpSystemInfo for GetOS";
		return "";
	}
	switch (system_info_.platform_id) {
	case MD_OS_WIN32_NT:
	case MD_OS_WIN32_WINDOWS:
		return "windows";
	case MD_OS_MAC_OS_X:
		return "mac";
	case MD_OS_IOS:
		return "ios";
	case MD_OS_LINUX:
		return "linux";
	case MD_OS_SOLARIS:
		return "solaris";
	case MD_OS_ANDROID:
		return "android";
	case MD_OS_PS3:
		return "ps3";
	case MD_OS_NACL:
		return "nacl";
	case MD_OS_FUCHSIA:
		return "fuchsia";
	default:
		BPLOG(ERROR) << "MinidumpSystemInfo unknown OS for platform "
		             << HexString(system_info_.platform_id);
		return "";
	}
}

const std::pmr::string *
MinidumpSystemInfo::GetCSDVersion()
{
	if (!valid_) {
		BPLOG(ERROR) << "Invalid MinidumpSystemInfo for GetCSDVersion";
		return nullptr;
	}
	// Read from the dump on the first call and kept for later ones. A failure stores nothing, so
	// the next call tries again. The returned pointer belongs to this object and is good until the
	// next Read.
	if (!csd_version_) {
		std::pmr::string text(minidump_->arena());
		if (!minidump_->ReadString(system_info_.csd_version_rva, &text)) {
			BPLOG(ERROR)
			    << "MinidumpSystemInfo could not read CSD version";
			return nullptr;
		}
		// Moving a pmr string keeps its allocator, so the stored text still lives in the dump's
		// arena and must not outlast it.
		csd_version_.emplace(std::move(text));
	}
	return &*csd_version_;
}

const std::string *
MinidumpSystemInfo::GetCPUVendor()
{
	if (!valid_) {
		BPLOG(ERROR) << "Invalid MinidumpSystemInfo for GetCPUVendor";
		return nullptr;
	}
	if (cpu_vendor_)
		return cpu_vendor_.get();
	// The vendor words are decoded for these two architectures alone. For others the null result
	// is a normal answer, so nothing is logged.
	if (system_info_.processor_architecture != MD_CPU_ARCHITECTURE_X86 &&
	    system_info_.processor_architecture !=
	        MD_CPU_ARCHITECTURE_X86_WIN64) {
		return nullptr;
	}
	std::string vendor;
	// Characters are packed low byte first in each word. Read has already turned the words into
	// native numbers, so this holds for dumps of either byte order: 0x756e6547 yields 47, 65, 6e,
	// 75, which is "Genu".
	for (uint32_t word : system_info_.cpu.x86_cpu_info.vendor_id) {
		for (int i = 0; i < 4; i++)
			vendor.push_back(
			    static_cast<char>((word >> (8 * i)) & 0xff));
	}
	// Cuts the text at the first zero byte, so a short vendor name carries no padding. A name that
	// fills the words has no terminator in them, and its full length is kept.
	vendor.resize(strnlen(vendor.c_str(), vendor.size()));
	cpu_vendor_ = std::make_unique<std::string>(vendor);
	return cpu_vendor_.get();
}

// ---- Exception -----------------------------------------------------------

MinidumpException::MinidumpException(Minidump *minidump)
    : MinidumpStream(minidump)
{}
MinidumpException::~MinidumpException() = default;

// Runs the destructor without freeing memory, because GetContext places the object in the dump's
// arena, which owns the storage. The default deleter would hand arena memory to operator delete.
void
MinidumpException::Destroy::operator()(MinidumpContext *context) const
{
	std::destroy_at(context);
}

bool
MinidumpException::Read(uint32_t expected_size)
{
	// A context loaded earlier belongs to the previous exception record and must not be returned
	// for the new one.
	context_.reset();
	valid_ = false;
	if (expected_size != kMDRawExceptionStreamSize) {
		BPLOG(ERROR)
		    << "MinidumpException size mismatch, " << expected_size
		    << " != " << kMDRawExceptionStreamSize;
		return false;
	}
	uint8_t raw[kMDRawExceptionStreamSize];
	if (!minidump_->ReadBytes(raw, sizeof raw)) {
		BPLOG(ERROR) << "MinidumpException cannot read exception";
		return false;
	}
	ByteCursor c = minidump_->Cursor(raw, sizeof raw);
	MDRawExceptionStream &e = exception_;
	c.ReadU32(&e.thread_id);
	// The alignment word is copied as stored from offset 4; the Skip then moves the cursor over
	// the same 4 bytes.
	memcpy(&e.__align, raw + 4, 4);
	c.Skip(4);
	c.ReadU32(&e.exception_record.exception_code);
	c.ReadU32(&e.exception_record.exception_flags);
	c.ReadU64(&e.exception_record.exception_record);
	c.ReadU64(&e.exception_record.exception_address);
	c.ReadU32(&e.exception_record.number_parameters);
	// Offset 36 is the sum of the fields before it: 4 + 4 + 4 + 4 + 8 + 8 + 4.
	memcpy(&e.exception_record.__align, raw + 36, 4);
	c.Skip(4);
	// The whole array is decoded, whatever number_parameters says; readers should use that count
	// to tell which entries matter.
	Ints(c, e.exception_record.exception_information);
	// Just the size and position of the context are stored here. GetContext follows them when it
	// is first called.
	c.ReadU32(&e.thread_context.data_size);
	c.ReadU32(&e.thread_context.rva);
	valid_ = true;
	return true;
}

// Writes 0 before testing valid_, so a caller that overlooks a false result gets 0 and not a
// leftover value. The pointer must not be null.
bool
MinidumpException::GetThreadID(uint32_t *thread_id) const
{
	DUMPKIT_CHECK(
	    thread_id, "MinidumpException::GetThreadID requires |thread_id|");
	*thread_id = 0;
	if (!valid_) {
		BPLOG(ERROR) << "Invalid MinidumpException for GetThreadID";
		return false;
	}
	*thread_id = exception_.thread_id;
	return true;
}

MinidumpContext *
MinidumpException::GetContext()
{
	if (!valid_) {
		BPLOG(ERROR) << "Invalid MinidumpException for GetContext";
		return nullptr;
	}
	// The context is loaded once and stays owned by this object; callers must not delete it, and a
	// new Read discards it.
	if (context_)
		return context_.get();
	if (!minidump_->SeekSet(exception_.thread_context.rva)) {
		BPLOG(ERROR) << "MinidumpException cannot seek to context";
		return nullptr;
	}
	std::pmr::polymorphic_allocator<> arena(minidump_->arena());
	std::unique_ptr<MinidumpContext, Destroy> context(
	    arena.new_object<MinidumpContext>(minidump_));
	// The size recorded in the dump selects the layout in MinidumpContext::Read. On failure the
	// local pointer destroys the object and context_ stays empty, so a later call starts over.
	if (!context->Read(exception_.thread_context.data_size)) {
		BPLOG(INFO) << "MinidumpException cannot read context";
		return nullptr;
	}
	context_ = std::move(context);
	return context_.get();
}

// ---- Assertion -----------------------------------------------------------

bool
MinidumpAssertion::Read(uint32_t expected_size)
{
	valid_ = false;
	if (expected_size != kMDRawAssertionInfoSize) {
		BPLOG(ERROR)
		    << "MinidumpAssertion size mismatch, " << expected_size
		    << " != " << kMDRawAssertionInfoSize;
		return false;
	}
	uint8_t raw[kMDRawAssertionInfoSize];
	if (!minidump_->ReadBytes(raw, sizeof raw)) {
		BPLOG(ERROR) << "MinidumpAssertion cannot read assertion";
		return false;
	}
	ByteCursor c = minidump_->Cursor(raw, sizeof raw);
	// The texts are decoded unit by unit in the dump's byte order, so the
	// conversion below needs no further swapping.
	Ints(c, assertion_.expression);
	Ints(c, assertion_.function);
	Ints(c, assertion_.file);
	c.ReadU32(&assertion_.line);
	c.ReadU32(&assertion_.type);
	// The length is given in bytes and not in 16-bit units, hence sizeof and not an element count.
	ConvertUTF16BufferToUTF8String(assertion_.expression,
	    sizeof assertion_.expression, &expression_, false);
	ConvertUTF16BufferToUTF8String(
	    assertion_.function, sizeof assertion_.function, &function_, false);
	ConvertUTF16BufferToUTF8String(
	    assertion_.file, sizeof assertion_.file, &file_, false);
	valid_ = true;
	return true;
}

// ---- Miscellaneous information ---------------------------------------------

bool
MinidumpMiscInfo::Read(uint32_t expected_size)
{
	valid_ = false;
	uint32_t skipped = 0;
	// Accepts the five known sizes exactly, and anything larger than the biggest as a newer record
	// with additional fields. A size that falls between two known ones fits no layout and is
	// refused.
	if (expected_size != MD_MISCINFO_SIZE &&
	    expected_size != MD_MISCINFO2_SIZE &&
	    expected_size != MD_MISCINFO3_SIZE &&
	    expected_size != MD_MISCINFO4_SIZE &&
	    expected_size != MD_MISCINFO5_SIZE &&
	    expected_size <= MD_MISCINFO5_SIZE) {
		BPLOG(ERROR)
		    << "MinidumpMiscInfo size mismatch, " << expected_size
		    << " != " << MD_MISCINFO_SIZE << ", " << MD_MISCINFO2_SIZE
		    << ", " << MD_MISCINFO3_SIZE << ", " << MD_MISCINFO4_SIZE
		    << ", " << MD_MISCINFO5_SIZE << ")";
		return false;
	}
	const bool oversized = expected_size > MD_MISCINFO5_SIZE;
	if (oversized) {
		BPLOG(INFO)
		    << "MinidumpMiscInfo size larger than expected "
		    << expected_size << ", skipping over the unknown part";
	}
	const uint32_t read_size =
	    oversized ? MD_MISCINFO5_SIZE : expected_size;
	// The buffer has the largest known size whatever was read, so one decoding sequence serves the
	// shorter versions too, and the fields they lack come out as zero.
	std::vector<uint8_t> raw(MD_MISCINFO5_SIZE, 0);
	if (!minidump_->ReadBytes(raw.data(), read_size)) {
		BPLOG(ERROR)
		    << "MinidumpMiscInfo cannot read miscellaneous info";
		return false;
	}
	if (oversized) {
		// Steps over the unknown tail, leaving the dump at the end of the data just as if it had
		// been read.
		off_t position = minidump_->Tell();
		if (position == -1) {
			BPLOG(ERROR) << "MinidumpMiscInfo could not tell the "
			                "current position";
			return false;
		}
		if (!minidump_->SeekSet(
		        position + (expected_size - MD_MISCINFO5_SIZE))) {
			BPLOG(ERROR) << "MinidumpMiscInfo could not seek past "
			                "the miscellaneous info structure";
			return false;
		}
		// The two values still add up to the size passed in. With 40 bytes beyond the known
		// layout, skipped is 40 and expected_size becomes MD_MISCINFO5_SIZE.
		skipped = expected_size - MD_MISCINFO5_SIZE;
		expected_size = MD_MISCINFO5_SIZE;
	}

	// Decoded whole: the bytes beyond what was read are zero.
	MDRawMiscInfo &m = misc_info_;
	m = MDRawMiscInfo{};
	ByteCursor c = minidump_->Cursor(raw.data(), raw.size());
	for (uint32_t *v : {&m.size_of_info, &m.flags1, &m.process_id,
	         &m.process_create_time, &m.process_user_time,
	         &m.process_kernel_time, &m.processor_max_mhz,
	         &m.processor_current_mhz, &m.processor_mhz_limit,
	         &m.processor_max_idle_state, &m.processor_current_idle_state,
	         &m.process_integrity_level, &m.process_execute_flags,
	         &m.protected_process, &m.time_zone_id})
		c.ReadU32(v);
	// The cursor delivers unsigned values while the biases are signed, so each goes through a
	// temporary: a stored 0xffffffc4 becomes -60.
	uint32_t bias;
	c.ReadU32(&bias);
	m.time_zone.bias = static_cast<int32_t>(bias);
	Ints(c, m.time_zone.standard_name);
	DecodeSystemTime(c, &m.time_zone.standard_date);
	c.ReadU32(&bias);
	m.time_zone.standard_bias = static_cast<int32_t>(bias);
	Ints(c, m.time_zone.daylight_name);
	DecodeSystemTime(c, &m.time_zone.daylight_date);
	c.ReadU32(&bias);
	m.time_zone.daylight_bias = static_cast<int32_t>(bias);
	Ints(c, m.build_string);
	Ints(c, m.dbg_bld_str);
	c.ReadU32(&m.xstate_data.size_of_info);
	c.ReadU32(&m.xstate_data.context_size);
	c.ReadU64(&m.xstate_data.enabled_features);
	for (MDXStateFeature &f : m.xstate_data.features) {
		c.ReadU32(&f.offset);
		c.ReadU32(&f.size);
	}
	c.ReadU32(&m.process_cookie);

	// The record states its own size, which must equal the size passed in, including a skipped
	// tail. The version tests below rely on size_of_info and can trust it only after this
	// comparison.
	if (uint64_t(skipped) + expected_size != m.size_of_info) {
		BPLOG(ERROR) << "MinidumpMiscInfo size mismatch, "
		             << expected_size << " != " << m.size_of_info;
		return false;
	}
	// The time zone names exist from the third version on. Shorter records have zeros there, so
	// their conversion is left out.
	if (m.size_of_info > MD_MISCINFO2_SIZE) {
		ConvertUTF16BufferToUTF8String(m.time_zone.standard_name,
		    sizeof m.time_zone.standard_name, &standard_name_, false);
		ConvertUTF16BufferToUTF8String(m.time_zone.daylight_name,
		    sizeof m.time_zone.daylight_name, &daylight_name_, false);
	}
	// The build strings came with the fourth version, so the same test is made one size further
	// up.
	if (m.size_of_info > MD_MISCINFO3_SIZE) {
		ConvertUTF16BufferToUTF8String(m.build_string,
		    sizeof m.build_string, &build_string_, false);
		ConvertUTF16BufferToUTF8String(
		    m.dbg_bld_str, sizeof m.dbg_bld_str, &dbg_bld_str_, false);
	}
	valid_ = true;
	return true;
}

// ---- Dumpkit information ---------------------------------------------------

bool
MinidumpDumpkitInfo::Read(uint32_t expected_size)
{
	valid_ = false;
	if (expected_size != kMDRawDumpkitInfoSize) {
		BPLOG(ERROR)
		    << "MinidumpDumpkitInfo size mismatch, " << expected_size
		    << " != " << kMDRawDumpkitInfoSize;
		return false;
	}
	uint8_t raw[kMDRawDumpkitInfoSize];
	if (!minidump_->ReadBytes(raw, sizeof raw)) {
		BPLOG(ERROR) << "MinidumpDumpkitInfo cannot read Dumpkit info";
		return false;
	}
	ByteCursor c = minidump_->Cursor(raw, sizeof raw);
	// Both ids are stored as found. The bits in validity tell which of them mean anything, and the
	// getters test those bits.
	c.ReadU32(&dumpkit_info_.validity);
	c.ReadU32(&dumpkit_info_.dump_thread_id);
	c.ReadU32(&dumpkit_info_.requesting_thread_id);
	valid_ = true;
	return true;
}

bool
MinidumpDumpkitInfo::GetDumpThreadID(uint32_t *thread_id) const
{
	DUMPKIT_CHECK(thread_id,
	    "MinidumpDumpkitInfo::GetDumpThreadID requires |thread_id|");
	*thread_id = 0;
	if (!valid_) {
		BPLOG(ERROR)
		    << "Invalid MinidumpDumpkitInfo for GetDumpThreadID";
		return false;
	}
	// A missing id is an ordinary state of a valid record, so it is logged as information and not
	// as an error. The result is false, with *thread_id left at 0.
	if (!(dumpkit_info_.validity & MD_DUMPKIT_INFO_VALID_DUMP_THREAD_ID)) {
		BPLOG(INFO) << "MinidumpDumpkitInfo has no dump thread";
		return false;
	}
	*thread_id = dumpkit_info_.dump_thread_id;
	return true;
}

bool
MinidumpDumpkitInfo::GetRequestingThreadID(uint32_t *thread_id) const
{
	DUMPKIT_CHECK(thread_id,
	    "MinidumpDumpkitInfo::GetRequestingThreadID requires |thread_id|");
	*thread_id = 0;
	if (!valid_) {
		BPLOG(ERROR)
		    << "Invalid MinidumpDumpkitInfo for GetRequestingThreadID";
		return false;
	}
	// This id has a bit of its own, independent of the dump thread's, so either one can be present
	// without the other.
	if (!(dumpkit_info_.validity &
	        MD_DUMPKIT_INFO_VALID_REQUESTING_THREAD_ID)) {
		BPLOG(INFO) << "MinidumpDumpkitInfo has no requesting thread";
		return false;
	}
	*thread_id = dumpkit_info_.requesting_thread_id;
	return true;
}

} // namespace dumpkit
