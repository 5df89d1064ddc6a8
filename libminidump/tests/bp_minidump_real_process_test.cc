// A real process through the dump model: a small C program, built here with
// the local gcc, records its registers, stack and main module at a known
// point inside a chain of calls; the test writes a minidump of it with the
// test-side builder, converts the program's own DWARF and call-frame
// information into a SYMB file, and expects the program's functions, files
// and lines back in order. Once with frame pointers, once with
// -O2 -fomit-frame-pointer, where only call-frame information can walk.
#include <gtest/gtest.h>

#if defined(__x86_64__) && defined(__linux__)

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/linux/dump_symbols.h"
#include "common/module.h"
#include "common/symb_writer.h"
#include "libminidump/bp_minidump.h"
#include "minidump_builder.h"
#include "temp_dir.h"

namespace {

using dumpkit_test::TempDir;

// Writes, at the marked call, the registers, the stack from rsp to the top
// of the stack and the main module (base, size, build id, path) to argv[1].
const char kProgram[] = R"(#define _GNU_SOURCE
#include <elf.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <ucontext.h>

static FILE *out;

static int module(struct dl_phdr_info *info, size_t size, void *data) {
  (void)size; (void)data;
  unsigned long end = 0;
  const unsigned char *id = 0;
  unsigned id_len = 0;
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
    if (ph->p_type == PT_LOAD && ph->p_vaddr + ph->p_memsz > end) end = ph->p_vaddr + ph->p_memsz;
    if (ph->p_type == PT_NOTE) {
      const unsigned char *p = (const unsigned char *)(info->dlpi_addr + ph->p_vaddr);
      const unsigned char *stop = p + ph->p_memsz;
      while (p + 12 <= stop) {
        const ElfW(Nhdr) *n = (const ElfW(Nhdr) *)p;
        const unsigned char *desc = p + 12 + ((n->n_namesz + 3) & ~3u);
        if (n->n_type == NT_GNU_BUILD_ID) { id = desc; id_len = n->n_descsz; }
        p = desc + ((n->n_descsz + 3) & ~3u);
      }
    }
  }
  fprintf(out, "module %lx %lx ", (unsigned long)info->dlpi_addr, end);
  for (unsigned i = 0; i < id_len; i++) fprintf(out, "%02x", id[i]);
  return 1;  /* the first entry is the program itself */
}

static unsigned long stack_top(unsigned long sp) {
  FILE *maps = fopen("/proc/self/maps", "r");
  char line[512];
  unsigned long lo, hi, top = 0;
  while (fgets(line, sizeof line, maps))
    if (sscanf(line, "%lx-%lx", &lo, &hi) == 2 && lo <= sp && sp < hi) top = hi;
  fclose(maps);
  return top;
}

__attribute__((noinline)) void crash_here(int depth) {
  ucontext_t uc;
  getcontext(&uc); /*CRASH*/
  greg_t *g = uc.uc_mcontext.gregs;
  unsigned long sp = (unsigned long)g[REG_RSP];
  unsigned long top = stack_top(sp);
  fprintf(out, "regs %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx\n",
          g[REG_RAX], g[REG_RCX], g[REG_RDX], g[REG_RBX], g[REG_RSP], g[REG_RBP], g[REG_RSI],
          g[REG_RDI], g[REG_R8], g[REG_R9], g[REG_R10], g[REG_R11], g[REG_R12], g[REG_R13],
          g[REG_R14], g[REG_R15], g[REG_RIP]);
  dl_iterate_phdr(module, 0);
  fprintf(out, "\nstack %lx %lx\n", sp, top - sp);
  fwrite((const void *)sp, 1, top - sp, out);
  fclose(out);
  exit(depth == 3 ? 0 : 1);
}

__attribute__((noinline)) void middle(int depth) {
  crash_here(depth + 1); /*MIDDLE*/
  __asm__ volatile("");
}

__attribute__((noinline)) void outer(int depth) {
  middle(depth + 1); /*OUTER*/
  __asm__ volatile("");
}

