// PLCrashReporter reports written by the test through our own schema: the
// header and key-value trailer, the error table, crash and system facts,
// binary images as modules, and symbolication of the threads' program
// counters.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bp_minidump_internal.h"
#include "dumpkit/processor/symbols/stack_frame.h"
#include "dumpkit/processor/walk/call_stack.h"
#include "libminidump/bp_minidump.h"
#include "plcrash_writer.h"
#include "temp_dir.h"

namespace {

using dumpkit_test::TempDir;
using namespace plcrash_test;

// One PLCrashReporter load against a symbol root that already holds symbols for the App image.
// Load may be called again after a refusal, which leaves dump null, but not after a success, since
// the earlier dump would be lost.
struct PlcrashLoad {
	PlcrashLoad()
	{
		// The directory name must equal the image's identifier for the lookup to find this file.
		// The functions sit at offsets 0x100 and 0x200 from the image's base.
		root.Write(std::string("App/") + kAppId + "/App.sym",
		    std::string("MODULE mac x86_64 ") + kAppId +
		        " App\nFILE 0 main.m\n"
		        "FUNC 100 20 0 -[Crasher crash]\n100 20 14 0\n"
		        "FUNC 200 20 0 main\n200 20 30 0\n");
	}
	bool
	Load(const std::string &bytes)
	{
		// The bytes are copied into the fixture because callers pass temporaries. The copy
		// outlives the dump, which the destructor unloads before any member goes away.
		data = bytes;
		const char *paths[] = {root.path().c_str()};
		return bp_minidump_load_plcrash_with_resolver(nullptr,
		    data.data(), data.size(), 1, paths, nullptr, 0, &dump, &be);
	}
	~PlcrashLoad() { EXPECT_TRUE(bp_minidump_unload(dump)); }
	TempDir root;
	std::string data;
	bp_minidump_t *dump = nullptr;
	bp_minidump_error_t be{};
};

// Lists the function names of the requesting thread in stack order, with an empty string for a
// frame that has no symbol. Without a requesting thread the list is empty.
std::vector<std::string>
CrashedFunctions(bp_minidump_t *dump)
{
	std::vector<std::string> names;
	const auto &ps = dump->process_state;
	// A negative index means that no thread was singled out, and it must not reach at().
	if (ps.requesting_thread() < 0)
		return names;
	for (const dumpkit::StackFrame *f :
	    *ps.threads()->at(ps.requesting_thread())->frames())
		names.push_back(f->function_name);
	return names;
}

TEST(BpMinidumpPlcrash, SymbolicatesTheCrashedThreadAndFillsTheFacts)
{
	ReportSpec spec;
	// This value does not fit in 32 bits: it is 2 * 2^32 + 7. The creation time read back below is
	// expected to be its low half, 7.
	spec.start_time = 0x200000007;
	PlcrashLoad l;
	ASSERT_TRUE(l.Load(spec.Bytes())) << l.be.message;
	EXPECT_EQ(bp_minidump_type(l.dump), BP_DUMP_PLCRASHREPORTER);
	EXPECT_EQ(bp_minidump_cpu_arch(l.dump), BP_CPU_X86_64);
	EXPECT_EQ(l.dump->cpu_arch_register, BP_CPU_COUNT);
	// The last name is empty because that frame's address lies in no image, as the check on its
	// module at the end of the test confirms.
	EXPECT_EQ(CrashedFunctions(l.dump),
	    (std::vector<std::string>{"-[Crasher crash]", "main", ""}));
	EXPECT_EQ(l.dump->process_state.requesting_thread(), 1);
	EXPECT_TRUE(l.dump->uuid.empty());

	bp_crashinfo ci;
	ASSERT_TRUE(bp_minidump_crashinfo_get(l.dump, &ci));
	EXPECT_TRUE(ci.crashed); // no report_info
	EXPECT_STREQ(ci.crash_reason, "SIGSEGV");
	EXPECT_EQ(ci.crash_address, 0xbadu);
	EXPECT_STREQ(ci.application, "com.example.app");
	EXPECT_EQ(ci.assertion, nullptr);
	EXPECT_EQ(ci.time_date_stamp, 5u);
	EXPECT_EQ(ci.process_create_time, 7u);
	bp_minidump_crashinfo_deinit(&ci);

	bp_systeminfo si;
	ASSERT_TRUE(bp_minidump_systeminfo_get(l.dump, &si));
	EXPECT_STREQ(si.os, "MacOS");
	EXPECT_STREQ(si.os_version, "13.4");
	EXPECT_EQ(si.os_short, nullptr);
	EXPECT_EQ(si.cpu, nullptr);
	EXPECT_EQ(si.cpu_info, nullptr);
	EXPECT_EQ(si.cpu_count, 6);

	// Two images without UUIDs share the empty identifier: only the first is kept.
	bp_minidump_module_iterator it;
	bp_minidump_module_iterator_init(&it, l.dump);
	bp_minidump_module m;
	std::vector<std::string> files;
	while (
	    bp_minidump_module_iterator_next(&it, &m) == BP_MINIDUMP_ITER_OK) {
		// The strings are copied out before the module that holds them is released.
		files.push_back(
		    std::string(m.code_file) + "@" + m.debug_identifier);
		bp_minidump_module_deinit(&m);
	}
	EXPECT_EQ(files,
	    (std::vector<std::string>{
	        std::string("App@") + kAppId, "libA.dylib@"}));
	EXPECT_EQ(
	    l.dump->process_state.threads()->at(1)->frames()->at(2)->module,
	    nullptr);
}

TEST(BpMinidumpPlcrash, TrailerIsRemovedBeforeTheMessageIsDecoded)
{
	const std::string report = ReportSpec().Bytes();
	{
		PlcrashLoad l;
		ASSERT_TRUE(l.Load(report + Trailer(std::string(100, 'k'))))
		    << l.be.message;
		EXPECT_EQ(CrashedFunctions(l.dump).size(), 3u);
		// The trailer adds 116 bytes, 100 of data and 16 of footer. The dump's length still counts
		// the whole input, although only the part before the trailer is decoded.
		EXPECT_EQ(l.dump->len, report.size() + 116);
	}
	// Both tails must reach the message decoder and make it fail. In the first, the run of 0xff
	// bytes can't be read as a field, since every byte says that another one follows. In the
	// second, bytes 4 to 7 of the footer are the data size, replaced by 0x7fffffff, far more than
	// the report holds.
	struct Case {
		const char *name;
		std::string tail;
	} refused[] = {
	    // Not a trailer (footer size 17): the bytes stay part of the message.
	    {"wrong footer size", Trailer(std::string(100, '\xff'), 17)},
	    // A data size larger than everything after the magic.
	    {"oversized data",
	        Trailer("").replace(4, 4, std::string("\xff\xff\xff\x7f", 4))},
	};
	for (const Case &c : refused) {
		PlcrashLoad l;
		EXPECT_FALSE(l.Load(report + c.tail)) << c.name;
		EXPECT_STREQ(l.be.message, "could not unpack plcrash report")
		    << c.name;
		EXPECT_EQ(l.dump, nullptr);
	}
}

TEST(BpMinidumpPlcrash, RefusesBadReportsWithTheirMessage)
{
	// Builds a good report, applies one change and packs it, so each case fails for that change
	// alone.
	auto with = [](auto edit) {
		ReportSpec spec;
		edit(spec);
		return spec.Bytes();
	};
	std::string bad_magic = ReportSpec().Bytes();
	// The last byte of the eight-byte header goes from 1 to 2, so the header check has to cover
	// that byte as well as the letters.
	bad_magic[7] = 2;
	// "plcras" is six bytes, shorter than the header itself. Dropping the signal makes the decoder
	// fail, since the message cannot do without it. An image UUID of 15 bytes and a report UUID of
	// 3 are both refused for their length, but with different messages and codes. The overlap case
	// moves the second image into the range of the first.
	struct Case {
		const char *name;
		std::string bytes;
		const char *message;
		uint64_t code;
		bool malformed;
	} cases[] = {
	    {"short", "plcras", "mmap file too small", 0, true},
	    {"magic", bad_magic, "invalid plcrash magic", 22, true},
	    {"no signal", with([](ReportSpec &s) { s.with_signal = false; }),
	        "could not unpack plcrash report", 0, true},
	    {"uuid length",
	        with([](ReportSpec &s) { s.images[0].uuid.resize(15); }),
	        "invalid binary image uuid data", 22, true},
	    {"overlap", with([](ReportSpec &s) { s.images[1].base = 0x1800; }),
	        "could not add module to minidump", 0, true},
	    {"report uuid", with([](ReportSpec &s) {
		     s.with_report_info = true;
		     s.report_uuid = {1, 2, 3};
	     }),
	        "invalid uuid in plcrash dump", 0, true},
	};
	for (const Case &c : cases) {
		PlcrashLoad l;
		EXPECT_FALSE(l.Load(c.bytes)) << c.name;
		EXPECT_STREQ(l.be.message, c.message) << c.name;
		EXPECT_EQ(l.be.error_code, c.code) << c.name;
		EXPECT_EQ(l.be.malformed, c.malformed) << c.name;
		// A refusal must not hand out a partly built dump, even when it comes as late as adding
		// modules.
		EXPECT_EQ(l.dump, nullptr) << c.name;
	}

	// The caller's arguments and a file that cannot be opened say
	// nothing of a report; a file too short to be one does.
	bp_minidump_t *dump = nullptr;
	bp_minidump_error_t be{};
	// A path and a buffer are given together. The path "x" is never reported as missing, so the
	// arguments are checked before any file is opened.
	EXPECT_FALSE(bp_minidump_load_plcrash_with_resolver(
	    "x", "y", 1, 0, nullptr, nullptr, 0, &dump, &be));
	EXPECT_STREQ(
	    be.message, "only one of dumpfile or object must be specified");
	EXPECT_FALSE(be.malformed);
	EXPECT_FALSE(bp_minidump_load_plcrash_with_resolver(
	    nullptr, nullptr, 0, 0, nullptr, nullptr, 0, &dump, &be));
	EXPECT_STREQ(be.message, "neither dumpfile nor object specified");
	EXPECT_FALSE(be.malformed);
	EXPECT_FALSE(
	    bp_minidump_load_plcrash_with_resolver("/nonexistent/report",
	        nullptr, 0, 0, nullptr, nullptr, 0, &dump, &be));
	EXPECT_STREQ(be.message, "failed to open file");
	EXPECT_FALSE(be.malformed);
	TempDir dir;
	// The same six bytes as the "short" case, now from a file, must give the same message and
	// count against the report.
	dir.Write("short", "plcras");
	const std::string short_file = dir.File("short");
	EXPECT_FALSE(bp_minidump_load_plcrash_with_resolver(short_file.c_str(),
	    nullptr, 0, 0, nullptr, nullptr, 0, &dump, &be));
	EXPECT_STREQ(be.message, "mmap file too small");
	EXPECT_TRUE(be.malformed);
}

// A symbol store that cannot be looked into fails the load, and not as the
// report's fault: the same report is symbolicated once the store answers.
TEST(BpMinidumpPlcrash, AnUnreadableSymbolStoreIsNoRefusal)
{
	PlcrashLoad l;
	const std::string id_dir = l.root.File(std::string("App/") + kAppId);
	const std::string kept = id_dir + ".kept";
	ASSERT_EQ(rename(id_dir.c_str(), kept.c_str()), 0);
	// The link's target is its own name, resolved in the same directory, so following it never
	// ends. The lookup then fails with an error instead of finding nothing, and finding nothing
	// would merely leave the frames without symbols.
	ASSERT_EQ(symlink(kAppId, id_dir.c_str()), 0); // a name that loops
	EXPECT_FALSE(l.Load(ReportSpec().Bytes()));
	EXPECT_STREQ(l.be.message, "lookup failed");
	EXPECT_FALSE(l.be.malformed);
	// With dump still null, the same fixture can be used for the second load.
	EXPECT_EQ(l.dump, nullptr);

	// The link has to go first, because a directory cannot be renamed over something that is not a
	// directory.
	ASSERT_EQ(unlink(id_dir.c_str()), 0);
	ASSERT_EQ(rename(kept.c_str(), id_dir.c_str()), 0);
	ASSERT_TRUE(l.Load(ReportSpec().Bytes())) << l.be.message;
	EXPECT_EQ(CrashedFunctions(l.dump).size(), 3u);
	EXPECT_EQ(CrashedFunctions(l.dump)[0], "-[Crasher crash]");
}

TEST(BpMinidumpPlcrash, ReportsFromFilesKeepTheirMapping)
{
	// The trailer is 18 bytes here, two of data and 16 of footer. Length and contents are compared
	// with the whole file, so the mapping must keep the trailer as well as the report.
	TempDir dir;
	const std::string report = ReportSpec().Bytes() + Trailer("kv");
	dir.Write("report.plcrash", report);
	const std::string path = dir.File("report.plcrash");
	bp_minidump_t *dump = nullptr;
	bp_minidump_error_t be{};
	ASSERT_TRUE(bp_minidump_load_plcrash_with_resolver(
	    path.c_str(), nullptr, 0, 0, nullptr, nullptr, 0, &dump, &be))
	    << be.message;
	EXPECT_TRUE(dump->from_file);
	EXPECT_EQ(dump->len, report.size());
	// The mapped bytes are read before the unload, after which mem must not be used.
	EXPECT_EQ(
	    std::string(reinterpret_cast<const char *>(dump->mem), dump->len),
	    report);
	EXPECT_TRUE(bp_minidump_unload(dump));
}

TEST(BpMinidumpPlcrash, SystemAndReportVariants)
{
	// Each row changes the default report and gives the facts expected from it. The edits capture
	// nothing, so they convert to plain function pointers. A value the loader does not map still
	// loads: operating system 3 gets a fixed fallback name and architecture 3 gives BP_CPU_COUNT.
	struct Case {
		const char *name;
		void (*edit)(ReportSpec &);
		const char *os;
		BP_CPU_ARCH arch;
		bool crashed;
		int cpu_count;
		const char *uuid;
	} cases[] = {
	    {"defaults", [](ReportSpec &) {}, "MacOS", BP_CPU_X86_64, true, 6,
	        ""},
	    {"ios armv7",
	        [](ReportSpec &s) {
		        s.os = 1;
		        s.arch = 5;
	        },
	        "iOS", BP_CPU_ARM, true, 6, ""},
	    {"unknown os",
	        [](ReportSpec &s) {
		        s.os = 3;
		        s.arch = 3;
	        },
	        "unkown", BP_CPU_COUNT, true, 6, ""},
	    {"tvos x86",
	        [](ReportSpec &s) {
		        s.os = 4;
		        s.arch = 0;
	        },
	        "apple_tvos", BP_CPU_X86, true, 6, ""},
	    {"no os, no machine",
	        [](ReportSpec &s) {
		        // Here -1 makes the writer leave the operating system out, so its name is null and
		        // not the fallback text. Without the machine part the processor count drops to 0,
		        // yet the architecture is still x86-64, so it does not depend on that part.
		        s.os = -1;
		        s.with_machine = false;
	        },
	        nullptr, BP_CPU_X86_64, true, 0, ""},
	    {"user requested",
	        [](ReportSpec &s) {
		        s.with_report_info = true;
		        // A report the user asked for is not a crash, so crashed must be false although
		        // the report still carries a signal.
		        s.user_requested = true;
		        // The sixteen bytes are printed in order as lower-case hexadecimal, in groups of
		        // 4, 2, 2, 2 and 6 bytes. Reports without this part leave the dump's UUID empty.
		        s.report_uuid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
		            0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd,
		            0xee, 0xff};
	        },
	        "MacOS", BP_CPU_X86_64, false, 6,
	        "00112233-4455-6677-8899-aabbccddeeff"},
	};
	for (const Case &c : cases) {
		// A fresh spec for each row keeps one row's edit out of the next.
		ReportSpec spec;
		c.edit(spec);
		PlcrashLoad l;
		ASSERT_TRUE(l.Load(spec.Bytes()))
		    << c.name << ": " << l.be.message;
		EXPECT_EQ(bp_minidump_cpu_arch(l.dump), c.arch) << c.name;
		EXPECT_EQ(l.dump->cpu_arch_register, BP_CPU_COUNT) << c.name;
		bp_systeminfo si;
		bp_minidump_systeminfo_get(l.dump, &si);
		if (c.os) {
			EXPECT_STREQ(si.os, c.os) << c.name;
		} else {
			EXPECT_EQ(si.os, nullptr) << c.name;
		}
		EXPECT_EQ(si.cpu_count, c.cpu_count) << c.name;
		bp_crashinfo ci;
		bp_minidump_crashinfo_get(l.dump, &ci);
		EXPECT_EQ(ci.crashed, c.crashed) << c.name;
		bp_minidump_crashinfo_deinit(&ci);
		EXPECT_EQ(l.dump->uuid, c.uuid) << c.name;
	}
}

} // namespace
