// Worst cases of the symbol converter: hand-assembled ELF files that stress
// what grows with the input's shape rather than its size, each converted by
// the symdump program in a child process, with its wall time and peak
// resident memory checked against fixed bounds.
//
//   symdump_bench [--symdump PATH] [--dir DIR] [--scale N] [--smoke]
//
// "tiny units": a huge number of compilation units, each with one function,
// its own line program and a declaration defined through a declaration reference in
// a later unit (so the file-wide declaration reference table keeps every unit's
// records). "deep scopes": units whose scopes nest beyond the converter's
// depth limit, with long scope names and a function at every level. A case
// outside its bounds prints "OUTSIDE" and the program exits with status 1.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "elf_writer.h"
#include "section.h"

namespace {

using dumpkit::testing::Bytes;
using dumpkit::testing::ElfWriter;

constexpr uint32_t SHT_PROGBITS = 1;
constexpr uint64_t kTextBase = 0x10000;

// Abbreviations shared by both cases: 1 unit, 2 namespace, 3 function
// declaration, 4 definition by declaration reference, 5 named function, 6 class.
Bytes
Abbreviations()
{
	synth::Section a;
	a.ULEB(1)
	    .ULEB(0x11)
	    .U8(1)
	    .ULEB(0x03)
	    .ULEB(0x08) // name: string
	    .ULEB(0x1b)
	    .ULEB(0x0e) // comp_dir: strp
	    .ULEB(0x10)
	    .ULEB(0x17) // stmt_list: sec_offset
	    .ULEB(0x11)
	    .ULEB(0x01) // low_pc: addr
	    .ULEB(0x13)
	    .ULEB(0x0b) // language: data1 (C++)
	    .ULEB(0)
	    .ULEB(0);
	a.ULEB(2).ULEB(0x39).U8(1).ULEB(0x03).ULEB(0x08).ULEB(0).ULEB(0);
	a.ULEB(3)
	    .ULEB(0x2e)
	    .U8(0)
	    .ULEB(0x03)
	    .ULEB(0x08)
	    .ULEB(0x3c)
	    .ULEB(0x19)
	    .ULEB(0)
	    .ULEB(0);
	a.ULEB(4)
	    .ULEB(0x2e)
	    .U8(0)
	    .ULEB(0x47)
	    .ULEB(0x10) // declaration reference: ref_addr (across units)
	    .ULEB(0x11)
	    .ULEB(0x01) // low_pc
	    .ULEB(0x12)
	    .ULEB(0x06) // high_pc: data4 (length)
	    .ULEB(0)
	    .ULEB(0);
	a.ULEB(5)
	    .ULEB(0x2e)
	    .U8(0)
	    .ULEB(0x03)
	    .ULEB(0x08)
	    .ULEB(0x11)
	    .ULEB(0x01)
	    .ULEB(0x12)
	    .ULEB(0x06)
	    .ULEB(0)
	    .ULEB(0);
	a.ULEB(6).ULEB(0x02).U8(1).ULEB(0x03).ULEB(0x08).ULEB(0).ULEB(0);
	a.ULEB(0);
	return a.bytes();
}

// One line program (version 4, one file) with a row per function of
// `size` bytes starting at `first`.
void
LineProgram(synth::Section *line, const std::string &file, uint64_t first,
    int functions, uint64_t size)
{
	line->BeginLength().U16(4);
	line->BeginLength();
	line->U8(1).U8(1).U8(1).U8(static_cast<uint8_t>(-5)).U8(14).U8(13);
	for (uint8_t n : {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1})
		line->U8(n);
	line->U8(0); // no directories
	line->Str(file).ULEB(0).ULEB(0).ULEB(0).U8(0);
	line->EndLength();
	line->U8(0).ULEB(9).U8(2).U64(first).U8(1); // set_address, copy
	for (int i = 1; i < functions; i++)
		line->U8(2).ULEB(size).U8(3).SLEB(3).U8(1);
	line->U8(2).ULEB(size).U8(0).ULEB(1).U8(1); // end_sequence
	line->EndLength();
}

Bytes
Elf(const synth::Section &info, const Bytes &abbrev, const synth::Section &line,
    const synth::Section &str, uint64_t text_size)
{
	ElfWriter w;
	Bytes text(text_size, 0xc3);
	size_t text_index =
	    w.AddSection(".text", SHT_PROGBITS, text, kTextBase, 0, 6);
	w.AddSegmentForSection(1, text_index, kTextBase);
	w.AddSection(".debug_info", SHT_PROGBITS, info.bytes());
	w.AddSection(".debug_abbrev", SHT_PROGBITS, abbrev);
	w.AddSection(".debug_line", SHT_PROGBITS, line.bytes());
	w.AddSection(".debug_str", SHT_PROGBITS, str.bytes());
	return w.Build();
}

// `units` units; unit i declares ns::decl_i and defines the declaration of
// unit i-1 through a reference across units, then defines fn_i.
Bytes
TinyUnits(int units)
{
	synth::Section info, line, str;
	str.Str("").Str("/build/src");
	uint64_t previous_decl = 0;
	for (int i = 0; i < units; i++) {
		const uint64_t address = kTextBase + uint64_t(i) * 0x20;
		const uint64_t stmt = line.size();
		LineProgram(&line, "unit" + std::to_string(i) + ".cc", address,
		    2, 0x10);
		info.BeginLength().U16(4).U32(0).U8(8);
		info.ULEB(1)
		    .Str("unit" + std::to_string(i) + ".cc")
		    .U32(1)
		    .U32(uint32_t(stmt))
		    .U64(address)
		    .U8(4);
		info.ULEB(2).Str("ns");
		const uint64_t decl = info.size();
		info.ULEB(3).Str("decl_" + std::to_string(i));
		info.U8(0);
		if (i > 0)
			info.ULEB(4)
			    .U32(uint32_t(previous_decl))
			    .U64(address - 0x10)
			    .U32(0x10);
		info.ULEB(5)
		    .Str("fn_" + std::to_string(i))
		    .U64(address)
		    .U32(0x10);
		info.U8(0);
		info.EndLength();
		previous_decl = decl;
	}
	return Elf(info, Abbreviations(), line, str, uint64_t(units) * 0x20);
}

// `units` units, each nesting `depth` namespaces and classes by turns, with
// 40-character names and a function at every level.
Bytes
DeepScopes(int units, int depth)
{
	synth::Section info, line, str;
	str.Str("").Str("/build/src");
	const std::string pad(32, 'x');
	uint64_t next = kTextBase;
	for (int u = 0; u < units; u++) {
		const uint64_t stmt = line.size();
		LineProgram(&line, "deep" + std::to_string(u) + ".cc", next,
		    depth, 0x10);
		info.BeginLength().U16(4).U32(0).U8(8);
		info.ULEB(1)
		    .Str("deep" + std::to_string(u) + ".cc")
		    .U32(1)
		    .U32(uint32_t(stmt))
		    .U64(next)
		    .U8(4);
		for (int d = 0; d < depth; d++) {
			info.ULEB(d % 2 ? 6 : 2)
			    .Str("scope" + std::to_string(d) + "_" + pad);
			info.ULEB(5)
			    .Str("f" + std::to_string(d))
			    .U64(next)
			    .U32(0x10);
			next += 0x10;
		}
		for (int d = 0; d < depth; d++)
			info.U8(0);
		info.U8(0);
		info.EndLength();
	}
	return Elf(info, Abbreviations(), line, str, next - kTextBase);
}

struct Run {
	bool ok = false;
	double seconds = 0;
	double peak_mib = 0;
	size_t output_bytes = 0;
};

// Runs `symdump -b -o out_dir input`.
Run
Convert(const std::string &symdump, const std::string &input,
    const std::string &out_dir)
{
	Run r;
	std::filesystem::remove_all(out_dir);
	std::filesystem::create_directories(out_dir);
	const auto start = std::chrono::steady_clock::now();
	pid_t pid = fork();
	if (pid < 0)
		return r;
	if (pid == 0) {
		int null = open("/dev/null", O_WRONLY);
		if (null < 0)
			_exit(127);
		dup2(null, 1);
		dup2(null, 2);
		execl(symdump.c_str(), symdump.c_str(), "-b", "-o",
		    out_dir.c_str(), input.c_str(),
		    static_cast<char *>(nullptr));
		_exit(127);
	}
	int status = 0;
	struct rusage usage;
	if (wait4(pid, &status, 0, &usage) != pid)
		return r;
	r.seconds = std::chrono::duration<double>(
	    std::chrono::steady_clock::now() - start)
	                .count();
	r.peak_mib = double(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
	r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
	std::error_code ec;
	for (const auto &e :
	    std::filesystem::recursive_directory_iterator(out_dir, ec))
		if (e.is_regular_file())
			r.output_bytes += size_t(e.file_size());
	std::filesystem::remove_all(out_dir, ec);
	return r;
}

bool
WriteFile(const std::string &path, const Bytes &bytes)
{
	FILE *f = fopen(path.c_str(), "wb");
	if (!f)
		return false;
	bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
	return fclose(f) == 0 && ok;
}

} // namespace

int
main(int argc, char **argv)
{
	std::string symdump = SYMDUMP_PATH;
	std::string dir = "/tmp";
	int scale = 1;
	bool smoke = false; // the test run: small forms of the same cases
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--symdump" && i + 1 < argc) {
			symdump = argv[++i];
		} else if (a == "--dir" && i + 1 < argc) {
			dir = argv[++i];
		} else if (a == "--smoke") {
			smoke = true;
		} else if (a == "--scale" && i + 1 < argc) {
			scale = std::max(1, atoi(argv[++i]));
		} else {
			fprintf(stderr,
			    "usage: symdump_bench [--symdump PATH] [--dir DIR] "
			    "[--scale N] [--smoke]\n");
			return 2;
		}
	}
	struct Case {
		const char *name;
		std::function<Bytes()> make;
		double max_seconds;
		double max_mib;
	};
	// Bounds: a few times what the machine this was tuned on needed.
	const int units = smoke ? 2000 : 100000 * scale;
	const int deep_units = smoke ? 10 : 300 * scale;
	const std::vector<Case> cases = {
	    {"tiny units", [&] { return TinyUnits(units); }, 30.0 * scale,
	        384.0 * scale},
	    {"deep scopes (x 300)", [&] { return DeepScopes(deep_units, 300); },
	        30.0 * scale, 512.0 * scale},
	};
	bool all = true;
	printf("| case | input MiB | output MiB | seconds | peak MiB | bounds "
	       "|\n");
	printf("|---|---|---|---|---|---|\n");
	for (const Case &c : cases) {
		const std::string input = dir + "/symdump_bench_input.elf";
		const std::string output = dir + "/symdump_bench_output";
		size_t input_bytes;
		{
			// Built and freed before the child starts: a forked child's peak
			// resident size counts what it shares with this process.
			Bytes elf = c.make();
			input_bytes = elf.size();
			if (!WriteFile(input, elf)) {
				fprintf(
				    stderr, "cannot write %s\n", input.c_str());
				return 1;
			}
		}
		Run r = Convert(symdump, input, output);
		unlink(input.c_str());
		const bool inside = r.ok && r.seconds <= c.max_seconds &&
		    r.peak_mib <= c.max_mib;
		printf("| %s (%d units) | %.1f | %.1f | %.2f | %.1f | %s (%.0f s, "
		       "%.0f MiB) |\n",
		    c.name, &c == &cases[0] ? units : deep_units,
		    double(input_bytes) / 1048576.0,
		    double(r.output_bytes) / 1048576.0, r.seconds, r.peak_mib,
		    r.ok ? (inside ? "inside" : "OUTSIDE")
		         : "OUTSIDE: symdump failed",
		    c.max_seconds, c.max_mib);
		fflush(stdout);
		all = all && inside;
	}
	return all ? 0 : 1;
}