int main(int argc, char **argv) {
  if (argc < 2 || !(out = fopen(argv[1], "wb"))) return 2;
  outer(1); /*MAIN*/
  return 3;
}
)";

int LineOf(const char *marker) {
  const char *at = strstr(kProgram, marker);
  int line = 1;
  for (const char *p = kProgram; p < at; ++p) line += *p == '\n';
  return line;
}

// What the crasher wrote about itself. stack_start is the same value as regs[4], the captured rsp,
// so the stack bytes begin exactly where the innermost frame's stack pointer points.
struct Capture {
  std::vector<uint64_t> regs;  // rax rcx rdx rbx rsp rbp rsi rdi r8..r15 rip
  uint64_t base = 0, size = 0, stack_start = 0;
  std::vector<uint8_t> build_id;
  std::string stack;
};

// Reads the capture in the order the program wrote it: the regs line, the module line, the stack
// line, then raw stack bytes. The file is opened as binary because that tail is not text.
bool ReadCapture(const std::string &path, Capture *c) {
  std::ifstream in(path, std::ios::binary);
  std::string word, id_hex;
  in >> word;
  // An empty or unopened file leaves word empty and is refused here too.
  if (word != "regs") return false;
  // Sixteen general registers come first, then rip at index 16.
  for (int i = 0; i < 17; ++i) {
    uint64_t v;
    in >> std::hex >> v;
    c->regs.push_back(v);
  }
  in >> word >> std::hex >> c->base >> c->size >> id_hex;
  // Two hex digits make one byte, so "0aff" becomes 0x0a, 0xff.
  for (size_t i = 0; i + 1 < id_hex.size(); i += 2)
    c->build_id.push_back(static_cast<uint8_t>(std::stoul(id_hex.substr(i, 2), nullptr, 16)));
  uint64_t length = 0;
  in >> word >> std::hex >> c->stack_start >> length;
  // The extraction above stops in front of the line end. Without consuming that one character the
  // stack would start a byte late and its saved addresses would be misread.
  in.get();  // the newline
  c->stack.resize(length);
  in.read(c->stack.data(), static_cast<std::streamsize>(length));
  // A truncated stack shows up as a count below the announced length.
  return in.gcount() == static_cast<std::streamsize>(length) && !c->build_id.empty();
}

// The SYMB form of a module read from the program's own debug information.
std::string ToSymb(const dumpkit::Module &m) {
  dumpkit::SymbSource s;
  s.os = m.os();
  s.arch = m.architecture();
  s.debug_id = m.identifier();
  s.debug_file = m.name();
  std::vector<const dumpkit::Module::File *> files;
  m.GetFiles(&files);
  std::map<const dumpkit::Module::File *, int32_t> ids;
  for (const auto *f : files) {
    // The number is the list size before the push, so files get 0, 1, 2 and so on. Line records
    // below use this map to turn their File pointer into that number.
    ids[f] = static_cast<int32_t>(s.files.size());
    s.files.push_back({ids[f], f->name});
  }
  std::vector<const dumpkit::Module::Function *> functions;
  m.GetFunctions(&functions);
  for (const auto *f : functions) {
    // The size is that of the function's first range, or 0 when it has none.
    dumpkit::SymbSource::Function out{f->name, f->address,
                                      f->ranges.empty() ? 0 : f->ranges[0].size, 0, {}, {}};
    for (const auto &l : f->lines)
      out.lines.push_back({l.address, l.size, ids[l.file], l.number});
    s.functions.push_back(out);
  }
  std::vector<const dumpkit::Module::Extern *> externs;
  m.GetExterns(&externs);
  for (const auto *e : externs) s.publics.push_back({e->name, e->address, 0});
  // Joins a rule map into one line of "name: rule" pairs. A space goes in front of the second and
  // later pairs, so .cfa with "$rsp 8 +" and .ra with ".cfa 8 - ^" give ".cfa: $rsp 8 + .ra: .cfa
  // 8 - ^".
  auto rules = [](const dumpkit::Module::RuleMap &map) {
    std::string text;
    for (const auto &[name, rule] : map) text += (text.empty() ? "" : " ") + name + ": " + rule;
    return text;
  };
  for (const auto *e : m.stack_frame_entries()) {
    // The initial record covers the entry's whole address range. A delta has no size, just the
    // address from which its changed rules apply.
    s.cfi_initial.push_back({e->address, e->size, rules(e->initial_rules)});
    for (const auto &[address, change] : e->rule_changes)
      s.cfi_delta.push_back({address, rules(change)});
  }
  std::string out;
  // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and cannot
  // stand in a function that returns a string.
  EXPECT_TRUE(dumpkit::SymbWrite(s, 3, &out));
  return out;
}

