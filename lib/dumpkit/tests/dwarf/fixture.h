// Test helpers: fixture programs compiled with the local toolchain, oracle
// tool output, and a DWARF loader over an ELF file's sections (temporary
// directories and standard-error capture are dumpkit's test support).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dumpkit/common/module.h"
#include "stderr_capture.h"
#include "temp_dir.h"

namespace dumpkit {
namespace testing {

using dumpkit_test::StderrCapture;
using dumpkit_test::TempDir;

// Runs a shell command; true when it exits with status 0. Output (stdout)
// goes to *out when given.
bool Run(const std::string &command, std::string *out = nullptr);
bool HaveTool(const char *tool);

// Reads every DWARF unit of an ELF file into `module`, as a format reader
// would. Returns false when the reader raised (the file counts unreadable).
bool LoadDwarf(const std::string &path, Module *module);

// One decoded line row from readelf.
struct OracleRow {
	std::string file; // base name
	int line;
	uint64_t address;
	uint64_t size;
};
std::vector<OracleRow> ReadelfLineRows(const std::string &path);

struct OracleSymbol {
	uint64_t address;
	uint64_t size;
};
// Demangled defined function symbols with sizes, from nm.
std::map<std::string, OracleSymbol> NmFunctions(const std::string &path);

std::string BaseName(const std::string &path);

} // namespace testing
} // namespace dumpkit
