// Helpers for the object-file tests: temporary directories, running the
// local toolchain to build fixtures, and capturing standard error.
#ifndef DUMPKIT_TESTS_OBJFILE_TEST_SUPPORT_H_
#define DUMPKIT_TESTS_OBJFILE_TEST_SUPPORT_H_

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace dumpkit {
namespace testing {

// A directory removed with its contents when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "objfile-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    path_ = mkdtemp(buf.data()) ? buf.data() : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string &path() const { return path_; }
  std::string File(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

inline void WriteFile(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The first tool of `names` found on PATH, or "".
inline std::string FindTool(std::initializer_list<const char *> names) {
  for (const char *name : names) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    if (system(cmd.c_str()) == 0) return name;
  }
  return "";
}

// Runs a shell command (its standard error discarded); true when it exits
// 0. *output receives its standard output.
inline bool RunCommand(const std::string &cmd, std::string *output = nullptr) {
  FILE *p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return false;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (output) *output = out;
  return status == 0;
}

// Captures what the process writes to file descriptor 2 while alive.
class StderrCapture {
 public:
  StderrCapture() {
    fflush(stderr);
    char tmpl[] = "/tmp/objfile-stderr-XXXXXX";
    fd_ = mkstemp(tmpl);
    unlink(tmpl);
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~StderrCapture() { Stop(); }
  // Restores standard error and returns what was written.
  std::string Stop() {
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
      lseek(fd_, 0, SEEK_SET);
      char buf[4096];
      ssize_t n;
      while ((n = read(fd_, buf, sizeof buf)) > 0) text_.append(buf, size_t(n));
      close(fd_);
    }
    return text_;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string text_;
};

}  // namespace testing
}  // namespace dumpkit

#endif  // DUMPKIT_TESTS_OBJFILE_TEST_SUPPORT_H_