// Holds its own string copies, so the frames can still be compared after the iterator's frame is
// deinitialised and the model unloaded.
struct Frame {
  std::string function, file;
  int line;
  bp_frame_trust trust;
};

// Runs the whole path for one set of gcc flags: build, run, capture, symbol conversion, dump, load
// and walk. The ASSERT lines stop at the first stage that fails, since later stages need its
// output.
void RunCase(const char *flags) {
  TempDir dir;
  const std::string source = dir.File("crasher.c"), program = dir.File("crasher");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // source before gcc reads it.
  std::ofstream(source) << kProgram;
  // DWARF 4: the functions of DWARF 5 units are not read yet.
  const std::string build = std::string("gcc -g -gdwarf-4 ") + flags + " -Wl,--build-id -o " + program +
                            " " + source + " 2>&1";
  ASSERT_EQ(std::system(build.c_str()), 0) << build;
  const std::string capture_file = dir.File("capture");
  const int status = std::system((program + " " + capture_file).c_str());
  // Exit status 0 also proves the call depth: main passes 1, outer passes 2, middle passes 3, and
  // crash_here exits with 0 for 3.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Capture c;
  ASSERT_TRUE(ReadCapture(capture_file, &c));

  dumpkit::Module *module = nullptr;
  ASSERT_TRUE(dumpkit::ReadSymbolData(program, {}, dumpkit::DumpOptions(dumpkit::ALL_SYMBOL_DATA,
                                                                        true, false),
                                      &module));
  // Takes ownership at once, so a failing ASSERT further down still frees the module; the raw
  // pointer stays in use for reading.
  std::unique_ptr<dumpkit::Module> owned(module);
  // The directory carries the identifier computed from the program file, while the dump carries
  // the build id the running program reported. The two must agree for the symbols to be found,
  // which the no_symbol check below confirms.
  dir.Write("symbols/crasher/" + module->identifier() + "/crasher.symb", ToSymb(*module));

  // Placing the bytes at their original address keeps the saved stack pointers and the captured
  // rsp valid inside the dump.
  synth::Stack stack(synth::kLittle, c.stack_start);
  stack.Bytes(c.stack);
  synth::AMD64Ctx ctx;
  // Relies on the capture's register order being the index order of ctx.regs; rip has its own
  // field.
  for (int i = 0; i < 16; ++i) ctx.regs[i] = c.regs[i];
  ctx.rip = c.regs[16];
  synth::Dump dump;
  // The thread and the exception must share the id 4242, which ties the fault to this thread. The
  // program never really faults: signal 11, SIGSEGV on Linux, is supplied here with the captured
  // rip as its address.
  dump.SystemInfo(9, 0x8201)
      .Module({.base = c.base, .size = static_cast<uint32_t>(c.size), .name = program,
               .cv = synth::ElfCV{c.build_id}})
      .Thread(4242, ctx, &stack)
      .Exception(4242, 11, 0, c.regs[16]);
  const std::string bytes = dump.Bytes();

  const std::string root = dir.File("symbols");
  const char *paths[] = {root.c_str()};
  bp_minidump_t *model = nullptr;
  bp_minidump_error_t be{};
  ASSERT_TRUE(bp_minidump_load(nullptr, bytes.data(), bytes.size(), paths, 1, &model,
                               BP_LOAD_FROM_MEMORY, &be))
      << be.message;

  bp_crashinfo ci;
  ASSERT_TRUE(bp_minidump_crashinfo_get(model, &ci));
  EXPECT_TRUE(ci.crashed);
  // rfind with position 0 is a prefix test, so further text after the signal name is accepted.
  EXPECT_EQ(std::string(ci.crash_reason).rfind("SIGSEGV", 0), 0u) << ci.crash_reason;
  EXPECT_STREQ(ci.application, "crasher");
  bp_minidump_crashinfo_deinit(&ci);

  bp_minidump_module_iterator mi;
  bp_minidump_module_iterator_init(&mi, model);
  bp_minidump_module m;
  ASSERT_EQ(bp_minidump_module_iterator_next(&mi, &m), BP_MINIDUMP_ITER_OK);
  EXPECT_EQ(m.code_file, program);
  EXPECT_EQ(m.debug_identifier, module->identifier());
  EXPECT_FALSE(m.no_symbol);
  bp_minidump_module_deinit(&m);

  bp_minidump_thread_iterator ti;
  bp_minidump_thread_iterator_init(&ti, model);
  bp_minidump_thread_t thread{};
  // The dump holds a single thread, so the first one returned must be the faulting one.
  ASSERT_EQ(bp_minidump_thread_iterator_next(&ti, &thread), BP_MINIDUMP_ITER_OK);
  EXPECT_TRUE(thread.fault);
  std::vector<Frame> frames;
  bp_minidump_frame_iterator fi;
  bp_minidump_frame_iterator_init(&fi, thread.callstack, model);
  bp_minidump_frame fr;
  // Anything but OK ends the loop, an error as well as the normal end; a walk cut short is caught
  // by the frame count below.
  while (bp_minidump_frame_iterator_next(&fi, &fr) == BP_MINIDUMP_ITER_OK) {
    // Frames without symbols may have null names, and a std::string must not be built from null.
    frames.push_back({fr.function_name ? fr.function_name : "",
                      fr.source_file_name ? fr.source_file_name : "", fr.source_line, fr.trust});
    bp_minidump_frame_deinit(&fr);
  }
  EXPECT_TRUE(bp_minidump_unload(model));

  // Innermost frame first. The first comes straight from the captured registers, its callers from
  // unwinding.
  const Frame want[] = {{"crash_here", source, LineOf("/*CRASH*/"), BP_FRAME_TRUST_CONTEXT},
                        {"middle", source, LineOf("/*MIDDLE*/"), BP_FRAME_TRUST_CFI},
                        {"outer", source, LineOf("/*OUTER*/"), BP_FRAME_TRUST_CFI},
                        {"main", source, LineOf("/*MAIN*/"), BP_FRAME_TRUST_CFI}};
  // Start-up frames of the C library may follow main, so more than four is fine; fewer would make
  // the indexing below run past the end.
  ASSERT_GE(frames.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].function, want[i].function);
    EXPECT_EQ(frames[i].file, want[i].file);
    // Call-frame information walks both builds; nothing is found by scanning.
    EXPECT_EQ(frames[i].trust, want[i].trust);
    // The innermost instruction is getcontext's return address, whose line
    // the compiler chooses (at -O2 code inlined there); callers' lines are
    // those of their calls.
    if (i == 0)
      EXPECT_GT(frames[i].line, 0);
    else
      EXPECT_EQ(frames[i].line, want[i].line);
  }
}

TEST(RealProcess, FramePointerBuild) { RunCase("-O0 -fno-omit-frame-pointer"); }

// The empty asm statements after the calls in middle and outer keep -O2 from turning those calls
// into tail jumps, which would drop both frames from the stack; noinline keeps the functions
// separate.
TEST(RealProcess, OptimisedBuildWalksByCallFrameInformation) {
  RunCase("-O2 -fomit-frame-pointer");
}

}  // namespace

#endif  // x86-64 Linux
