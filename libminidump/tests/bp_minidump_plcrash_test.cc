// PLCrashReporter reports written by the test through our own schema: the
// header and key-value trailer, the error table, crash and system facts,
// binary images as modules, and symbolication of the threads' program
// counters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bp_minidump_internal.h"
#include "libminidump/bp_minidump.h"
#include "plcrash.pb-c.h"
#include "processor/symbols/stack_frame.h"
#include "processor/walk/call_stack.h"
#include "temp_dir.h"

namespace {

using dumpkit_test::TempDir;

// Written out in byte order as upper-case hex with one 0 appended, this gives kAppId. The symbol
// directory, the MODULE line and the module's debug identifier must all agree on that form.
const uint8_t kAppUuid[16] = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                              0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
const char *const kAppId = "0F1E2D3C4B5A69788796A5B4C3D2E1F00";

// Covers the addresses from base up to, but not including, base + size.
struct Image {
  uint64_t base, size;
  const char *name;
  std::vector<uint8_t> uuid;  // none when empty
};
struct Thread {
  bool crashed;
  // Innermost frame first, as absolute addresses.
  std::vector<uint64_t> pcs;
};

// A report described in plain values, packed with the generated code.
struct ReportSpec {
  // Held as an int so that tests can set -1 or bare enum numbers.
  int os = PLCRASH__CRASH_REPORT__SYSTEM_INFO__OPERATING_SYSTEM__MAC_OS_X;  // -1: absent
  int arch = PLCRASH__CRASH_REPORT__SYSTEM_INFO__ARCHITECTURE__X86_64;
  // Deliberately wider than 32 bits: the crash info keeps the low half, which is 5.
  int64_t timestamp = 0x100000005;
  // The ranges leave gaps of 0x1000 between them, so the default report has no overlap. Only the
  // first image gets a UUID, in the constructor.
  std::vector<Image> images = {{0x1000, 0x1000, "/Applications/App.app/App", {}},
                               {0x3000, 0x1000, "/usr/lib/libA.dylib", {}},
                               {0x5000, 0x1000, "/usr/lib/libB.dylib", {}}};
  // The crashed thread is the second one, so a loader that simply took the first would be caught.
  // Relative to the App image at 0x1000, its first two counters are 0x104 and 0x208, inside the
  // two functions of the symbol file; 0x5010 lies in libB.
  std::vector<Thread> threads = {{false, {0x1204}}, {true, {0x1104, 0x1208, 0x5010}}};
  bool with_signal = true;
  bool with_machine = true;
  bool with_report_info = false;
  bool user_requested = false;
  std::vector<uint8_t> report_uuid;
  uint64_t start_time = 0;  // absent when 0

  ReportSpec() { images[0].uuid.assign(kAppUuid, kAppUuid + 16); }

