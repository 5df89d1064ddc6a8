// PLCrashReporter reports: the binary images become the module list, each
// thread's program counters a supplied thread, symbolicated like a minidump;
// the report's crash and system facts fill the record's own crash and
// system information.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>

#include "bp_minidump_internal.h"
#include "libminidump/plcrash_unpack.h"
#include "dumpkit/processor/supplied/path_processor.h"
#include "dumpkit/processor/symbols/source_line_resolver_interface.h"
#include "plcrash.pb-c.h"
#include "qf/uuid.h"

namespace {

// Turns a report, from a file or from memory, into a bp_minidump record that the common readers
// can walk. The bytes pass size, magic and trailer checks, then the protobuf decoder; the decoded
// report fills the record's facts, modules and threads, and the symbol processor runs after that
// because it takes both lists. The decoded report is freed on return, so texts the record keeps
// are duplicated. Errors travel as false, set through Fail, or through Refuse when the report's
// content is the cause, and the entry point at the end unloads a half-built record.
constexpr char kMagic[8] = {'p', 'l', 'c', 'r', 'a', 's', 'h', 1};
constexpr size_t kMagicSize = sizeof kMagic;
constexpr size_t kFooterSize = 16;
constexpr size_t kUuidSize = 16;

using Report = Plcrash__CrashReport;

struct ReportFree {
	void
	operator()(Report *r) const
	{
		plcrash__crash_report__free_unpacked(r, nullptr);
	}
};

// Assembles the value byte by byte, so p needs no alignment and the host's byte order does not
// matter: 10 00 00 00 in hex gives 16.
uint32_t
Le32(const uint8_t *p)
{
	return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
	    uint32_t(p[3]) << 24;
}

// Length of the object store's key-value trailer at the end of n bytes:
// data_size + 16 when the last 16 bytes are its footer ("KVLS", footer size
// 16), else 0. -1 when the footer claims more bytes than follow the magic.
int64_t
TrailerLength(const uint8_t *bytes, size_t n)
{
	// Below 24 bytes a footer would overlap the magic, so there is no trailer to look for.
	if (n < kMagicSize + kFooterSize)
		return 0;
	const uint8_t *footer = bytes + n - kFooterSize;
	if (memcmp(footer + 12, "KVLS", 4) != 0 ||
	    Le32(footer + 8) != kFooterSize)
		return 0;
	// Widened before adding, so a data size near 2^32 does not wrap. With n = 200, a data size of
	// 100 gives 116, while 180 gives 196, more than the 192 bytes after the magic, hence -1.
	const uint64_t t = uint64_t(Le32(footer + 4)) + kFooterSize;
	if (t > n - kMagicSize)
		return -1;
	return static_cast<int64_t>(t);
}

// The Mach-O form of a debug identifier: 32 upper-case hex digits and "0".
std::string
ImageIdentifier(const ProtobufCBinaryData &uuid)
{
	static const char kHex[] = "0123456789ABCDEF";
	std::string id;
	// High nibble first: byte 0x4F becomes "4F". AddImages has already insisted on 16 bytes, so
	// the result is 33 characters long.
	for (size_t i = 0; i < uuid.len; ++i) {
		id.push_back(kHex[uuid.data[i] >> 4]);
		id.push_back(kHex[uuid.data[i] & 15]);
	}
	id.push_back('0');
	return id;
}

BP_CPU_ARCH
CpuArchOf(Plcrash__CrashReport__SystemInfo__Architecture arch)
{
	switch (arch) {
	case PLCRASH__CRASH_REPORT__SYSTEM_INFO__ARCHITECTURE__X86_32:
		return BP_CPU_X86;
	case PLCRASH__CRASH_REPORT__SYSTEM_INFO__ARCHITECTURE__X86_64:
		return BP_CPU_X86_64;
	case PLCRASH__CRASH_REPORT__SYSTEM_INFO__ARCHITECTURE__ARMV6:
	case PLCRASH__CRASH_REPORT__SYSTEM_INFO__ARCHITECTURE__ARMV7:
		return BP_CPU_ARM;
	// Architectures without a case share the value LoadPlcrash starts the record with, so they
	// read as no particular CPU.
	default:
		return BP_CPU_COUNT;
	}
}

const char *
OsName(Plcrash__CrashReport__SystemInfo__OperatingSystem os)
{
	switch (os) {
	case PLCRASH__CRASH_REPORT__SYSTEM_INFO__OPERATING_SYSTEM__MAC_OS_X:
		return "MacOS";
	case PLCRASH__CRASH_REPORT__SYSTEM_INFO__OPERATING_SYSTEM__IPHONE_OS:
		return "iOS";
	case PLCRASH__CRASH_REPORT__SYSTEM_INFO__OPERATING_SYSTEM__IPHONE_SIMULATOR:
		return "iphone_simulator";
	case PLCRASH__CRASH_REPORT__SYSTEM_INFO__OPERATING_SYSTEM__APPLE_TVOS:
		return "apple_tvos";
	default:
		return "unkown"; // the text stored reports carry
	}
}

bool
Fail(bp_minidump_error_t *be, const char *message, uint64_t code = 0)
{
	bp_minidump_error_set(be, message, code);
	return false;
}

// The report itself refused.
bool
Refuse(bp_minidump_error_t *be, const char *message, uint64_t code = 0)
{
	bp_minidump_error_refuse(be, message, code);
	return false;
}

// Copies a text into the record; a missing text stays null.
bool
Own(const char *text, char **out)
{
	if (!text)
		return true;
	*out = strdup(text);
	// Throwing lets FillFacts ignore the return value; the handler in
	// bp_minidump_load_plcrash_with_resolver turns the exception into an error.
	if (!*out)
		throw std::bad_alloc();
	return true;
}

void
FillFacts(const Report *report, bp_minidump *dump)
{
	const Plcrash__CrashReport__SystemInfo *sys = report->system_info;
	dump->cpu_arch = CpuArchOf(sys->architecture);
	bp_crashinfo &ci = dump->crash_info;
	// The cast keeps the low 32 bits of the time.
	ci.time_date_stamp = static_cast<uint32_t>(sys->timestamp);
	if (report->process_info && report->process_info->has_start_time)
		ci.process_create_time =
		    static_cast<uint32_t>(report->process_info->start_time);
	// A report counts as a crash unless it states that the user requested it; one without report
	// info is therefore a crash too.
	ci.crashed =
	    !report->report_info || !report->report_info->user_requested;
	Own(report->signal->name, &ci.crash_reason);
	ci.crash_address = report->signal->address;
	Own(report->application_info->identifier, &ci.application);
	bp_systeminfo &si = dump->system_info;
	// The system fields point to const text while Own writes through a char **, so the copies pass
	// through a local. It is reset before the second use because Own leaves it alone for a missing
	// text, and the version would otherwise repeat the system's name.
	char *text = nullptr;
	if (sys->has_operating_system)
		Own(OsName(sys->operating_system), &text);
	si.os = text;
	text = nullptr;
	Own(sys->os_version, &text);
	si.os_version = text;
	si.cpu_count = report->machine_info
	    ? static_cast<int>(report->machine_info->processor_count)
	    : 0;
}

// Stops at the first bad image. Modules added before it stay in the record, which the entry point
// then unloads.
bool
AddImages(const Report *report, dumpkit::CodeModulesPath *modules,
    bp_minidump_error_t *be)
{
	for (size_t i = 0; i < report->n_binary_images; ++i) {
		const Plcrash__CrashReport__BinaryImage *image =
		    report->binary_images[i];
		std::string id;
		// An image without a uuid is still added, with an empty identifier; a uuid of the wrong
		// length refuses the whole report.
		if (image->has_uuid) {
			if (image->uuid.len != kUuidSize)
				return Refuse(be,
				    "invalid binary image uuid data", EINVAL);
			id = ImageIdentifier(image->uuid);
		}
		if (!image->name)
			return Refuse(be, "invalid binary image name", EINVAL);
		std::string name = image->name;
		// Keeps the last path component: "/usr/lib/libz.dylib" becomes "libz.dylib". A name that
		// ends in a slash stays whole, since nothing would be left of it.
		const size_t slash = name.rfind('/');
		if (slash != std::string::npos && slash + 1 < name.size())
			name = name.substr(slash + 1);
		if (!modules->AddModule(
		        name, id, image->base_address, image->size))
			return Refuse(be, "could not add module to minidump");
	}
	return true;
}

bool
AddThreads(const Report *report, bp_minidump *dump, bp_minidump_error_t *be)
{
	for (size_t i = 0; i < report->n_threads; ++i) {
		const Plcrash__CrashReport__Thread *in = report->threads[i];
		// 2^61 - 1 is the largest count of eight-byte elements whose total size still fits in 64
		// bits.
		if (in->n_frames > (size_t(1) << 61) - 1)
			return Fail(be, "out of memory", ENOMEM);
		auto thread = std::make_unique<dumpkit::CrashThread>();
		// Frames carry no identifier: the symbolizer finds their module by address.
		for (size_t f = 0; f < in->n_frames; ++f)
			thread->AddStackFrame(in->frames[f]->pc, in->crashed);
		dump->threads.push_back(std::move(thread));
	}
	return true;
}

// Bytes of a report file, mapped privately and read-only.
struct Mapping {
	uint8_t *data = nullptr;
	size_t size = 0;
	// Unmaps unless data is null; LoadPlcrash clears data to hand the mapping to the record.
	~Mapping()
	{
		if (data)
			munmap(data, size);
	}
};

bool
MapFile(const char *path, Mapping *map, bp_minidump_error_t *be)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return Fail(be, "failed to open file");
	struct stat st;
	bool ok = false;
	if (fstat(fd, &st) != 0) {
		Fail(be, "failed to stat file");
	} else if (st.st_size < static_cast<off_t>(kMagicSize)) {
		Refuse(be, "mmap file too small");
	} else {
		void *p = mmap(nullptr, static_cast<size_t>(st.st_size),
		    PROT_READ, MAP_PRIVATE, fd, 0);
		if (p == MAP_FAILED) {
			Fail(be, "failed to mmap file");
		} else {
			map->data = static_cast<uint8_t *>(p);
			map->size = static_cast<size_t>(st.st_size);
			ok = true;
		}
	}
	// Reached on success and failure alike once the file is open. The mapping outlives the
	// descriptor.
	close(fd);
	return ok;
}

