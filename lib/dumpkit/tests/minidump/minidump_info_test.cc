/*
 * Builds small dumps in memory, reads them back and checks the streams that describe the system,
 * the exception, an assertion, the process and the dump's own threads. Each test fills a builder,
 * loads its bytes, calls Read() and only then asks for a stream, because a stream's own faults
 * show up when it is requested. Accepted streams are compared field by field, while refused or
 * partial ones are checked through captured log messages.
 */
#include "processor/minidump/minidump_info.h"

#include <gtest/gtest.h>

#include "dump_fixture.h"
#include "dumpkit/processor/minidump/dump_context.h"
#include "log_capture.h"
#include "minidump_builder.h"

namespace dumpkit {
namespace {

using dumpkit_test::LoadedDump;
using dumpkit_test::LogCapture;

// Supplies endian(), so that tests built on it run once for each byte order and must give the same
// values in both.
class InfoOrders : public dumpkit_test::BothOrders {};
BOTH_BYTE_ORDERS(InfoOrders);

TEST_P(InfoOrders, SystemInfo)
{
	synth::SysInfoOpts opts;
	opts.level = 6, opts.revision = 0x9e0a, opts.processors = 8;
	opts.major = 10, opts.minor = 0, opts.build = 19041;
	opts.csd = u"Service Pack 1";
	// "GenuineIntel" as the vendor words, each least significant byte first.
	opts.cpu32 = std::array<uint32_t, 6>{
	    0x756e6547, 0x49656e69, 0x6c65746e, 0x906ea, 0xbfebfbff, 0};
	synth::Dump builder(endian());
	builder.SystemInfo(0, 2, opts);
	LoadedDump loaded(builder.Bytes());
	ASSERT_TRUE(loaded.dump.Read());
	MinidumpSystemInfo *info = loaded.dump.GetSystemInfo();
	ASSERT_TRUE(info);
	const MDRawSystemInfo *raw = info->system_info();
	EXPECT_EQ(raw->processor_level, 6);
	EXPECT_EQ(raw->processor_revision, 0x9e0a);
	EXPECT_EQ(raw->number_of_processors, 8);
	EXPECT_EQ(raw->major_version, 10u);
	EXPECT_EQ(raw->build_number, 19041u);
	EXPECT_EQ(raw->cpu.x86_cpu_info.version_information, 0x906eau);
	EXPECT_EQ(info->GetOS(), "windows");
	ASSERT_TRUE(info->GetCSDVersion());
	EXPECT_EQ(*info->GetCSDVersion(), "Service Pack 1");
	ASSERT_TRUE(info->GetCPUVendor());
	EXPECT_EQ(*info->GetCPUVendor(), "GenuineIntel");
}

// The CPU part of the record is a union, so its byte swapping must follow the architecture:
// separate 32-bit words for ARM, two 64-bit values for ARM64. Swapping a 64-bit value as two
// 32-bit words would exchange its halves and turn 0x0102030405060708 into 0x0506070801020304.
TEST_P(InfoOrders, ArmCpuWordsKeepTheirPlaces)
{
	synth::SysInfoOpts opts;
	opts.cpu32 =
	    std::array<uint32_t, 6>{0x410fc090, 0x0001b0d7, 0, 0, 0, 0};
	synth::Dump builder(endian());
	builder.SystemInfo(5, 0x8203, opts);
	LoadedDump loaded(builder.Bytes());
	ASSERT_TRUE(loaded.dump.Read());
	const MDRawSystemInfo *raw = loaded.dump.GetSystemInfo()->system_info();
	EXPECT_EQ(raw->cpu.arm_cpu_info.cpuid, 0x410fc090u);
	EXPECT_EQ(raw->cpu.arm_cpu_info.elf_hwcaps, 0x0001b0d7u);
	// The vendor string is built from x86 words, so an ARM dump has none and yields null.
	EXPECT_EQ(loaded.dump.GetSystemInfo()->GetCPUVendor(), nullptr);

	synth::SysInfoOpts other;
	other.cpu64 = std::array<uint64_t, 2>{
	    0x0102030405060708ull, 0x1112131415161718ull};
	synth::Dump arm64(endian());
	arm64.SystemInfo(12, 0x8201, other);
	LoadedDump arm64_loaded(arm64.Bytes());
	ASSERT_TRUE(arm64_loaded.dump.Read());
	const MDRawSystemInfo *raw64 =
	    arm64_loaded.dump.GetSystemInfo()->system_info();
	EXPECT_EQ(raw64->cpu.other_cpu_info.processor_features[0],
	    0x0102030405060708ull);
	EXPECT_EQ(raw64->cpu.other_cpu_info.processor_features[1],
	    0x1112131415161718ull);
}

TEST(SystemInfo, Refusals)
{
	synth::Section sixty;
	sixty.Fill(60);
	LogCapture log;
	LoadedDump loaded(synth::Dump().Stream(7, sixty).Bytes());
	// Read() succeeds although the system stream is 60 bytes long; the size is only refused when
	// the stream is asked for.
	ASSERT_TRUE(loaded.dump.Read());
	EXPECT_EQ(loaded.dump.GetSystemInfo(), nullptr);
	EXPECT_TRUE(log.ErrorHas("MinidumpSystemInfo size mismatch, 60 != 56"));

	LoadedDump unknown(synth::Dump().SystemInfo(0, 0).Bytes());
	ASSERT_TRUE(unknown.dump.Read());
	// An unknown platform does not invalidate the stream: the object is still returned, and only
	// the name comes back empty, with an error logged.
	EXPECT_EQ(unknown.dump.GetSystemInfo()->GetOS(), "");
	EXPECT_TRUE(
	    log.ErrorHas("MinidumpSystemInfo unknown OS for platform 0x0"));
	EXPECT_EQ(unknown.dump.GetSystemInfo()->GetCSDVersion(), nullptr);
	EXPECT_TRUE(
	    log.ErrorHas("MinidumpSystemInfo could not read CSD version"));
}

TEST_P(InfoOrders, ExceptionWithContext)
{
	synth::AMD64Ctx context;
	context.rip = 0xdeadbeef;
	synth::Dump builder(endian());
	// The second parameter needs more than 32 bits, so a reader that cut it to 32 would return
	// 0xface0000. The parameter count of 2 checked below follows from the two values given here.
	builder.SystemInfo(9, 0x8201).Exception(42, 0xc0000005, 1, 0x1234,
	    {1, 0xfeedface0000ull}, synth::Context(context));
	LoadedDump loaded(builder.Bytes());
	ASSERT_TRUE(loaded.dump.Read());
	MinidumpException *exception = loaded.dump.GetException();
	ASSERT_TRUE(exception);
	uint32_t tid;
	// tid has no initial value, so the test must stop here if the call fails.
	ASSERT_TRUE(exception->GetThreadID(&tid));
	EXPECT_EQ(tid, 42u);
	const MDRawExceptionStream *raw = exception->exception();
	EXPECT_EQ(raw->exception_record.exception_code, 0xc0000005u);
	EXPECT_EQ(raw->exception_record.exception_flags, 1u);
	EXPECT_EQ(raw->exception_record.exception_address, 0x1234u);
	EXPECT_EQ(raw->exception_record.number_parameters, 2u);
	EXPECT_EQ(
	    raw->exception_record.exception_information[1], 0xfeedface0000ull);
	MinidumpContext *ctx = exception->GetContext();
	ASSERT_TRUE(ctx);
	EXPECT_EQ(ctx->GetContextAMD64()->rip, 0xdeadbeefu);
}

// A context that cannot be read does not spoil the exception around it: the thread and the
// exception record stay usable, valid() remains true, and the message is logged as information and
// not as an error.
TEST(Exception, UnreadableContextIsInformational)
{
	synth::X86Ctx context;
	synth::Dump builder;
	// The size override of 720 is what makes the context unreadable; the context itself is an
	// ordinary x86 one.
	builder.Exception(
	    1, 2, 3, 4, {}, synth::Context(context), {.size_override = 720});
	LoadedDump loaded(builder.Bytes());
	ASSERT_TRUE(loaded.dump.Read());
	LogCapture log;
	MinidumpException *exception = loaded.dump.GetException();
	ASSERT_TRUE(exception);
	EXPECT_EQ(exception->GetContext(), nullptr);
	EXPECT_TRUE(log.InfoHas("MinidumpException cannot read context"));
	EXPECT_TRUE(exception->valid());
}

TEST_P(InfoOrders, Assertion)
{
	synth::Dump builder(endian());
	// The euro sign is one UTF-16 unit here and becomes the three UTF-8 bytes e2 82 ac in the
	// expression, so the conversion must allow for text that grows.
	builder.Assertion(u"x != \u20ac", u"f", u"a.c", 10, 2);
	LoadedDump loaded(builder.Bytes());
	ASSERT_TRUE(loaded.dump.Read());
	MinidumpAssertion *assertion = loaded.dump.GetAssertion();
	ASSERT_TRUE(assertion);
	EXPECT_EQ(assertion->expression(), "x != \xe2\x82\xac");
	EXPECT_EQ(assertion->function(), "f");
	EXPECT_EQ(assertion->file(), "a.c");
	EXPECT_EQ(assertion->assertion()->line, 10u);
	EXPECT_EQ(assertion->assertion()->type, 2u);
}

TEST_P(InfoOrders, MiscInfoVersions)
{
	struct Case {
		const char *name;
		synth::MiscInfoSpec spec;
		bool ok;
		const char *message;
	};
	// The stream's size decides which fields exist, and only the listed sizes are accepted, with
	// one exception: a stream larger than the largest, 1364, is read as far as it is known. A size
	// between two versions, such as 100, is refused, and so is one that disagrees with the
	// stream's own size_of_info.
	const Case cases[] = {
	    {"v1",
	        {.stream_size = 24,
	            .flags1 = 2,
	            .process_id = 77,
	            .process_create_time = 1600000000},
	        true, ""},
	    {"v2",
	        {.stream_size = 44,
	            .flags1 = 2,
	            .process_id = 77,
	            .process_create_time = 1600000000},
	        true, ""},
	    {"v3",
	        {.stream_size = 232,
	            .flags1 = 2,
	            .process_id = 77,
	            .process_create_time = 1600000000,
	            .standard_name = u"Standard",
	            .daylight_name = u"Daylight"},
	        true, ""},
	    {"v5",
	        {.stream_size = 1364,
	            .flags1 = 2,
	            .process_id = 77,
	            .process_create_time = 1600000000,
	            .standard_name = u"Standard",
	            .build_string = u"build",
	            .dbg_bld_str = u"dbg"},
	        true, ""},
	    {"oversized",
	        {.stream_size = 1400,
	            .flags1 = 2,
	            .process_id = 77,
	            .process_create_time = 1600000000},
	        true, ""},
	    {"size_of_info differs", {.stream_size = 232, .size_of_info = 44},
	        false, "MinidumpMiscInfo size mismatch, 232 != 44"},
	    {"unknown size", {.stream_size = 100}, false,
	        "MinidumpMiscInfo size mismatch, 100 != 24, 44, 232, 832, "
	        "1364)"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		synth::Dump builder(endian());
		builder.MiscInfo(c.spec);
		LoadedDump loaded(builder.Bytes());
		ASSERT_TRUE(loaded.dump.Read());
		// A new capture for each case, started after Read(), keeps messages from earlier cases out
		// of the checks.
		LogCapture log;
		MinidumpMiscInfo *misc = loaded.dump.GetMiscInfo();
		ASSERT_EQ(misc != nullptr, c.ok) << log.error();
		if (!misc) {
			EXPECT_TRUE(log.ErrorHas(c.message)) << log.error();
			continue;
		}
		EXPECT_EQ(misc->misc_info()->process_id, 77u);
		EXPECT_EQ(misc->misc_info()->process_create_time, 1600000000u);
		// The time zone name exists from size 232 upwards, so the two smaller versions must give
		// an empty string. Copying UTF-16 units into chars works because the names are plain
		// ASCII.
		EXPECT_EQ(misc->standard_name(),
		    c.spec.stream_size >= 232 && c.spec.stream_size <= 1364
		        ? std::string(c.spec.standard_name.begin(),
		              c.spec.standard_name.end())
		        : "");
		if (c.spec.stream_size == 1364) {
			EXPECT_EQ(misc->build_string(), "build");
			EXPECT_EQ(misc->dbg_bld_str(), "dbg");
		}
		if (c.spec.stream_size == 1400) {
			EXPECT_TRUE(log.InfoHas(
			    "MinidumpMiscInfo size larger than expected 1400, "
			    "skipping over the unknown part"));
			// The reader must end at the stream's full 1400 bytes, not at the 1364 it understands,
			// so the 36 unknown bytes are stepped over.
			EXPECT_EQ(loaded.dump.Tell(),
			    builder.layout().streams[0].rva + 1400);
		}
	}
}

TEST_P(InfoOrders, DumpkitInfo)
{
	synth::Dump builder(endian());
	// The first argument marks which thread ids are valid. With 0x2 only the requesting thread, 6,
	// counts; the dump thread's 5 is stored but must not be reported.
	builder.Dumpkit(0x2, 5, 6);
	LoadedDump loaded(builder.Bytes());
	ASSERT_TRUE(loaded.dump.Read());
	MinidumpDumpkitInfo *info = loaded.dump.GetDumpkitInfo();
	ASSERT_TRUE(info);
	uint32_t tid = 9;
	EXPECT_TRUE(info->GetRequestingThreadID(&tid));
	EXPECT_EQ(tid, 6u);
	LogCapture log;
	EXPECT_FALSE(info->GetDumpThreadID(&tid));
	// A failed call still writes to its argument: tid held 6 from the call before and is now 0, so
	// callers must go by the return value.
	EXPECT_EQ(tid, 0u);
	EXPECT_TRUE(log.InfoHas("MinidumpDumpkitInfo has no dump thread"));
}

} // namespace
} // namespace dumpkit