  // Connects local message structs by pointer and packs them before returning, so nothing needs to
  // be freed. Optional parts are left out by not linking them or by clearing their has_ flag.
  std::string Bytes() const {
    Plcrash__CrashReport report = PLCRASH__CRASH_REPORT__INIT;
    Plcrash__CrashReport__SystemInfo sys = PLCRASH__CRASH_REPORT__SYSTEM_INFO__INIT;
    sys.has_operating_system = os >= 0;
    if (os >= 0) sys.operating_system = static_cast<Plcrash__CrashReport__SystemInfo__OperatingSystem>(os);
    sys.os_version = const_cast<char *>("13.4");
    sys.architecture = static_cast<Plcrash__CrashReport__SystemInfo__Architecture>(arch);
    sys.timestamp = timestamp;
    report.system_info = &sys;
    Plcrash__CrashReport__ApplicationInfo app = PLCRASH__CRASH_REPORT__APPLICATION_INFO__INIT;
    app.identifier = const_cast<char *>("com.example.app");
    app.version = const_cast<char *>("1.0");
    report.application_info = &app;
    Plcrash__CrashReport__Signal signal = PLCRASH__CRASH_REPORT__SIGNAL__INIT;
    // The generated structs want non-const char pointers; packing only reads the texts, so the
    // casts do no harm.
    signal.name = const_cast<char *>("SIGSEGV");
    signal.code = const_cast<char *>("SEGV_MAPERR");
    signal.address = 0xbad;
    // Leaving this pointer null omits a submessage the schema requires, which a test uses to get
    // an undecodable report.
    if (with_signal) report.signal = &signal;
    Plcrash__CrashReport__Processor cpu = PLCRASH__CRASH_REPORT__PROCESSOR__INIT;
    Plcrash__CrashReport__MachineInfo machine = PLCRASH__CRASH_REPORT__MACHINE_INFO__INIT;
    machine.processor = &cpu;
    machine.processor_count = 6;
    if (with_machine) report.machine_info = &machine;
    Plcrash__CrashReport__ReportInfo info = PLCRASH__CRASH_REPORT__REPORT_INFO__INIT;
    info.user_requested = user_requested;
    info.has_uuid = !report_uuid.empty();
    // Length and data pointer into the spec's own vector; ignored while has_uuid is false.
    info.uuid = {report_uuid.size(), const_cast<uint8_t *>(report_uuid.data())};
    if (with_report_info) report.report_info = &info;
    Plcrash__CrashReport__ProcessInfo process = PLCRASH__CRASH_REPORT__PROCESS_INFO__INIT;
    process.has_start_time = start_time != 0;
    process.start_time = start_time;
    report.process_info = &process;

    // Created at full size so that the addresses collected in image_ptrs do not move.
    std::vector<Plcrash__CrashReport__BinaryImage> image_msgs(images.size());
    std::vector<Plcrash__CrashReport__BinaryImage *> image_ptrs;
    for (size_t i = 0; i < images.size(); ++i) {
      image_msgs[i] = PLCRASH__CRASH_REPORT__BINARY_IMAGE__INIT;
      image_msgs[i].base_address = images[i].base;
      image_msgs[i].size = images[i].size;
      image_msgs[i].name = const_cast<char *>(images[i].name);
      image_msgs[i].has_uuid = !images[i].uuid.empty();
      image_msgs[i].uuid = {images[i].uuid.size(), const_cast<uint8_t *>(images[i].uuid.data())};
      image_ptrs.push_back(&image_msgs[i]);
    }
    report.n_binary_images = image_ptrs.size();
    report.binary_images = image_ptrs.data();

    std::vector<Plcrash__CrashReport__Thread> thread_msgs(threads.size());
    std::vector<Plcrash__CrashReport__Thread *> thread_ptrs;
    // One inner vector per thread, all alive until packing, because each thread message only
    // points at its frames.
    std::vector<std::vector<Plcrash__CrashReport__Thread__StackFrame>> frame_msgs(threads.size());
    std::vector<std::vector<Plcrash__CrashReport__Thread__StackFrame *>> frame_ptrs(threads.size());
    for (size_t t = 0; t < threads.size(); ++t) {
      for (uint64_t pc : threads[t].pcs) {
        Plcrash__CrashReport__Thread__StackFrame f = PLCRASH__CRASH_REPORT__THREAD__STACK_FRAME__INIT;
        f.pc = pc;
        frame_msgs[t].push_back(f);
      }
      // A second pass is needed: push_back above may move the frames, so their addresses are final
      // only once the thread's list is complete.
      for (auto &f : frame_msgs[t]) frame_ptrs[t].push_back(&f);
      thread_msgs[t] = PLCRASH__CRASH_REPORT__THREAD__INIT;
      thread_msgs[t].thread_number = static_cast<uint32_t>(t);
      thread_msgs[t].crashed = threads[t].crashed;
      thread_msgs[t].n_frames = frame_ptrs[t].size();
      thread_msgs[t].frames = frame_ptrs[t].data();
      thread_ptrs.push_back(&thread_msgs[t]);
    }
    report.n_threads = thread_ptrs.size();
    report.threads = thread_ptrs.data();

    // Seven letters and a version byte of 1. The explicit length of 8 keeps the terminator out.
    std::string out("plcrash\x01", 8);
    // The buffer must have the packed size beforehand, since packing writes without a bound.
    std::string body(plcrash__crash_report__get_packed_size(&report), '\0');
    plcrash__crash_report__pack(&report, reinterpret_cast<uint8_t *>(body.data()));
    return out + body;
  }
};

// The object store's trailer: data, then flags, data size, footer size, "KVLS".
std::string Trailer(const std::string &data, uint32_t footer_size = 16) {
  // The default footer size of 16 is three 4-byte words plus the 4-byte magic.
  std::string t = data;
  // Each word is written low byte first, so a data size of 100 becomes 64 00 00 00 in hex.
  for (uint32_t v : {0u, static_cast<uint32_t>(data.size()), footer_size})
    for (int i = 0; i < 4; ++i) t.push_back(static_cast<char>(v >> (8 * i)));
  return t + "KVLS";
}

// Bundles a symbol directory, the report buffer and the loaded dump for one load attempt. Each
// attempt uses a fresh object, so a leftover dump or error cannot affect the next one.
struct PlcrashLoad {
  PlcrashLoad() {
    // Laid out as module, identifier, file, which is how the resolver looks symbols up. Function
    // addresses are relative to the image base: the crash function covers 0x100 to 0x11f and main
    // 0x200 to 0x21f.
    root.Write(std::string("App/") + kAppId + "/App.sym",
               std::string("MODULE mac x86_64 ") + kAppId + " App\nFILE 0 main.m\n"
               "FUNC 100 20 0 -[Crasher crash]\n100 20 14 0\n"
               "FUNC 200 20 0 main\n200 20 30 0\n");
  }
  bool Load(const std::string &bytes) {
    // Kept in a member because the loader is given only a pointer and a length; the bytes have to
    // last as long as the dump.
    data = bytes;
    const char *paths[] = {root.path().c_str()};
    return bp_minidump_load_plcrash_with_resolver(nullptr, data.data(), data.size(), 1, paths,
                                                  nullptr, 0, &dump, &be);
  }
  // Unloads while the buffer and the directory still exist, as members are destroyed after this
  // body. After a refused load `dump` is null, and unloading that must succeed too.
  ~PlcrashLoad() { EXPECT_TRUE(bp_minidump_unload(dump)); }
  TempDir root;
  std::string data;
  bp_minidump_t *dump = nullptr;
  bp_minidump_error_t be{};
};

// Function names of the crashed thread's frames, innermost first. A negative thread index means
// that no thread crashed and gives an empty list; a frame without symbols adds an empty name.
std::vector<std::string> CrashedFunctions(bp_minidump_t *dump) {
  std::vector<std::string> names;
  const auto &ps = dump->process_state;
  if (ps.requesting_thread() < 0) return names;
  for (const dumpkit::StackFrame *f : *ps.threads()->at(ps.requesting_thread())->frames())
    names.push_back(f->function_name);
  return names;
}

TEST(BpMinidumpPlcrash, SymbolicatesTheCrashedThreadAndFillsTheFacts) {
  ReportSpec spec;
  // As with the timestamp, only the low 32 bits come back: 0x200000007 is reported as 7.
  spec.start_time = 0x200000007;
  PlcrashLoad l;
  ASSERT_TRUE(l.Load(spec.Bytes())) << l.be.message;
  EXPECT_EQ(bp_minidump_type(l.dump), BP_DUMP_PLCRASHREPORTER);
  EXPECT_EQ(bp_minidump_cpu_arch(l.dump), BP_CPU_X86_64);
  // BP_CPU_COUNT stands for no architecture here: the report brings no register set to go by.
  EXPECT_EQ(l.dump->cpu_arch_register, BP_CPU_COUNT);
  EXPECT_EQ(CrashedFunctions(l.dump),
            (std::vector<std::string>{"-[Crasher crash]", "main", ""}));
  // The index into the thread list, which matches the thread flagged as crashed.
  EXPECT_EQ(l.dump->process_state.requesting_thread(), 1);
  // The identifier comes from report_info, which the default spec leaves out.
  EXPECT_TRUE(l.dump->uuid.empty());

  bp_crashinfo ci;
  ASSERT_TRUE(bp_minidump_crashinfo_get(l.dump, &ci));
  EXPECT_TRUE(ci.crashed);  // no report_info
  EXPECT_STREQ(ci.crash_reason, "SIGSEGV");
  EXPECT_EQ(ci.crash_address, 0xbadu);
  EXPECT_STREQ(ci.application, "com.example.app");
  EXPECT_EQ(ci.assertion, nullptr);
  EXPECT_EQ(ci.time_date_stamp, 5u);
  EXPECT_EQ(ci.process_create_time, 7u);
  // Releases what the getter filled in, so the strings must be checked before this.
  bp_minidump_crashinfo_deinit(&ci);

  bp_systeminfo si;
  ASSERT_TRUE(bp_minidump_systeminfo_get(l.dump, &si));
  EXPECT_STREQ(si.os, "MacOS");
  EXPECT_STREQ(si.os_version, "13.4");
  // Facts the report does not carry are null pointers, not empty texts, so callers have to test
  // for null.
  EXPECT_EQ(si.os_short, nullptr);
  EXPECT_EQ(si.cpu, nullptr);
  EXPECT_EQ(si.cpu_info, nullptr);
  EXPECT_EQ(si.cpu_count, 6);

  // Two images without UUIDs share the empty identifier: only the first is kept.
  bp_minidump_module_iterator it;
  bp_minidump_module_iterator_init(&it, l.dump);
  bp_minidump_module m;
  std::vector<std::string> files;
  while (bp_minidump_module_iterator_next(&it, &m) == BP_MINIDUMP_ITER_OK) {
    // The path is reduced to its last part: /Applications/App.app/App is listed as App.
    files.push_back(std::string(m.code_file) + "@" + m.debug_identifier);
    bp_minidump_module_deinit(&m);
  }
  EXPECT_EQ(files, (std::vector<std::string>{std::string("App@") + kAppId, "libA.dylib@"}));
  // libB is the image that was not kept, so the frame at 0x5010 finds no module. That is also why
  // its function name above is empty.
  EXPECT_EQ(l.dump->process_state.threads()->at(1)->frames()->at(2)->module, nullptr);
}

TEST(BpMinidumpPlcrash, TrailerIsRemovedBeforeTheMessageIsDecoded) {
  const std::string report = ReportSpec().Bytes();
  {
    PlcrashLoad l;
    ASSERT_TRUE(l.Load(report + Trailer(std::string(100, 'k')))) << l.be.message;
    EXPECT_EQ(CrashedFunctions(l.dump).size(), 3u);
    // The 100 data bytes and the 16-byte footer still count towards the dump's length; only
    // decoding leaves them out.
    EXPECT_EQ(l.dump->len, report.size() + 116);
  }
  struct Case {
    const char *name;
    std::string tail;
  } refused[] = {
      // Not a trailer (footer size 17): the bytes stay part of the message.
      {"wrong footer size", Trailer(std::string(100, '\xff'), 17)},
      // A data size larger than everything after the magic.
      {"oversized data", Trailer("").replace(4, 4, std::string("\xff\xff\xff\x7f", 4))},
  };
  // Both tails end in the right magic, so it is the size checks that keep them from being cut off.
  // The message then includes the extra bytes and cannot be unpacked.
  for (const Case &c : refused) {
    PlcrashLoad l;
    EXPECT_FALSE(l.Load(report + c.tail)) << c.name;
    EXPECT_STREQ(l.be.message, "could not unpack plcrash report") << c.name;
    EXPECT_EQ(l.dump, nullptr);
  }
}

TEST(BpMinidumpPlcrash, RefusesBadReportsWithTheirMessage) {
  // Each use starts from a report that would load and breaks one thing, so the message can be tied
  // to that change.
  auto with = [](auto edit) {
    ReportSpec spec;
    edit(spec);
    return spec.Bytes();
  };
  std::string bad_magic = ReportSpec().Bytes();
  // Byte 7 is the version behind the seven letters, raised from 1 to 2.
  bad_magic[7] = 2;
  // The cases follow the stages of loading: size, magic, unpacking, images, report identifier. The
  // six bytes of "plcras" are shorter than the 8-byte magic, a 15-byte UUID misses the required
  // 16, and an image at 0x1800 starts inside the first one, which ends at 0x2000.
  struct Case {
    const char *name;
    std::string bytes;
    const char *message;
    uint64_t code;
  } cases[] = {
      {"short", "plcras", "mmap file too small", 0},
      {"magic", bad_magic, "invalid plcrash magic", 22},
      {"no signal", with([](ReportSpec &s) { s.with_signal = false; }),
       "could not unpack plcrash report", 0},
      {"uuid length", with([](ReportSpec &s) { s.images[0].uuid.resize(15); }),
       "invalid binary image uuid data", 22},
      {"overlap", with([](ReportSpec &s) { s.images[1].base = 0x1800; }),
       "could not add module to minidump", 0},
      {"report uuid", with([](ReportSpec &s) {
         s.with_report_info = true;
         s.report_uuid = {1, 2, 3};
       }),
       "invalid uuid in plcrash dump", 0},
  };
  for (const Case &c : cases) {
    PlcrashLoad l;
    EXPECT_FALSE(l.Load(c.bytes)) << c.name;
    // The texts are compared in full, so rewording one in the loader means changing it here.
    EXPECT_STREQ(l.be.message, c.message) << c.name;
    EXPECT_EQ(l.be.error_code, c.code) << c.name;
    EXPECT_EQ(l.dump, nullptr) << c.name;
  }

  bp_minidump_t *dump = nullptr;
  bp_minidump_error_t be{};
  // The arguments are checked before anything is opened: "x" does not exist, yet the complaint is
  // about giving both sources.
  EXPECT_FALSE(bp_minidump_load_plcrash_with_resolver("x", "y", 1, 0, nullptr, nullptr, 0, &dump,
                                                      &be));
  EXPECT_STREQ(be.message, "only one of dumpfile or object must be specified");
  EXPECT_FALSE(bp_minidump_load_plcrash_with_resolver(nullptr, nullptr, 0, 0, nullptr, nullptr, 0,
                                                      &dump, &be));
  EXPECT_STREQ(be.message, "neither dumpfile nor object specified");
  EXPECT_FALSE(bp_minidump_load_plcrash_with_resolver("/nonexistent/report", nullptr, 0, 0,
                                                      nullptr, nullptr, 0, &dump, &be));
  EXPECT_STREQ(be.message, "failed to open file");
  // The same six bytes as in the first case, now read from a file, must give the same message.
  TempDir dir;
  dir.Write("short", "plcras");
  const std::string short_file = dir.File("short");
  EXPECT_FALSE(bp_minidump_load_plcrash_with_resolver(short_file.c_str(), nullptr, 0, 0, nullptr,
                                                      nullptr, 0, &dump, &be));
  EXPECT_STREQ(be.message, "mmap file too small");
}

TEST(BpMinidumpPlcrash, ReportsFromFilesKeepTheirMapping) {
  TempDir dir;
  // The trailer is included so that the length check below shows whether the mapping was shortened
  // to the message.
  const std::string report = ReportSpec().Bytes() + Trailer("kv");
  dir.Write("report.plcrash", report);
  const std::string path = dir.File("report.plcrash");
  bp_minidump_t *dump = nullptr;
  bp_minidump_error_t be{};
  ASSERT_TRUE(bp_minidump_load_plcrash_with_resolver(path.c_str(), nullptr, 0, 0, nullptr,
                                                     nullptr, 0, &dump, &be))
      << be.message;
  EXPECT_TRUE(dump->from_file);
  EXPECT_EQ(dump->len, report.size());
  // The mapping must still hold the file byte for byte, trailer included, after the report has
  // been decoded.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(dump->mem), dump->len), report);
  // Comes last because the check above reads the mapped memory.
  EXPECT_TRUE(bp_minidump_unload(dump));
}

TEST(BpMinidumpPlcrash, SystemAndReportVariants) {
  struct Case {
    const char *name;
    // A plain function pointer, which works because the lambdas below capture nothing.
    void (*edit)(ReportSpec &);
    const char *os;
    BP_CPU_ARCH arch;
    bool crashed;
    int cpu_count;
    const char *uuid;
  } cases[] = {
      {"defaults", [](ReportSpec &) {}, "MacOS", BP_CPU_X86_64, true, 6, ""},
      {"ios armv7", [](ReportSpec &s) { s.os = 1; s.arch = 5; }, "iOS", BP_CPU_ARM, true, 6, ""},
      {"unknown os", [](ReportSpec &s) { s.os = 3; s.arch = 3; }, "unkown", BP_CPU_COUNT, true, 6,
       ""},
      {"tvos x86", [](ReportSpec &s) { s.os = 4; s.arch = 0; }, "apple_tvos", BP_CPU_X86, true, 6,
       ""},
      {"no os, no machine", [](ReportSpec &s) { s.os = -1; s.with_machine = false; }, nullptr,
       BP_CPU_X86_64, true, 0, ""},
      {"user requested",
       [](ReportSpec &s) {
         s.with_report_info = true;
         s.user_requested = true;
         s.report_uuid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
       },
       "MacOS", BP_CPU_X86_64, false, 6, "00112233-4455-6677-8899-aabbccddeeff"},
  };
  for (const Case &c : cases) {
    ReportSpec spec;
    c.edit(spec);
    PlcrashLoad l;
    // Asserted, since the checks that follow would dereference a null dump.
    ASSERT_TRUE(l.Load(spec.Bytes())) << c.name << ": " << l.be.message;
    EXPECT_EQ(bp_minidump_cpu_arch(l.dump), c.arch) << c.name;
    EXPECT_EQ(l.dump->cpu_arch_register, BP_CPU_COUNT) << c.name;
    bp_systeminfo si;
    bp_minidump_systeminfo_get(l.dump, &si);
    // A report without an operating system gives a null pointer, which needs its own check.
    if (c.os) {
      EXPECT_STREQ(si.os, c.os) << c.name;
    } else {
      EXPECT_EQ(si.os, nullptr) << c.name;
    }
    // Without machine info the count falls back to 0.
    EXPECT_EQ(si.cpu_count, c.cpu_count) << c.name;
    bp_crashinfo ci;
    bp_minidump_crashinfo_get(l.dump, &ci);
    // A report counts as a crash unless its report_info says that the user requested it.
    EXPECT_EQ(ci.crashed, c.crashed) << c.name;
    bp_minidump_crashinfo_deinit(&ci);
    // Sixteen bytes become lower-case hex in groups of 8, 4, 4, 4 and 12 digits; without
    // report_info the text stays empty.
    EXPECT_EQ(l.dump->uuid, c.uuid) << c.name;
  }
}

}  // namespace
