// The small C program of the native tests and of scripts/demo-crash: it
// records its registers, stack and loaded modules at a known point inside a
// chain of calls (main → outer → middle → crash_here), as a crash reporter
// would at a fault there; that capture is read back and written as a
// minidump with the test-side builder. Uses no test framework, so the
// walkthrough's demo program shares it.
#pragma once

#if defined(__x86_64__) && defined(__linux__)

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "minidump_builder.h"

namespace real_process {

// C helpers of the programs that capture themselves: write_capture() writes
// the registers, one line per loaded module with a build id (base, size,
// build id, path; the program first, as "-", by module(), a dl_iterate_phdr
// callback) and the stack from the stack pointer to the end of its mapping
// (stack_top()).
inline const char kCaptureHelpers[] = R"(#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <elf.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <ucontext.h>

static int module(struct dl_phdr_info *info, size_t size, void *data) {
  FILE *out = (FILE *)data;
  unsigned long end = 0;
  const unsigned char *id = 0;
  unsigned id_len = 0;
  (void)size;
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
  if (id_len == 0) return 0;
  fprintf(out, "module %lx %lx ", (unsigned long)info->dlpi_addr, end);
  for (unsigned i = 0; i < id_len; i++) fprintf(out, "%02x", id[i]);
  /* the program itself comes first, without a name */
  fprintf(out, " %s\n", info->dlpi_name[0] ? info->dlpi_name : "-");
  return 0;
}

/* The end of the mapping holding sp, and in *start sp; when none holds it
   (a stack overflow leaves it just below the lowest mapped stack byte), the
   mapping starting within 64 KiB above it, and in *start its start. */
static unsigned long stack_top(unsigned long sp, unsigned long *start) {
  FILE *maps = fopen("/proc/self/maps", "r");
  char line[512];
  unsigned long lo, hi, top = 0, above = 0, above_top = 0;
  while (fgets(line, sizeof line, maps))
    if (sscanf(line, "%lx-%lx", &lo, &hi) == 2) {
      if (lo <= sp && sp < hi) top = hi;
      if (lo > sp && lo - sp < 65536 && (above == 0 || lo < above)) { above = lo; above_top = hi; }
    }
  fclose(maps);
  *start = sp;
  if (top == 0 && above != 0) { *start = above; top = above_top; }
  return top;
}

/* The address a fault touched (a crash handler sets it from its siginfo);
   written as the "fault" line when set. */
static unsigned long capture_fault;

/* A file of the process's own under /proc/self, as a line of its word and
   length followed by its bytes: "maps", its mappings with their
   permissions, and "auxv", its auxiliary vector, as a Linux crash reporter
   records them. */
static void write_file(FILE *out, const char *word, const char *path) {
  static char text[1 << 16];
  size_t n = 0, got;
  FILE *in = fopen(path, "r");
  if (in == 0) return;
  while (n < sizeof text && (got = fread(text + n, 1, sizeof text - n, in)) > 0) n += got;
  fclose(in);
  fprintf(out, "%s %lx\n", word, (unsigned long)n);
  fwrite(text, 1, n, out);
}

static void write_capture(FILE *out, const greg_t *g) {
  unsigned long sp = (unsigned long)g[REG_RSP], start, top = stack_top(sp, &start);
  fprintf(out, "regs %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx\n",
          g[REG_RAX], g[REG_RCX], g[REG_RDX], g[REG_RBX], g[REG_RSP], g[REG_RBP], g[REG_RSI],
          g[REG_RDI], g[REG_R8], g[REG_R9], g[REG_R10], g[REG_R11], g[REG_R12], g[REG_R13],
          g[REG_R14], g[REG_R15], g[REG_RIP]);
  dl_iterate_phdr(module, out);
  write_file(out, "maps", "/proc/self/maps");
  write_file(out, "auxv", "/proc/self/auxv");
  if (capture_fault != 0) fprintf(out, "fault %lx\n", capture_fault);
  fprintf(out, "stack %lx %lx\n", start, top - start);
  fwrite((const void *)start, 1, top - start, out);
}
)";

// Writes, at the marked call, the registers, the loaded modules and the
// stack from rsp to the top of the stack to argv[1].
inline const std::string kProgram = std::string(kCaptureHelpers) + R"(
static FILE *out;

