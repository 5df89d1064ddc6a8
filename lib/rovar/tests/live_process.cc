/*
 * Compiles fixture programs, runs them as child processes and turns gdb's text about them into
 * data that tests can compare with the library's own answers. A fixture function gives the path of
 * a program built once per set of flags; LiveProcess starts it and waits for its "ready" line; the
 * pid then goes to the gdb functions, to Gcore or to Attached. The gdb parsers read line by line
 * and file what they find under the thread named last, so the order of the gdb commands matters.
 * Built paths are kept in function-local statics for the life of the test program.
 */
#include "live_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>

#include "rovar/pmap.h"
#include "rovar/process.h"

namespace vxtest {

// Builds once for each opt and answers later calls from the map. The reference stays good while
// other builds are added, because std::map does not move its elements, and the directory object is
// never destroyed. A failed compile fails the test, but its path is remembered all the same.
const std::string &
LiveFixture(const std::string &opt)
{
	static TempDir *dir = new TempDir();
	static std::map<std::string, std::string> built;
	auto it = built.find(opt);
	if (it != built.end())
		return it->second;
	std::string source =
	    std::string(ROVAR_TEST_SOURCES) + "/live_fixture.c";
	// opt becomes part of the file name and goes unquoted into a shell command, so pass a single
	// flag, such as "-O2" for live_fixture-O2.
	std::string out = dir->File("live_fixture" + opt);
	std::string log;
	std::string cmd = "gcc " + opt + " -g -gdwarf-4 -pthread -o " + out +
	    " " + source + " 2>&1";
	EXPECT_TRUE(Run(cmd, &log)) << log;
	return built[opt] = out;
}

namespace {

// The one file in a directory, or empty.
std::string
OnlyFile(const std::string &dir)
{
	std::vector<std::string> names;
	if (DIR *d = opendir(dir.c_str())) {
		while (struct dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				names.push_back(e->d_name);
		closedir(d);
	}
	// None or several files both give the empty string, as there is no telling which one is meant.
	return names.size() == 1 ? dir + "/" + names[0] : "";
}

} // namespace

// Why the kernel cannot write a core into the fixture's working directory
// here, or empty.
std::string
KernelCoresUnavailable()
{
	std::ifstream file("/proc/sys/kernel/core_pattern");
	std::string pattern;
	std::getline(file, pattern);
	// A leading "|" hands the core to a program and a "/" names another place; a plain "core" or
	// "core.%p" lands in the working directory. An unreadable setting counts as unavailable.
	if (pattern.empty() || pattern[0] == '|' ||
	    pattern.find('/') != std::string::npos)
		return "the kernel writes cores elsewhere here: core_pattern " +
		    pattern;
	return "";
}

// Lets the fixture die and returns the path of its core, moved into dir. With kill_signal 0 the
// mode itself has to bring the death about. An empty result comes with the reason in *skip; *pid
// is set once the fixture has been started.
std::string
KernelCore(const TempDir &dir, const std::string &program,
    const std::string &mode, int kill_signal, pid_t *pid, std::string *skip)
{
	*skip = KernelCoresUnavailable();
	if (!skip->empty())
		return "";
	// The fixture runs in a directory of its own, where the kernel's core
	// is the only file.
	TempDir cwd;
	// Declared after cwd, so it is destroyed first and the child is gone before its directory
	// object. Passing a directory also raises the child's core size limit.
	LiveProcess fixture(program, mode, cwd.path());
	EXPECT_TRUE(fixture.ready());
	*pid = fixture.pid();
	if (kill_signal != 0)
		kill(fixture.pid(), kill_signal);
	// The kernel finishes the core before the parent can collect the exit status, so the directory
	// is searched after this. A timeout gives -1, which WIFSIGNALED does not accept either.
	int status = fixture.Wait();
	EXPECT_TRUE(WIFSIGNALED(status)) << status;
	std::string core = OnlyFile(cwd.path());
	if (core.empty()) {
		struct rlimit limit = {};
		getrlimit(RLIMIT_CORE, &limit);
		*skip = std::string("no kernel core was written (") +
		    (WCOREDUMP(status) ? "dumped" : "not dumped") +
		    ", hard core size limit " +
		    (limit.rlim_max == RLIM_INFINITY
		            ? std::string("unlimited")
		            : std::to_string(limit.rlim_max)) +
		    ")";
		return "";
	}
	// The core has to leave cwd, whose object ends with this function. rename works within one
	// file system, so both directories must be on the same one.
	std::string kept = dir.File("core");
	EXPECT_EQ(rename(core.c_str(), kept.c_str()), 0);
	return kept;
}

// Splits gdb's argument list "a=1, b=b@entry=2" at the top-level commas.
namespace {

// depth counts open brackets, so commas inside a value do not split it: "a=1, p={x = 1, y = 2},
// b=b@entry=2" gives a with 1, p with the whole braces, and b with 2.
std::vector<std::pair<std::string, std::string>>
GdbArguments(const std::string &list)
{
	std::vector<std::pair<std::string, std::string>> out;
	int depth = 0;
	std::string item;
	// Splits at the first "=", leaving later ones in the value. An item without one is dropped, as
	// with an empty list.
	auto flush = [&] {
		size_t eq = item.find('=');
		if (eq != std::string::npos) {
			std::string name = item.substr(0, eq);
			std::string value = item.substr(eq + 1);
			// "x=x@entry=5": the value at entry, equal to the current one.
			size_t at = value.find("@entry=");
			if (at != std::string::npos)
				value = value.substr(at + 7);
			out.emplace_back(name, value);
		}
		item.clear();
	};
	for (char c : list) {
		if (c == '{' || c == '(' || c == '<')
			depth++;
		else if (c == '}' || c == ')' || c == '>')
			depth--;
		if (c == ',' && depth == 0) {
			flush();
			continue;
		}
		if (c == ' ' && item.empty())
			continue;
		item += c;
	}
	// No comma follows the last argument, so it is still pending here.
	flush();
	return out;
}

} // namespace

// Runs gdb once on target, which is "-p PID" or a program and a core, and parses the output.
// Settings and expressions stand between single quotes in a shell command, so they must not
// contain one. If the run fails the view is empty.
GdbView
GdbInspect(const std::string &target, const std::vector<std::string> &prints,
    const std::vector<std::string> &thread_prints,
    const std::vector<std::string> &settings)
{
	GdbView out;
	std::string cmd = "gdb -nx -batch";
	// Raw values: no pretty-printer scripts of the system's libraries.
	if (!settings.empty())
		cmd += " -iex 'set auto-load python-scripts off'";
	cmd += " " + target + " -ex 'set print thread-events off'";
	// Bytes past ASCII as octal escapes, as snapshots print them, whatever
	// the locale the tests run in (gdb prints them raw where it is UTF-8).
	cmd += " -ex 'set charset ASCII'";
	// Settings come before the backtrace so that they act on it, and prints before thread_prints,
	// because the parser tells those two apart by count.
	for (const std::string &s : settings)
		cmd += " -ex '" + s + "'";
	cmd += " -ex 'thread apply all bt full'";
	for (const std::string &p : prints)
		cmd += " -ex 'print " + p + "'";
	for (const std::string &p : thread_prints)
		cmd += " -ex 'thread apply all print " + p + "'";
	std::string text;
	if (!Run(cmd + " 2>/dev/null", &text))
		return out;
	std::regex thread_re(R"(^Thread \S+ \(.*LWP (\d+)\))");
	// The groups are function, arguments and source position: "#1  0x1139 in sum (n=3) at p.c:7"
	// gives sum, n=3 and p.c:7. The position is empty for a frame shown with "from" a library.
	std::regex frame_re(
	    R"(^#\d+\s+(?:0x[0-9a-f]+ in )?(\S+) \((.*)\)(?: at (\S+)| from .*)?$)");
	std::regex local_re(R"(^\s+(\w+) = (.*)$)");
	// The signal trampoline's frame, as gdb names it.
	std::regex trampoline_re(R"(^#\d+\s+(<signal handler called>)$)");
	std::regex value_re(R"(^\$\d+ = (.*)$)");
	std::vector<GdbFrame> *current = nullptr;
	pid_t tid = 0;
	for (const std::string &line : Lines(text)) {
		std::smatch m;
		if (std::regex_search(line, m, value_re)) {
			// The first prints.size() values belong to prints, the later ones to the thread named
			// last. An expression that gdb cannot evaluate yields no "$" line, and the next value
			// would take its place, so those in prints must all evaluate.
			if (out.printed.size() < prints.size())
				out.printed.push_back(m[1]);
			else if (tid != 0)
				out.thread_printed[tid].push_back(m[1]);
		} else if (std::regex_search(line, m, thread_re)) {
			tid = pid_t(std::stoi(m[1]));
			// The print commands name the threads again; no
			// frame lines follow there.
			current = &out.threads[tid];
		} else if (current != nullptr &&
		    std::regex_search(line, m, frame_re)) {
			current->push_back({m[1], GdbArguments(m[2])});
			// Taken before any local is appended: the first n_parameters variables are the
			// arguments, those after them the locals.
			current->back().n_parameters =
			    current->back().variables.size();
			current->back().at = m[3];
		} else if (current != nullptr &&
		    std::regex_search(line, m, trampoline_re)) {
			current->push_back({m[1], {}});
		} else if (current != nullptr && !current->empty() &&
		    std::regex_search(line, m, local_re)) {
			current->back().variables.emplace_back(m[1], m[2]);
		}
	}
	return out;
}

std::map<pid_t, std::vector<GdbFrame>>
GdbBtFull(pid_t pid)
{
	return GdbInspect("-p " + std::to_string(pid), {}, {}).threads;
}

const std::string &
SnapshotFixture()
{
	static TempDir *dir = new TempDir();
	static std::string built;
	if (!built.empty())
		return built;
	const std::string data = ROVAR_TEST_SOURCES;
	std::string log;
	const std::string lib = dir->File("libsnapfix.so");
	EXPECT_TRUE(Run("gcc -O0 -g -gdwarf-4 -fPIC -shared -o " + lib + " " +
	        data + "/snapshot_library.c 2>&1",
	    &log))
	    << log;
	const std::string out = dir->File("snapshot_fixture");
	// $ORIGIN makes the loader look for the library beside the program. The single quotes keep the
	// shell from expanding it.
	EXPECT_TRUE(Run("gcc -O0 -g -gdwarf-4 -pthread -o " + out + " " + data +
	        "/snapshot_fixture.c -L" + dir->path() +
	        " -lsnapfix -Wl,-rpath,'$ORIGIN' 2>&1",
	    &log))
	    << log;
	return built = out;
}

const std::string &
ValuesFixture(const std::string &dwarf)
{
	static TempDir *dir = new TempDir();
	static std::map<std::string, std::string> built;
	std::string &out = built[dwarf];
	if (!out.empty())
		return out;
	std::string log;
	const std::string path = dir->File("values_fixture" + dwarf);
	EXPECT_TRUE(Run("gcc -O0 -g " + dwarf + " -pthread -o " + path + " " +
	        std::string(ROVAR_TEST_SOURCES) + "/values_fixture.c 2>&1",
	    &log))
	    << log;
	return out = path;
}

const std::string &
CxxFixture(const std::string &opt)
{
	static TempDir *dir = new TempDir();
	static std::map<std::string, std::string> built;
	std::string &out = built[opt];
	if (!out.empty())
		return out;
	std::string log;
	const std::string path = dir->File("cxx_fixture" + opt);
	EXPECT_TRUE(Run("g++ " + opt + " -g -gdwarf-4 -pthread -o " + path +
	        " " + std::string(ROVAR_TEST_SOURCES) + "/cxx_fixture.cc 2>&1",
	    &log))
	    << log;
	return out = path;
}

const std::string &
OptimisedFixture(const std::string &opt, const std::string &dwarf)
{
	static TempDir *dir = new TempDir();
	static std::map<std::string, std::string> built;
	std::string &out = built[opt + dwarf];
	if (!out.empty())
		return out;
	std::string log;
	// One name for every build: a program's name is part of what its
	// crashes are grouped by.
	const std::string build = dir->File(opt + dwarf);
	EXPECT_EQ(mkdir(build.c_str(), 0700), 0) << build;
	const std::string path = build + "/optimised_fixture";
	EXPECT_TRUE(Run("g++ " + opt + " -g " + dwarf + " -pthread -o " +
	        path + " " + std::string(ROVAR_TEST_SOURCES) +
	        "/optimised_fixture.cc 2>&1",
	    &log))
	    << log;
	return out = path;
}

const std::string &
RegistersFixture(const std::string &compiler, const std::string &opt,
    const std::string &source)
{
	static TempDir *dir = new TempDir();
	static std::map<std::string, std::string> built;
	std::string &out = built[source + compiler + opt];
	if (!out.empty())
		return out;
	std::string log;
	const std::string path =
	    dir->File(source.substr(0, source.find('.')) + "-" + compiler + opt);
	EXPECT_TRUE(Run(compiler + " " + opt + " -g -gdwarf-4 -pthread -o " +
	        path + " " + std::string(ROVAR_TEST_SOURCES) + "/" + source +
	        " 2>&1",
	    &log))
	    << log;
	return out = path;
}

LiveProcess::LiveProcess(const std::string &binary, const std::string &mode)
{
	Start(binary, mode, nullptr);
}

LiveProcess::LiveProcess(
    const std::string &binary, const std::string &mode, const std::string &cwd)
{
	Start(binary, mode, &cwd);
}

// Polls every 20 ms for up to 60 s and returns the raw wait status, or -1 when the child is still
// running; the destructor then kills it.
int
LiveProcess::Wait()
{
	for (int waited = 0; waited < 60000; waited += 20) {
		int status;
		pid_t r = waitpid(pid_, &status, WNOHANG);
		if (r == pid_) {
			// The child is reaped and its pid may be used again, so the destructor must not signal
			// it.
			pid_ = -1;
			return status;
		}
		usleep(20000);
	}
	return -1;
}

void
LiveProcess::Start(
    const std::string &binary, const std::string &mode, const std::string *cwd)
{
	int fds[2];
	if (pipe(fds) != 0)
		return;
	pid_ = fork();
	if (pid_ == 0) {
		if (cwd != nullptr) {
			// Cores as large as this host allows.
			struct rlimit core;
			if (chdir(cwd->c_str()) != 0 ||
			    getrlimit(RLIMIT_CORE, &core) != 0)
				_exit(126);
			core.rlim_cur = core.rlim_max;
			setrlimit(RLIMIT_CORE, &core);
		}
		dup2(fds[1], 1);
		close(fds[0]);
		close(fds[1]);
		execl(binary.c_str(), binary.c_str(), mode.c_str(),
		    static_cast<char *>(nullptr));
		// _exit skips the exit handlers and stdio buffers copied from the test program, which
		// would otherwise run and be written twice.
		_exit(127);
	}
	// While the parent held a write end, read would never report end of file for a child that died
	// early.
	close(fds[1]);
	std::string got;
	// Generous: the machine is shared and loaded.
	for (int waited = 0;
	     waited < 30000 && got.find("ready\n") == std::string::npos;) {
		struct pollfd p = {fds[0], POLLIN, 0};
		int r = poll(&p, 1, 100);
		waited += 100;
		if (r > 0) {
			char buf[64];
			ssize_t n = read(fds[0], buf, sizeof buf);
			if (n <= 0)
				break;
			// Text is gathered across reads, so a "ready\n" that arrives in two pieces is still
			// found.
			got.append(buf, size_t(n));
		}
	}
	// Nothing reads the fixture's output from here on: a later write to stdout would raise SIGPIPE
	// in it.
	close(fds[0]);
	ready_ = got.find("ready\n") != std::string::npos;
	// Give the other threads time to reach their blocking call.
	usleep(100000);
}

LiveProcess::~LiveProcess()
{
	// The test matters: kill with -1, left by Wait or a failed fork, would signal every process
	// this user may signal.
	if (pid_ > 0) {
		kill(pid_, SIGKILL);
		int status;
		waitpid(pid_, &status, 0);
	}
}

std::vector<pid_t>
LiveProcess::Tasks() const
{
	std::vector<pid_t> out;
	std::string dir = "/proc/" + std::to_string(pid_) + "/task";
	if (DIR *d = opendir(dir.c_str())) {
		while (struct dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				out.push_back(pid_t(atoi(e->d_name)));
		closedir(d);
	}
	return out;
}

// Tries a real attach to a child of its own and returns the reason for a refusal, or an empty
// string.
std::string
PtraceUnavailable()
{
	pid_t child = fork();
	if (child == 0) {
		pause();
		_exit(0);
	}
	std::string why;
	if (ptrace(PTRACE_ATTACH, child, nullptr, nullptr) != 0) {
		why = std::string("ptrace is not permitted here: ") +
		    strerror(errno);
	} else {
		int status;
		// The attach stops the child asynchronously, and PTRACE_DETACH needs it stopped.
		waitpid(child, &status, __WALL);
		ptrace(PTRACE_DETACH, child, nullptr, nullptr);
	}
	kill(child, SIGKILL);
	int status;
	waitpid(child, &status, 0);
	return why;
}

namespace {

GdbCore
ParseGdb(const std::string &cmd)
{
	GdbCore out;
	std::string text;
	if (!Run(cmd, &text))
		return out;
	std::regex thread_re(R"(^Thread \d+ \(.*LWP (\d+)\))");
	std::regex frame_re(R"(^#\d+\s+(?:0x[0-9a-f]+ in )?(\S+) \()");
	std::regex reg_re(R"(^(\w+)\s+0x([0-9a-f]+))");
	std::regex siginfo_re(
	    R"(^\$\d+ = \{si_signo = (\d+), si_errno = -?\d+, si_code = (-?\d+),)");
	std::regex pid_re(R"(_kill = \{si_pid = (-?\d+))");
	std::regex addr_re(R"(_sigfault = \{si_addr = (0x[0-9a-f]+))");
	std::regex tls_re(R"(^\$\d+ = (-?\d+)$)");
	std::regex current_re(R"(^\[Current thread is \d+ \(.*LWP (\d+)\))");
	std::regex terminated_re(R"(^Program terminated with signal SIG(\w+))");
	// Points into the map, whose elements stay in place as threads are added. A thread named again
	// by a later command gets its old entry back, so its frames, signal and registers gather in
	// one place.
	GdbThread *current = nullptr;
	for (const std::string &line : Lines(text)) {
		std::smatch m;
		if (std::regex_search(line, m, thread_re)) {
			current = &out.threads[pid_t(std::stoi(m[1]))];
		} else if (std::regex_search(line, m, current_re)) {
			out.current = pid_t(std::stoi(m[1]));
		} else if (std::regex_search(line, m, terminated_re)) {
			// gdb gives a name such as SEGV, so the number is found by comparing abbreviations;
			// numbers without one return null.
			for (int sig = 1; sig < NSIG; sig++)
				if (sigabbrev_np(sig) != nullptr &&
				    m[1] == sigabbrev_np(sig))
					out.terminated_by = sig;
		} else if (current != nullptr &&
		    std::regex_search(line, m, frame_re)) {
			current->functions.push_back(m[1]);
		} else if (current != nullptr &&
		    std::regex_search(line, m, siginfo_re)) {
			current->has_siginfo = true;
			// signo and code are read before the searches below overwrite m. gdb prints all
			// members of the siginfo union, so both pid and addr may be filled in; the signal
			// decides which one means something.
			current->siginfo.signo = std::stoi(m[1]);
			current->siginfo.code = std::stoi(m[2]);
			if (std::regex_search(line, m, pid_re))
				current->siginfo.pid = std::stoll(m[1]);
			if (std::regex_search(line, m, addr_re))
				current->siginfo.addr =
				    std::stoull(m[1], nullptr, 16);
		} else if (current != nullptr &&
		    std::regex_search(line, m, tls_re)) {
			current->tls = m[1];
		} else if (current != nullptr &&
		    std::regex_search(line, m, reg_re)) {
			// The loosest pattern comes last. From "rip 0x401136 0x401136 <main+4>" it keeps the
			// first number.
			current->registers[m[1]] =
			    std::stoull(m[2], nullptr, 16);
		}
	}
	// gdb names the thread it selects only when there are several.
	if (out.current == 0 && out.threads.size() == 1)
		out.current = out.threads.begin()->first;
	return out;
}

} // namespace

// extra is one more gdb command, run after the backtraces, and must hold no single quote.
std::map<pid_t, GdbThread>
GdbThreads(pid_t pid, const std::string &extra)
{
	return ParseGdb("gdb -nx -batch -p " + std::to_string(pid) +
	    " -ex 'set print thread-events off' -ex 'thread apply all bt' " +
	    (extra.empty() ? "" : "-ex '" + extra + "' ") + "2>/dev/null")
	    .threads;
}

GdbCore
GdbCoreOf(const std::string &program, const std::string &core)
{
	// -c lets gdb go on to the next thread when an expression fails in one.
	return ParseGdb("gdb -nx -batch " + program + " " + core +
	    " -ex 'thread apply all bt' -ex 'thread apply all -c p $_siginfo'"
	    " -ex 'thread apply all -c p fixture_tls' 2>/dev/null");
}

bool
Gcore(pid_t pid, const std::string &path)
{
	std::string out;
	return Run("gdb -nx -batch -p " + std::to_string(pid) + " -ex 'gcore " +
	               path + "' >/dev/null 2>&1",
	           &out) &&
	    access(path.c_str(), R_OK) == 0;
}

// Adds the symbol's offset to each thread's own base of the executable's TLS block and reads an
// int there. A thread that fails is left out of the map, and *error keeps the last failure.
std::map<pid_t, int>
FixtureTls(vx_process *p, std::string *error)
{
	std::map<pid_t, int> values;
	uint64_t offset = 0;
	if (vx_pmap_symbol_name(&p->map, nullptr, "fixture_tls", nullptr,
	        nullptr, &offset) == nullptr) {
		*error = "no fixture_tls symbol";
		return values;
	}
	for (vx_thread *t : *p->threads) {
		vx_error e = {};
		uint64_t base = 0;
		if (!vx_thread_tls_base(
		        t, &p->executable->link_map, &base, &e)) {
			*error = vx_error_message(&e);
			continue;
		}
		int value = 0;
		if (vx_process_read(p, base + offset, &value, sizeof value,
		        &e) != ssize_t(sizeof value)) {
			*error = vx_error_message(&e);
			continue;
		}
		values[t->tid] = value;
	}
	return values;
}

Attached::Attached(pid_t pid, const vx_process_options *options)
{
	// The attach is tried only once the target is open, so error_ describes the step that failed.
	ok_ = vx_target_process(&target_, pid, options, &error_) &&
	    vx_process_attach(&process_, &target_, options, &error_);
}

Attached::Attached(const std::string &core, const std::string &program)
{
	ok_ = vx_target_core(&target_, core.c_str(), program.c_str(), nullptr,
	          &error_) &&
	    vx_process_attach(&process_, &target_, nullptr, &error_);
}

// Undone in reverse order, since the process was attached through the target. This also runs when
// the constructor left ok_ false.
Attached::~Attached()
{
	vx_process_deinit(&process_);
	vx_target_deinit(&target_);
}

std::string
Attached::error() const
{
	return vx_error_message(&error_);
}

} // namespace vxtest
