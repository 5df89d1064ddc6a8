// Test helpers: temporary directories, fixture programs compiled with the
// local toolchain, oracle tool output, stderr capture, and a DWARF loader
// over an ELF file's sections.
#ifndef DUMPKIT_TESTS_DWARF_FIXTURE_H_
#define DUMPKIT_TESTS_DWARF_FIXTURE_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/module.h"

namespace dumpkit {
namespace testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string &path() const { return path_; }
  std::string File(const std::string &name) const { return path_ + "/" + name; }
  void Write(const std::string &name, const std::string &contents) const;

 private:
  std::string path_;
};

// Runs a shell command; true when it exits with status 0. Output (stdout)
// goes to *out when given.
bool Run(const std::string &command, std::string *out = nullptr);
bool HaveTool(const char *tool);

// Captures everything written to file descriptor 2 until Stop.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string Stop();

 private:
  int saved_ = -1;
  std::string path_;
};

// Reads every DWARF unit of an ELF file into `module`, as a format reader
// would. Returns false when the reader raised (the file counts unreadable).
bool LoadDwarf(const std::string &path, Module *module);

// One decoded line row from readelf.
struct OracleRow {
  std::string file;  // base name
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

}  // namespace testing
}  // namespace dumpkit

#endif  // DUMPKIT_TESTS_DWARF_FIXTURE_H_