__attribute__((noinline)) void crash_here(int depth) {
  ucontext_t uc;
  getcontext(&uc); /*CRASH*/
  write_capture(out, uc.uc_mcontext.gregs);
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

// The source line of a marker comment in kProgram.
inline int
LineOf(const char *marker)
{
	const char *at = strstr(kProgram.c_str(), marker);
	int line = 1;
	for (const char *p = kProgram.c_str(); p < at; ++p)
		line += *p == '\n';
	return line;
}

struct Capture {
	struct Module {
		uint64_t base = 0, size = 0;
		std::vector<uint8_t> build_id;
		std::string path; // "-" for the program itself
	};
	std::vector<uint64_t>
	    regs; // rax rcx rdx rbx rsp rbp rsi rdi r8..r15 rip
	int signal = 11; // the "signal" line, when there is one
	// The "fault" line, when there is one: the address the fault
	// touched, which the dump records as the crash address (the
	// instruction's address stands in for it without one).
	uint64_t fault = 0;
	std::vector<Module> modules;
	std::string maps; // the process's /proc/self/maps, when captured
	std::string auxv; // the process's /proc/self/auxv, when captured
	uint64_t stack_start = 0;
	std::string stack;
};

inline bool
ReadCapture(const std::string &path, Capture *c)
{
	std::ifstream in(path, std::ios::binary);
	std::string word;
	in >> word;
	if (word != "regs")
		return false;
	for (int i = 0; i < 17; ++i) {
		uint64_t v;
		in >> std::hex >> v;
		c->regs.push_back(v);
	}
	while (in >> word &&
	    (word == "module" || word == "signal" || word == "fault" ||
	        word == "maps" || word == "auxv")) {
		if (word == "maps" || word == "auxv") {
			std::string &bytes = word == "maps" ? c->maps : c->auxv;
			uint64_t length = 0;
			in >> std::hex >> length;
			in.get(); // the newline
			bytes.resize(length);
			in.read(bytes.data(), static_cast<std::streamsize>(length));
			continue;
		}
		if (word == "signal") {
			in >> std::dec >> c->signal;
			continue;
		}
		if (word == "fault") {
			in >> std::hex >> c->fault;
			continue;
		}
		Capture::Module m;
		std::string id_hex;
		in >> std::hex >> m.base >> m.size >> id_hex >> m.path;
		for (size_t i = 0; i + 1 < id_hex.size(); i += 2)
			m.build_id.push_back(static_cast<uint8_t>(
			    std::stoul(id_hex.substr(i, 2), nullptr, 16)));
		c->modules.push_back(m);
	}
	if (word != "stack" || c->modules.empty() || c->modules[0].path != "-")
		return false;
	uint64_t length = 0;
	in >> std::hex >> c->stack_start >> length;
	in.get(); // the newline
	c->stack.resize(length);
	in.read(c->stack.data(), static_cast<std::streamsize>(length));
	return in.gcount() == static_cast<std::streamsize>(length);
}

// The shell command that builds `source` into `program` with the given
// compiler flags (DWARF 4: the functions of DWARF 5 units are not read yet).
inline std::string
BuildCommand(
    const std::string &source, const std::string &program, const char *flags)
{
	return std::string("gcc -g -gdwarf-4 ") + flags +
	    " -Wl,--build-id -o '" + program + "' '" + source + "' 2>&1";
}

// The dump's time stamp.
inline constexpr uint32_t kCrashTime = 1700000000;

// A Linux amd64 dump of the captured modules (the program's named
// `program`) and thread 4242, which faults with SIGSEGV at the captured
// instruction, written at kCrashTime, with the process's maps and
// auxiliary vector when captured.
inline std::string
MinidumpOf(const Capture &capture, const std::string &program)
{
	synth::Stack stack(synth::kLittle, capture.stack_start);
	stack.Bytes(capture.stack);
	synth::AMD64Ctx ctx;
	for (int i = 0; i < 16; ++i)
		ctx.regs[i] = capture.regs[i];
	ctx.rip = capture.regs[16];
	synth::Dump dump;
	dump.SystemInfo(9, 0x8201);
	for (const Capture::Module &m : capture.modules)
		dump.Module({.base = m.base,
		    .size = static_cast<uint32_t>(m.size),
		    .name = m.path == "-" ? program : m.path,
		    .cv = synth::ElfCV{m.build_id}});
	dump.Thread(4242, ctx, &stack)
	    .Memory(stack)
	    .Exception(4242, capture.signal, 0,
	        capture.fault != 0 ? capture.fault : capture.regs[16])
	    .HeaderTimeDateStamp(kCrashTime);
	if (!capture.maps.empty())
		dump.LinuxMaps(capture.maps);
	if (!capture.auxv.empty())
		dump.Linux(0x47670008, capture.auxv); // the auxiliary vector
	return dump.Bytes();
}

} // namespace real_process

#endif // x86-64 Linux
