/*
 * Implements the helpers that tests use to run shell commands, compile small programs and capture
 * logs. Compile writes its source into a TempDir and goes through Run, as HaveTool does. TempDir,
 * ScopedEnv and LogCapture undo their effect when destroyed. LogCapture works through the
 * process-wide log settings and one shared string, so only one may be alive at a time.
 */
#include "fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "rovar/vx.h"

namespace vxtest {

TempDir::TempDir()
{
	std::string tmpl =
	    (std::filesystem::temp_directory_path() / "rovar-XXXXXX").string();
	// Replaces the X characters in tmpl itself, which is why the buffer has to be writable.
	char *p = mkdtemp(tmpl.data());
	if (p == nullptr)
		abort();
	path_ = p;
}

TempDir::~TempDir()
{
	std::error_code ec;
	// The error_code form reports a failed removal instead of throwing out of the destructor.
	std::filesystem::remove_all(path_, ec);
}

void
TempDir::Write(const std::string &name, const std::string &contents) const
{
	std::ofstream(File(name), std::ios::binary) << contents;
}

void
TempDir::WriteBytes(
    const std::string &name, const std::vector<uint8_t> &bytes) const
{
	std::ofstream f(File(name), std::ios::binary);
	f.write(reinterpret_cast<const char *>(bytes.data()),
	    static_cast<std::streamsize>(bytes.size()));
}

bool
Run(const std::string &command, std::string *out)
{
	FILE *p = popen(command.c_str(), "r");
	if (p == nullptr)
		return false;
	std::string text;
	char buf[65536];
	size_t n;
	// Reads to the end before pclose, so a command with much output does not block on a full pipe.
	while ((n = fread(buf, 1, sizeof buf, p)) > 0)
		text.append(buf, n);
	int status = pclose(p);
	if (out != nullptr)
		*out = std::move(text);
	// Death by a signal counts as failure too; *out has been filled by then either way.
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool
HaveTool(const char *tool)
{
	return Run(std::string("command -v ") + tool + " >/dev/null 2>&1");
}

std::vector<std::string>
Lines(const std::string &text)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	std::string line;
	// Empty lines are kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and "b".
	while (std::getline(in, line))
		out.push_back(line);
	return out;
}

std::vector<std::string>
Fields(const std::string &line)
{
	std::vector<std::string> out;
	std::istringstream in(line);
	std::string f;
	while (in >> f)
		out.push_back(f);
	return out;
}

std::string
Compile(const TempDir &dir, const std::string &name, const std::string &source,
    const std::string &output, const std::string &flags)
{
	dir.Write(name, source);
	bool cxx = name.size() > 3 && name.substr(name.size() - 3) == ".cc";
	// Flags follow the source so that libraries named in them can resolve its symbols.
	std::string cmd = std::string(cxx ? "g++" : "gcc") + " " +
	    dir.File(name) + " " + flags + " -o " + dir.File(output) + " 2>&1";
	std::string out;
	EXPECT_TRUE(Run(cmd, &out)) << cmd << "\n" << out;
	return dir.File(output);
}

ScopedEnv::ScopedEnv(const char *name, const std::string &value) : name_(name)
{
	const char *old = getenv(name);
	had_ = old != nullptr;
	// Copied, because setenv may invalidate what getenv returned; had_ tells an empty value from
	// an unset one.
	if (had_)
		old_ = old;
	setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv()
{
	if (had_)
		setenv(name_, old_.c_str(), 1);
	else
		unsetenv(name_);
}

namespace {
std::string *captured;
void
capture_log(unsigned, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	char *text = nullptr;
	if (vasprintf(&text, format, ap) >= 0 && captured != nullptr)
		captured->append(text);
	free(text);
	va_end(ap);
}
} // namespace

void
InitLibrary()
{
	static bool done;
	if (done)
		return;
	vx_config config = {};
	config.log_mask = VX_LOG_ERROR;
	config.log = nullptr;
	config.random.set = true;
	config.random.seed = 42;
	ASSERT_TRUE(vx_init(&config));
	// Reached only when start-up succeeded, since ASSERT_TRUE returns on failure; a later call
	// then tries again.
	done = true;
}

LogCapture::LogCapture()
{
	// Must come first: start-up sets the global log settings and would replace the callback
	// installed below.
	InitLibrary();
	captured = new std::string;
	vx_config_global.log = capture_log;
	vx_config_global.log_mask = VX_LOG_ERROR | VX_LOG_WARNING;
}

LogCapture::~LogCapture()
{
	// The callback goes before the string it appends to. These are InitLibrary's settings, not
	// whatever was set before the capture.
	vx_config_global.log = vx_log_default;
	vx_config_global.log_mask = VX_LOG_ERROR;
	delete captured;
	captured = nullptr;
}

const std::string &
LogCapture::text() const
{
	return *captured;
}

} // namespace vxtest