// The record and the mapping belong to the caller and come in by reference, so what was built
// before a failure or an exception can still be released there.
bool
LoadPlcrash(const char *dumpfile, const void *object, size_t objsize,
    unsigned num_path, const char **paths, std::unique_ptr<bp_minidump> &dump,
    Mapping &map, bp_minidump_error_t *be)
{
	if (dumpfile && object)
		return Fail(
		    be, "only one of dumpfile or object must be specified");
	if (!dumpfile && !object)
		return Fail(be, "neither dumpfile nor object specified");
	const uint8_t *bytes = static_cast<const uint8_t *>(object);
	size_t n = objsize;
	if (dumpfile) {
		if (!MapFile(dumpfile, &map, be))
			return false;
		bytes = map.data;
		n = map.size;
	} else if (n < kMagicSize) {
		// MapFile makes the same check for files; the magic comparison below reads 8 bytes without
		// looking at n.
		return Refuse(be, "mmap file too small");
	}
	if (memcmp(bytes, kMagic, kMagicSize) != 0)
		return Refuse(be, "invalid plcrash magic", EINVAL);
	// The message ends where the trailer starts: measured after the trailer is removed.
	const int64_t trailer = TrailerLength(bytes, n);
	if (trailer < 0)
		return Refuse(be, "could not unpack plcrash report");
	plcrash_unpack_allocator unpack;
	// The message lies between magic and trailer: 200 bytes with a trailer of 116 leave 76 to
	// decode.
	std::unique_ptr<Report, ReportFree> report(
	    plcrash__crash_report__unpack(&unpack.allocator,
	        n - kMagicSize - static_cast<size_t>(trailer),
	        bytes + kMagicSize));
	// A null result has two causes: memory ran out, reported with ENOMEM, or the message is
	// malformed, which refuses the report.
	if (!report)
		return unpack.exhausted
		    ? Fail(be, "could not unpack plcrash report", ENOMEM)
		    : Refuse(be, "could not unpack plcrash report");

	bp_minidump_initialize(dump, num_path, paths, BP_DUMP_PLCRASHREPORTER);
	// FillFacts replaces cpu_arch but not cpu_arch_register. Left at BP_CPU_COUNT, it makes the
	// frame iterator copy no registers for these reports.
	dump->cpu_arch = dump->cpu_arch_register = BP_CPU_COUNT;
	dump->modules =
	    std::make_unique<dumpkit::CodeModulesPath>(dump->symbol_paths);
	// These cover the whole report, magic and trailer included. Bytes given as an object are
	// referenced, not copied, so the caller must keep them while the record uses them.
	dump->mem = bytes;
	dump->len = n;
	dump->from_file = dumpfile != nullptr;
	if (dump->from_file)
		map.data = nullptr; // the record holds the mapping now

	FillFacts(report.get(), dump.get());
	if (!AddImages(report.get(), dump->modules.get(), be))
		return false;
	if (!AddThreads(report.get(), dump.get(), be))
		return false;

	std::unique_ptr<dumpkit::SourceLineResolverInterface> resolver(
	    static_cast<dumpkit::SourceLineResolverInterface *>(
	        bp_minidump_resolver_create()));
	if (!resolver) // without one every frame would go unnamed
		return Fail(be, "out of memory", ENOMEM);
	// Declared after the resolver, so it is destroyed before the object whose raw pointer it was
	// given.
	dumpkit::PathProcessor processor(
	    dump->symbol_paths, dump->symbol_supplier.get(), resolver.get());
	if (processor.Process(dump->modules, dump->threads,
	        &dump->process_state) != dumpkit::PROCESS_OK)
		return Fail(be, "lookup failed");

	const Plcrash__CrashReport__ReportInfo *info = report->report_info;
	if (info && info->has_uuid) {
		if (info->uuid.len != kUuidSize)
			return Refuse(be, "invalid uuid in plcrash dump");
		// The text form has 32 hex digits and 4 hyphens; the 37th byte is for the NUL.
		char text[37];
		qf_uuid_encode(info->uuid.data, text);
		text[36] = '\0';
		dump->uuid = text;
	}
	return true;
}

} // namespace

bool
bp_minidump_load_plcrash_with_resolver(const char *dumpfile, const void *object,
    size_t objsize, unsigned num_path, const char **paths, void *, unsigned,
    bp_minidump_t **dump, bp_minidump_error_t *be)
{
	bp_minidump_collectors_clear();
	std::unique_ptr<bp_minidump> record;
	Mapping map;
	bool ok = false;
	try {
		ok = LoadPlcrash(dumpfile, object, objsize, num_path, paths,
		    record, map, be);
	} catch (const std::exception &) {
		// Covers the std::bad_alloc thrown by Own as well as exceptions from the processor.
		ok = Fail(be, "exception during plcrashreport processing");
	}
	if (!ok) {
		// The record is still null when the failure came before bp_minidump_initialize; a mapped
		// file is then released by the destructor of map instead.
		if (record) {
			bp_minidump_unload(record.release());
			*dump = nullptr;
		}
		return false;
	}
	*dump = record.release();
	return true;
}
