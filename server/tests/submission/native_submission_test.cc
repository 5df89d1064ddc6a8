// Native crashes on the real ravlend: a minidump of a program built and run
// here, and a PLCrashReporter report, go through the submission endpoint;
// api/query then shows the crashing thread's stack, the crash reason and the
// fingerprint, first by module only, then, with the program's symbols in the
// project's symbol store, by the program's own function names.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../http/http_client.h"
#include "../ravlend_process.h"
#include "crashing_programs.h"
#include "missing_tool.h"
#include "plcrash_writer.h"
#include "real_process.h"
#include "real_process_plcrash.h"
#include "submission_env.h"
#include "vkif_writer.h"

#if defined(__x86_64__) && defined(__linux__)

namespace {

using submission_test::gunzip;
using submission_test::server;
using submission_test::submit_sync;
using submission_test::submitted;

// error:post sync:post query:post object:get symbol:post on project "proj".
const std::string kToken(64, '7');

struct native_server : server {
	// With `wrapped_render` the configuration names a render program of
	// the test's, which notes its arguments in render.args and runs the
	// real one.
	explicit native_server(
	    bool wrapped_render = false, bool converters = false)
	{
		rows += token(kToken, 1,
		    "error:post sync:post query:post object:get symbol:post");
		define_attribute("signal_name");
		if (wrapped_render) {
			std::string wrapper = dir.file("render.sh",
			    "#!/bin/sh\n"
			    "printf '%s\\n' \"$0\" \"$@\" > '" +
			        dir.path +
			        "/render.args'\n"
			        "exec '" RENDER_PATH "' \"$@\"\n",
			    0755);
			conf = default_config(dir,
			    ", \"dumpkit\": {\"render\": \"" + wrapper + "\"}");
		}
		if (converters)
			conf = default_config(dir,
			    ", \"symbol_converters\": {\"pdb\": "
			    "\"" SYMCONVERT_PATH "\"}");
	}

	// The project's default symbol tag directory, where uploaded symbol
	// files end.
	std::string
	symbol_root() const
	{
		return dir.path + "/disk/acme/proj/minidump/anon";
	}
	void
	put_symbols(const std::string &relative, const std::string &text) const
	{
		std::filesystem::path file(symbol_root() + "/" + relative);
		std::filesystem::create_directories(file.parent_path());
		std::ofstream(file, std::ios::binary) << text;
	}

	// A symbol file uploaded as a user would; its conversion into the
	// store follows the reply.
	void
	upload_symbols(const std::string &text)
	{
		http_client c(port, "", 60000);
		http_response r = c.request("POST",
		    "/api/post?format=symbols&sync=1&token=" + kToken, text);
		EXPECT_EQ(r.status, 200) << r.body;
	}
	// Waits until the converted symbol file is in the store.
	bool
	converted(const std::string &relative)
	{
		for (int i = 0; i < 1200; i++) {
			if (std::filesystem::exists(
			        symbol_root() + "/" + relative))
				return true;
			usleep(100000);
		}
		return false;
	}

	// A synchronous submission: the object's identifier and fingerprint.
	submitted
	submit(const std::string &format, const std::string &body)
	{
		return submit_sync(port, kToken, "format=" + format, body);
	}

	// api/get of a rendering, with the object's fingerprint header.
	http_response
	get(const std::string &object, const std::string &resource)
	{
		http_client c(console_port, "", 120000);
		return c.request("GET",
		    "/api/get?universe=acme&project=proj&object=" + object +
		        "&resource=" + resource + "&token=" + kToken);
	}

	// api/get of a rendering in a session.
	http_response
	get_in(const std::string &session, const std::string &object,
	    const std::string &resource)
	{
		http_client c(console_port, "", 120000);
		return c.request("GET",
		    "/api/get?universe=acme&project=proj&object=" + object +
		        "&resource=" + resource,
		    "", "Cookie: token=" + session + "\r\n");
	}

	// The values of the columns of the one row with this fingerprint.
	std::map<std::string, std::string>
	row(const std::string &fingerprint,
	    const std::vector<std::string> &columns)
	{
		std::string select;
		for (const std::string &c : columns)
			select += (select.empty() ? "\"" : ",\"") + c + "\"";
		http_client c(console_port, "", 60000);
		http_response r = c.request("POST",
		    "/api/query?universe=acme&project=proj&token=" + kToken,
		    "{\"filter\":[{\"fingerprint\":[[\"equal\",\"" +
		        fingerprint + "\"]]}],\"select\":[" + select + "]}");
		EXPECT_EQ(r.status, 200) << r.body;
		std::map<std::string, std::string> out;
		json_object *doc = json_tokener_parse(r.body.c_str()),
		            *response, *values;
		if (doc == nullptr ||
		    !json_object_object_get_ex(doc, "response", &response) ||
		    !json_object_object_get_ex(response, "values", &values)) {
			ADD_FAILURE() << r.body;
			json_object_put(doc);
			return out;
		}
		// Each column: ["*", [value, count], ...] in run-length form.
		for (size_t i = 0;
		     i < columns.size() && i < json_object_array_length(values);
		     i++) {
			json_object *col = json_object_array_get_idx(values, i);
			json_object *run = json_object_array_get_idx(col, 1);
			json_object *v = run != nullptr
			    ? json_object_array_get_idx(run, 0)
			    : nullptr;
			if (run != nullptr &&
			    json_object_array_length(col) == 2)
				out[columns[i]] = v == nullptr
				    ? "null"
				    : json_object_get_string(v);
			else
				ADD_FAILURE() << "not one row: " << r.body;
		}
		json_object_put(doc);
		return out;
	}
};

// One frame of the crashed thread of a JSON rendering.
struct rendered_frame {
	std::string function, file, module;
	int line;
	bool operator==(const rendered_frame &) const = default;
};

std::ostream &
operator<<(std::ostream &os, const rendered_frame &f)
{
	return os << f.module << "!" << f.function << " " << f.file << ":"
	          << f.line;
}

// Calls `each` with every frame of the crashed thread of a JSON rendering;
// its crash reason in *reason.
template <typename F>
void
for_each_crashed_frame(const std::string &json, std::string *reason, F each)
{
	json_object *doc = json_tokener_parse(json.c_str()), *threads, *crash,
	            *v;
	if (doc == nullptr) {
		ADD_FAILURE() << "not JSON: " << json;
		return;
	}
	if (json_object_object_get_ex(doc, "crash", &crash) &&
	    json_object_object_get_ex(crash, "reason", &v))
		*reason = json_object_get_string(v);
	if (json_object_object_get_ex(doc, "threads", &threads)) {
		for (size_t i = 0; i < json_object_array_length(threads); i++) {
			json_object *t = json_object_array_get_idx(threads, i),
			            *c, *frames;
			if (!json_object_object_get_ex(t, "crashed", &c) ||
			    !json_object_get_boolean(c) ||
			    !json_object_object_get_ex(t, "frames", &frames))
				continue;
			for (size_t j = 0; j < json_object_array_length(frames);
			     j++)
				each(json_object_array_get_idx(frames, j));
		}
	}
	json_object_put(doc);
}

std::string
member_text(json_object *o, const char *name)
{
	json_object *m;
	return json_object_object_get_ex(o, name, &m)
	    ? std::string(json_object_get_string(m))
	    : std::string();
}

// The crashed thread's frames of a JSON rendering, and its crash reason.
std::vector<rendered_frame>
crashed_frames(const std::string &json, std::string *reason)
{
	std::vector<rendered_frame> out;
	for_each_crashed_frame(json, reason, [&](json_object *f) {
		out.push_back({member_text(f, "function"),
		    member_text(f, "file"), member_text(f, "module"),
		    atoi(member_text(f, "line").c_str())});
	});
	return out;
}

// The function names of a stored call stack, in order.
std::vector<std::string>
frames(const std::string &callstack)
{
	std::vector<std::string> out;
	json_object *doc = json_tokener_parse(callstack.c_str()), *list;
	if (doc != nullptr && json_object_object_get_ex(doc, "frame", &list))
		for (size_t i = 0; i < json_object_array_length(list); i++)
			out.push_back(json_object_get_string(
			    json_object_array_get_idx(list, i)));
	json_object_put(doc);
	return out;
}

// A program's minidump, before and after its symbols reach the project's
// symbol store; once with frame pointers and once built with
// -O2 -fomit-frame-pointer, whose stack only call-frame information walks.
TEST(NativeSubmission, MinidumpOfAProgramBuiltHere)
{
	native_server s;
	const char *const builds[] = {
	    "-O0 -fno-omit-frame-pointer", "-O2 -fomit-frame-pointer"};
	scratch_dir work[2];
	real_process::Crash crash[2];
	for (int i = 0; i < 2; i++) {
		real_process::BuildAndRun(work[i].path, builds[i], &crash[i]);
		ASSERT_FALSE(HasFatalFailure()) << builds[i];
	}
	const std::vector<std::string> columns = {
	    "callstack", "error.message", "fingerprint"};
	ravlend_result r = s.run([&] {
		// Without symbols: the faulting thread by module only; the
		// signature holds the faulting place, module and offset.
		std::string bare[2], bare_object;
		for (int i = 0; i < 2; i++) {
			SCOPED_TRACE(builds[i]);
			auto submitted =
			    s.submit("minidump", crash[i].Minidump());
			bare[i] = submitted.fingerprint;
			bare_object = submitted.object;
			auto row = s.row(bare[i], columns);
			std::vector<std::string> f = frames(row["callstack"]);
			ASSERT_FALSE(f.empty()) << row["callstack"];
			char place[64];
			snprintf(place, sizeof place, "crasher+0x%llx",
			    (unsigned long long)(crash[i].capture.regs[16] -
			        crash[i].capture.modules[0].base));
			EXPECT_EQ(f[0], place);
			EXPECT_EQ(row["error.message"].rfind("SIGSEGV", 0), 0u)
			    << row["error.message"];
		}
		// Its JSON rendering: frames by module (and offset) only.
		http_response got = s.get(bare_object, "json.gz");
		ASSERT_EQ(got.status, 200) << got.body;
		EXPECT_EQ(got.header("X-Object-Fingerprint"), bare[1]);
		std::string reason;
		std::vector<rendered_frame> rf =
		    crashed_frames(gunzip(got.body), &reason);
		ASSERT_FALSE(rf.empty());
		EXPECT_EQ(rf[0], (rendered_frame{"", "", "crasher", 0}));
		EXPECT_EQ(reason.rfind("SIGSEGV", 0), 0u) << reason;

		for (int i = 0; i < 2; i++)
			s.put_symbols(crash[i].SymbolPath(), crash[i].symb);
		// The system's libraries too, so that the walk goes on through
		// them by their call-frame information instead of scanning their
		// stack for what looks like return addresses.
		for (const auto &m : crash[0].capture.modules) {
			dumpkit::Module *module = nullptr;
			if (m.path == "-" ||
			    !dumpkit::ReadSymbolData(m.path, {},
			        dumpkit::DumpOptions(
			            dumpkit::ALL_SYMBOL_DATA, true, false),
			        &module))
				continue;
			std::unique_ptr<dumpkit::Module> owned(module);
			s.put_symbols(module->name() + "/" +
			        module->identifier() + "/" + module->name() +
			        ".symb",
			    real_process::ToSymb(*module));
		}

		for (int i = 0; i < 2; i++) {
			SCOPED_TRACE(builds[i]);
			auto named = s.submit("minidump", crash[i].Minidump());
			EXPECT_NE(named.fingerprint, bare[i]);
			auto row = s.row(named.fingerprint, columns);
			EXPECT_EQ(row["fingerprint"], named.fingerprint);
			std::vector<std::string> f = frames(row["callstack"]);
			ASSERT_GE(f.size(), 4u) << row["callstack"];
			EXPECT_EQ(
			    std::vector<std::string>(f.begin(), f.begin() + 4),
			    (std::vector<std::string>{
			        "crash_here", "middle", "outer", "main"}))
			    << row["callstack"];
			EXPECT_EQ(row["error.message"].rfind("SIGSEGV", 0), 0u)
			    << row["error.message"];

			// api/get of its JSON rendering: the program's own functions,
			// files and lines, in order (the innermost line is the one the
			// compiler gave the return from getcontext), and the fingerprint.
			http_response got = s.get(named.object, "json.gz");
			ASSERT_EQ(got.status, 200) << got.body;
			EXPECT_EQ(got.header("Content-Encoding"), "gzip");
			EXPECT_EQ(got.header("X-Object-Fingerprint"),
			    named.fingerprint);
			std::string reason;
			std::vector<rendered_frame> rf =
			    crashed_frames(gunzip(got.body), &reason);
			ASSERT_GE(rf.size(), 4u);
			const std::string &src = crash[i].source;
			EXPECT_EQ(std::vector<rendered_frame>(
			              rf.begin() + 1, rf.begin() + 4),
			    (std::vector<rendered_frame>{
			        {"middle", src, "crasher",
			            real_process::LineOf("/*MIDDLE*/")},
			        {"outer", src, "crasher",
			            real_process::LineOf("/*OUTER*/")},
			        {"main", src, "crasher",
			            real_process::LineOf("/*MAIN*/")}}));
			EXPECT_EQ(rf[0].function, "crash_here");
			EXPECT_EQ(rf[0].file, src);
			EXPECT_GT(rf[0].line, 0);
			EXPECT_EQ(reason.rfind("SIGSEGV", 0), 0u) << reason;
			// Made once: the second request is served from the kept one.
			EXPECT_EQ(
			    s.get(named.object, "json.gz").body, got.body);
		}
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// A dump whose writer left its time stamp at 0 is still a crash: it is
// indexed (found by api/query) under the time it was received.
// A minidump of /usr/bin/demo whose thread 77 crashed with SIGSEGV.
struct demo_dump {
	synth::Stack stack{synth::kLittle, 0x7ffd0000};
	synth::Dump dump;
	demo_dump()
	{
		stack.Word(64, 0).Word(64, 0x401234).Fill(64);
		synth::AMD64Ctx ctx;
		ctx.rip = 0x401100;
		ctx.rsp() = 0x7ffd0000;
		dump.SystemInfo(9, 0x8201)
		    .Module({.base = 0x400000,
		        .size = 0x10000,
		        .name = "/usr/bin/demo",
		        .cv = synth::ElfCV{{0xde, 0xad, 0xbe, 0xef}}})
		    .Thread(77, ctx, &stack)
		    .Exception(77, 11, 0, 0x401100);
	}
};

TEST(NativeSubmission, MinidumpWithoutTimeStampTakesItsReceiveTime)
{
	native_server s;
	demo_dump demo;
	synth::Dump &dump = demo.dump;
	dump.HeaderTimeDateStamp(0);
	ravlend_result r = s.run([&] {
		const uint64_t before = (uint64_t)time(nullptr);
		auto submitted = s.submit("minidump", dump.Bytes());
		ASSERT_FALSE(submitted.fingerprint.empty());
		auto row = s.row(submitted.fingerprint,
		    {"timestamp", "timestamp.received", "error.message"});
		EXPECT_EQ(row["timestamp"], row["timestamp.received"]);
		EXPECT_GE(
		    strtoull(row["timestamp"].c_str(), nullptr, 10), before);
		EXPECT_EQ(row["error.message"].rfind("SIGSEGV", 0), 0u)
		    << row["error.message"];
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// A dump whose processing fails for the server's reason (its symbol folder
// cannot be looked into: a name that loops) is no refusal of the client's:
// a waiting client is answered as by a server that failed, and a dump that
// was acknowledged is kept, never set aside, and indexed once the store
// answers.
TEST(NativeSubmission, ADumpTheSymbolStoreFailsIsKeptNotRefused)
{
	native_server s;
	// A retry round every second.
	std::string text = shell_output("cat '" + s.conf + "'");
	text.insert(text.rfind('}'), ", \"loader\": {\"retry_interval\": 1}");
	s.dir.file("ravlend.conf", text);
	std::filesystem::create_directories(s.symbol_root());
	const std::string loop = s.symbol_root() + "/demo";
	ASSERT_EQ(symlink("demo", loop.c_str()), 0);
	demo_dump demo;
	const std::string body = demo.dump.Bytes();
	const std::string failure =
	    "failed to process minidump: symbol lookup interrupted";
	ravlend_result r = s.run([&] {
		http_client c(s.port, "", 60000);
		http_response waited = c.request("POST",
		    "/api/post?format=minidump&sync=1&token=" + kToken, body);
		EXPECT_GE(waited.status, 500) << waited.body;
		EXPECT_LT(waited.status, 600) << waited.body;

		http_response sent = c.request(
		    "POST", "/api/post?format=minidump&token=" + kToken, body);
		EXPECT_EQ(sent.status, 200) << sent.body;
		ASSERT_TRUE(s.process->wait_for("Indexing failed (" + failure));
		ASSERT_EQ(unlink(loop.c_str()), 0);

		http_client q(s.console_port, "", 60000);
		std::string rows;
		for (int i = 0; i < 600; i++) {
			rows = q.request("POST",
			            "/api/"
			            "query?universe=acme&project=proj&token=" +
			                kToken,
			            "{\"select\":[\"callstack\"]}")
			           .body;
			if (rows.find("demo") != std::string::npos)
				break;
			usleep(100000);
		}
		EXPECT_NE(rows.find("demo"), std::string::npos) << rows;
		EXPECT_EQ(s.process->err().find("Unable to index"),
		    std::string::npos);
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// A new dump's indexing reads its content from the copy kept in memory as
// it was written, or, when larger than a copy holds (4 MiB), from its file:
// the same crash either way, sent as the body or as a form's file (which
// announces more bytes than the dump has). Cut short, both are refused
// alike and nothing is stored.
TEST(NativeSubmission, MinidumpFromItsCopyInMemoryOrItsFileGivesTheSameCrash)
{
	native_server s;
	demo_dump demo;
	demo.dump.Dumpkit(3, 9999, 9999)
	    .Linux(0x47670004, "Name:\tdemo\nVmRSS:\t  2048 kB\nThreads:\t3\n");
	const std::string small = demo.dump.Bytes();
	synth::Section padding;
	padding.Fill((5 << 20) + 123, 0x5a);
	demo.dump.Stream(0x7fff0001, padding); // a stream nobody reads
	const std::string large = demo.dump.Bytes();
	ASSERT_GT(large.size(), size_t(4 << 20));
	const std::string boundary = "----dump-boundary";
	auto form = [&](const std::string &dump) {
		return "--" + boundary +
		    "\r\nContent-Disposition: form-data; "
		    "name=\"upload_file_minidump\"; "
		    "filename=\"a.dmp\"\r\n\r\n" +
		    dump + "\r\n--" + boundary + "--\r\n";
	};
	const std::string form_type =
	    "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";
	const struct {
		const char *what;
		std::string body, headers;
	} forms[] = {
	    {"kept in memory", small, ""},
	    {"read from its file", large, ""},
	    {"in a form, kept", form(small), form_type},
	    {"in a form, from its file", form(large), form_type},
	};
	const std::vector<std::string> columns = {"callstack", "fingerprint",
	    "error.message", "fault.address", "classifiers", "vm.rss.size",
	    "process.thread.count"};
	const std::string path =
	    "/api/post?format=minidump&sync=1&token=" + kToken;
	ravlend_result r = s.run([&] {
		std::string fingerprint;
		std::map<std::string, std::string> first;
		for (const auto &f : forms) {
			SCOPED_TRACE(f.what);
			http_client c(s.port, "", 60000);
			http_response got =
			    c.request("POST", path, f.body, f.headers);
			ASSERT_EQ(got.status, 200) << got.body;
			std::smatch m;
			ASSERT_TRUE(std::regex_search(got.body, m,
			    std::regex("\"fingerprint\":\"([0-9a-f]+)\"")))
			    << got.body;
			if (fingerprint.empty())
				fingerprint = m[1];
			EXPECT_EQ(m[1], fingerprint);
			// One value a column over every row so far: the same.
			std::map<std::string, std::string> row =
			    s.row(fingerprint, columns);
			if (first.empty())
				first = row;
			EXPECT_EQ(row, first);
		}
		EXPECT_EQ(
		    first["vm.rss.size"], "2048"); // kB, as the status gives it
		EXPECT_EQ(first["error.message"].rfind("SIGSEGV", 0), 0u);
		EXPECT_NE(first["callstack"].find("demo"), std::string::npos)
		    << first["callstack"];

		// Cut short, one to a third (kept in memory), the other past
		// what a copy holds (read from its file): each refused, nothing
		// stored.
		const std::string cut[] = {small.substr(0, small.size() / 3),
		    large.substr(0, (4 << 20) + 4096)};
		for (const std::string &body : cut) {
			http_client c(s.port, "", 60000);
			http_response got = c.request("POST", path, body);
			EXPECT_NE(got.status, 200) << body.size() << got.body;
		}
		std::map<std::string, std::string> after =
		    s.row(fingerprint, columns);
		EXPECT_EQ(after, first);
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// A PLCrashReporter report, symbolicated from a text symbol file; the render
// program named by the configuration.
TEST(NativeSubmission, PlcrashReporterReport)
{
	native_server s(true);
	s.put_symbols(std::string("App/") + plcrash_test::kAppId + "/App.sym",
	    std::string("MODULE mac x86_64 ") + plcrash_test::kAppId +
	        " App\n"
	        "FILE 0 main.m\nFUNC 100 20 0 -[Crasher crash]\n100 20 14 0\n"
	        "FUNC 200 20 0 main\n200 20 30 0\n");
	ravlend_result r = s.run([&] {
		auto report =
		    s.submit("plcrash", plcrash_test::ReportSpec().Bytes());
		auto row = s.row(report.fingerprint,
		    {"callstack", "signal_name", "fingerprint"});
		EXPECT_EQ(row["callstack"],
		    R"({"frame":["-[Crasher crash]","main"]})");
		EXPECT_EQ(row["signal_name"], "SIGSEGV");
		EXPECT_EQ(row["fingerprint"], report.fingerprint);

		http_response got = s.get(report.object, "json.gz");
		ASSERT_EQ(got.status, 200) << got.body;
		EXPECT_EQ(
		    got.header("X-Object-Fingerprint"), report.fingerprint);
		std::string reason;
		std::vector<rendered_frame> rf =
		    crashed_frames(gunzip(got.body), &reason);
		EXPECT_EQ(rf,
		    (std::vector<rendered_frame>{
		        {"-[Crasher crash]", "main.m", "App", 14},
		        {"main", "main.m", "App", 30}, {"", "", "", 0}}));
		// The program, the object's file, the resource's path beside it,
		// the project's symbol root and the download folder.
		std::ifstream in(s.dir.path + "/render.args");
		std::string args(std::istreambuf_iterator<char>(in), {});
		EXPECT_TRUE(std::regex_match(args,
		    std::regex(s.dir.path + "/render.sh\n" + s.dir.path +
		        "/disk/acme/proj/_objects/0000/tx\\.0001\\.plcrash\n" +
		        s.dir.path +
		        "/disk/acme/proj/_objects/0000/"
		        "tx\\.0001\\.blob:json\\.gz\n" +
		        s.dir.path +
		        "/disk/acme/proj/minidump\n/var/kestrad/symbols\n")))
		    << args;
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// What a user does: the symbols of a program built here, converted by our
// symdump and uploaded through the submission endpoint (the program's and
// those of the system libraries it ran with), then the program's minidump;
// api/query and api/get show its symbolicated crashing stack, crash reason
// and fingerprint.
TEST(NativeSubmission, UploadedSymbolsOfAProgramBuiltHere)
{
	native_server s(false, true);
	scratch_dir work;
	real_process::Crash crash;
	real_process::BuildAndRun(
	    work.path, "-O2 -fomit-frame-pointer", &crash);
	ASSERT_FALSE(HasFatalFailure());
	std::vector<std::string> sym_files;
	for (const auto &m : crash.capture.modules) {
		std::string path = m.path == "-" ? crash.program : m.path;
		std::string out =
		    work.path + "/" + std::to_string(sym_files.size()) + ".sym";
		if (std::system(("'" SYMDUMP_PATH "' '" + path + "' > '" + out +
		        "' 2>/dev/null")
		                    .c_str()) == 0)
			sym_files.push_back(out);
	}
	ASSERT_FALSE(sym_files.empty());
	ravlend_result r = s.run([&] {
		for (const std::string &f : sym_files) {
			std::ifstream in(f, std::ios::binary);
			s.upload_symbols(std::string(
			    std::istreambuf_iterator<char>(in), {}));
		}
		ASSERT_TRUE(s.converted(crash.SymbolPath()));
		auto named = s.submit("minidump", crash.Minidump());
		auto row =
		    s.row(named.fingerprint, {"callstack", "error.message"});
		std::vector<std::string> f = frames(row["callstack"]);
		ASSERT_GE(f.size(), 4u) << row["callstack"];
		EXPECT_EQ(std::vector<std::string>(f.begin(), f.begin() + 4),
		    (std::vector<std::string>{
		        "crash_here", "middle", "outer", "main"}))
		    << row["callstack"];
		EXPECT_EQ(row["error.message"].rfind("SIGSEGV", 0), 0u)
		    << row["error.message"];

		http_response got = s.get(named.object, "json.gz");
		ASSERT_EQ(got.status, 200) << got.body;
		EXPECT_EQ(
		    got.header("X-Object-Fingerprint"), named.fingerprint);
		std::string reason;
		std::vector<rendered_frame> rf =
		    crashed_frames(gunzip(got.body), &reason);
		ASSERT_GE(rf.size(), 4u);
		const std::string &src = crash.source;
		EXPECT_EQ(
		    std::vector<rendered_frame>(rf.begin() + 1, rf.begin() + 4),
		    (std::vector<rendered_frame>{
		        {"middle", src, "crasher",
		            real_process::LineOf("/*MIDDLE*/")},
		        {"outer", src, "crasher",
		            real_process::LineOf("/*OUTER*/")},
		        {"main", src, "crasher",
		            real_process::LineOf("/*MAIN*/")}}));
		EXPECT_EQ(rf[0].function, "crash_here");
		EXPECT_EQ(reason.rfind("SIGSEGV", 0), 0u) << reason;
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// The same for PLCrashReporter: the symbols of a program built here with
// frame pointers, written by our symdump and uploaded, then the program's
// PLCrashReporter report (its modules as binary images, its crashed thread as
// the crash reporter lists it: the faulting instruction, then the return
// addresses). api/query and api/get show the symbolicated crashing stack,
// crash reason and fingerprint; a caller's line is that of its return
// address, as the report gives it.
TEST(NativeSubmission, PlcrashReporterReportOfAProgramBuiltHere)
{
	native_server s(false, true);
	scratch_dir work;
	real_process::Crash crash;
	real_process::BuildAndRun(
	    work.path, "-O0 -fno-omit-frame-pointer", &crash);
	ASSERT_FALSE(HasFatalFailure());
	const std::vector<uint64_t> pcs =
	    real_process::FramePointerWalk(crash.capture);
	ASSERT_GE(pcs.size(), 4u);
	const std::string sym =
	    shell_output("'" SYMDUMP_PATH "' '" + crash.program + "'");
	ASSERT_EQ(
	    sym.rfind(
	        "MODULE Linux x86_64 " + crash.debug_id + " crasher\n", 0),
	    0u)
	    << sym;
	const uint64_t base = crash.capture.modules[0].base;
	const std::string &src = crash.source;
	std::vector<rendered_frame> expected;
	const char *const functions[] = {
	    "crash_here", "middle", "outer", "main"};
	// A caller's line is its call's, the instruction before its return
	// address (the marked line), as gdb shows it.
	for (int i = 0; i < 4; i++)
		expected.push_back({functions[i], src, "crasher",
		    crash.LineAt(pcs[i] - (i > 0 ? 1 : 0) - base)});
	ravlend_result r = s.run([&] {
		// Before its symbols: the program's frames by module only.
		auto bare =
		    s.submit("plcrash", real_process::PlcrashReport(crash.capture, crash.program));
		auto bare_row = s.row(bare.fingerprint, {"callstack"});
		std::vector<std::string> f = frames(bare_row["callstack"]);
		ASSERT_GE(f.size(), 4u) << bare_row["callstack"];
		char place[64];
		snprintf(place, sizeof place, "crasher+0x%llx",
		    (unsigned long long)(pcs[0] - base));
		EXPECT_EQ(f[0], place);

		s.upload_symbols(sym);
		ASSERT_TRUE(s.converted(crash.SymbolPath()));
		auto named =
		    s.submit("plcrash", real_process::PlcrashReport(crash.capture, crash.program));
		EXPECT_NE(named.fingerprint, bare.fingerprint);
		auto row = s.row(named.fingerprint,
		    {"callstack", "signal_name", "fingerprint"});
		EXPECT_EQ(row["fingerprint"], named.fingerprint);
		EXPECT_EQ(row["signal_name"], "SIGSEGV");
		f = frames(row["callstack"]);
		ASSERT_GE(f.size(), 4u) << row["callstack"];
		EXPECT_EQ(std::vector<std::string>(f.begin(), f.begin() + 4),
		    std::vector<std::string>(functions, functions + 4))
		    << row["callstack"];

		http_response got = s.get(named.object, "json.gz");
		ASSERT_EQ(got.status, 200) << got.body;
		EXPECT_EQ(got.header("Content-Encoding"), "gzip");
		EXPECT_EQ(
		    got.header("X-Object-Fingerprint"), named.fingerprint);
		std::string reason;
		std::vector<rendered_frame> rf =
		    crashed_frames(gunzip(got.body), &reason);
		ASSERT_EQ(rf.size(), pcs.size());
		EXPECT_EQ(
		    std::vector<rendered_frame>(rf.begin(), rf.begin() + 4),
		    expected);
		EXPECT_EQ(reason, "SIGSEGV");
		// The callers' lines are the marked calls.
		const char *const markers[] = {
		    "/*MIDDLE*/", "/*OUTER*/", "/*MAIN*/"};
		for (int i = 1; i < 4; i++)
			EXPECT_EQ(rf[i].line, real_process::LineOf(markers[i - 1]))
			    << rf[i];

		// The same crash as a minidump: the same frames and lines,
		// and one group with the report.
		auto dump = s.submit("minidump", crash.Minidump());
		EXPECT_EQ(dump.fingerprint, named.fingerprint)
		    << s.row(dump.fingerprint, {"callstack"})["callstack"]
		    << " and " << row["callstack"];
		got = s.get(dump.object, "json.gz");
		ASSERT_EQ(got.status, 200) << got.body;
		std::vector<rendered_frame> walked =
		    crashed_frames(gunzip(got.body), &reason);
		ASSERT_GE(walked.size(), 4u);
		EXPECT_EQ(
		    std::vector<rendered_frame>(walked.begin(), walked.begin() + 4),
		    expected);
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// The renderings of a minidump over HTTP: "txt.gz" in a session and
// "json.gz", each made once by the render program and then served as kept.
// While a rendering runs, a second request for the object is refused with
// "action in progress", the server busy (503); what no rendering exists
// for is "resource not found". The render program waits at a gate the
// test opens.
TEST(NativeSubmission, RenderingsOverHttp)
{
	native_server s;
	s.password("Root-Passw0rd!");
	const std::string starts = s.dir.path + "/starts",
	                  open = s.dir.path + "/open";
	const std::string gate = s.dir.file("gate.sh",
	    "#!/bin/sh\n"
	    "echo \"$2\" >> '" +
	        starts +
	        "'\n"
	        "while [ ! -e '" +
	        open +
	        "' ]; do sleep 0.05; done\n"
	        "exec '" RENDER_PATH "' \"$@\"\n",
	    0755);
	s.conf = default_config(
	    s.dir, ", \"dumpkit\": {\"render\": \"" + gate + "\"}");
	scratch_dir work;
	real_process::Crash crash;
	real_process::BuildAndRun(
	    work.path, "-O0 -fno-omit-frame-pointer", &crash);
	ASSERT_FALSE(HasFatalFailure());
	s.put_symbols(crash.SymbolPath(), crash.symb);
	auto started = [&] {
		std::ifstream in(starts);
		std::string all(std::istreambuf_iterator<char>(in), {});
		return (size_t)std::count(all.begin(), all.end(), '\n');
	};
	ravlend_result r = s.run([&] {
		const std::string session = s.login("Root-Passw0rd!");
		ASSERT_FALSE(session.empty());
		auto dump = s.submit("minidump", crash.Minidump());
		auto report =
		    s.submit("plcrash", plcrash_test::ReportSpec().Bytes());

		auto first = std::async(std::launch::async,
		    [&] { return s.get_in(session, dump.object, "txt.gz"); });
		// Opened however this ends, before the request is waited for.
		struct gate_opener {
			std::string path;
			~gate_opener() { std::ofstream(path).put('\n'); }
		} opener{open};
		for (int i = 0; i < 1200 && started() == 0; i++)
			usleep(100000);
		ASSERT_EQ(started(), 1u);
		const std::string busy = "{\"error\":{\"code\":65537, "
		                         "\"message\":\"action in progress\"}}";
		for (const char *resource : {"txt.gz", "json.gz"}) {
			http_response again =
			    s.get_in(session, dump.object, resource);
			EXPECT_EQ(again.status, 503) << resource;
			EXPECT_EQ(again.body, busy) << resource;
		}
		std::ofstream(open).put('\n');
		http_response txt = first.get();
		ASSERT_EQ(txt.status, 200) << txt.body;
		EXPECT_EQ(txt.header("Content-Encoding"), "gzip");
		EXPECT_EQ(txt.header("Content-Type"), "text/plain");
		EXPECT_EQ(txt.header("Content-Disposition"),
		    "inline; filename=\"" + dump.object + ".txt\"");
		EXPECT_EQ(txt.header("X-Object-Fingerprint"), dump.fingerprint);
		const std::string text = gunzip(txt.body);
		for (const std::string &line :
		    {std::string("Crash reason: SIGSEGV"),
		        std::string("\nThread 4242 (crashed)\n"),
		        "\n  1  crasher!middle [crasher.c : " +
		            std::to_string(real_process::LineOf("/*MIDDLE*/")) +
		            "] (cfi)\n",
		        "\n  2  crasher!outer [crasher.c : " +
		            std::to_string(real_process::LineOf("/*OUTER*/")) +
		            "] (cfi)\n",
		        "\n  3  crasher!main [crasher.c : " +
		            std::to_string(real_process::LineOf("/*MAIN*/")) +
		            "] (cfi)\n",
		        crash.program + "  " + crash.debug_id + "\n"})
			EXPECT_NE(text.find(line), std::string::npos)
			    << line << "\nin:\n"
			    << text;
		EXPECT_NE(text.find("\n  0  crasher!crash_here [crasher.c : "),
		    std::string::npos)
		    << text;

		// Kept: served again without the render program.
		EXPECT_EQ(
		    s.get_in(session, dump.object, "txt.gz").body, txt.body);
		http_response json = s.get(dump.object, "json.gz");
		ASSERT_EQ(json.status, 200) << json.body;
		EXPECT_EQ(json.header("Content-Encoding"), "gzip");
		EXPECT_EQ(json.header("Content-Type"), "application/json");
		EXPECT_EQ(json.header("Content-Disposition"),
		    "inline; filename=\"" + dump.object + ".json\"");
		std::string reason;
		std::vector<rendered_frame> rf =
		    crashed_frames(gunzip(json.body), &reason);
		ASSERT_GE(rf.size(), 2u);
		EXPECT_EQ(rf[1],
		    (rendered_frame{"middle", crash.source, "crasher",
		        real_process::LineOf("/*MIDDLE*/")}));
		EXPECT_EQ(s.get(dump.object, "json.gz").body, json.body);
		EXPECT_EQ(started(), 2u);

		const struct {
			const char *what;
			std::string session, object, resource;
			int status;
			std::string body;
		} refused[] = {
		    {"no text rendering of a report", session, report.object,
		        "txt.gz", 404,
		        "{\"error\":{\"code\":4, \"message\":\"resource not "
		        "found\"}}"},
		    {"an unknown rendering", session, dump.object, "html", 404,
		        "{\"error\":{\"code\":4, \"message\":\"resource not "
		        "found\"}}"},
		    {"text for an API token", "", dump.object, "txt.gz", 400,
		        "{\"error\":{\"code\":32771, \"message\":\"invalid "
		        "parameter 'resource'\"}}"},
		};
		for (const auto &c : refused) {
			http_response got = c.session.empty()
			    ? s.get(c.object, c.resource)
			    : s.get_in(c.session, c.object, c.resource);
			EXPECT_EQ(got.status, c.status) << c.what;
			EXPECT_EQ(got.body, c.body) << c.what;
		}
		EXPECT_EQ(started(), 2u);
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// One physical frame of a walk: "<module>+0x<offset>" and its function name.
struct placed_frame {
	std::string place, function;
};

// The physical frames of the crashed thread of a JSON rendering: inline
// frames come just before the frame that holds them, at the same address.
// With `collapse` false, every frame (for a walk that has no inline frames,
// where a recursion's frames share their address).
std::vector<placed_frame>
physical_frames(const std::string &json, bool collapse = true)
{
	std::vector<placed_frame> out;
	std::string reason, last_address;
	for_each_crashed_frame(json, &reason, [&](json_object *f) {
		const std::string address = member_text(f, "address");
		char offset[32];
		snprintf(offset, sizeof offset, "+0x%llx",
		    strtoull(member_text(f, "offset").c_str(), nullptr, 0));
		placed_frame p{member_text(f, "module") + offset,
		    member_text(f, "function")};
		if (collapse && !out.empty() && address == last_address)
			out.back() = p;
		else
			out.push_back(p);
		last_address = address;
	});
	return out;
}

// symdump's text symbols of the file at `path`, paired with its separate
// debug file under /usr/lib/debug; in *place where a symbol store keeps
// them (empty when symdump wrote no module).
std::string
symdump_text(const std::string &path, std::string *place)
{
	std::string text = shell_output("'" SYMDUMP_PATH
	                                "' -d /usr/lib/debug '" +
	    path + "' 2>/dev/null");
	std::istringstream head(text);
	std::string word, os, arch, id, name;
	head >> word >> os >> arch >> id >> name;
	EXPECT_EQ(word, "MODULE") << path;
	*place = word == "MODULE" ? name + "/" + id + "/" + name + ".symb" : "";
	return text;
}

// Real crashes compared with gdb on the same process: a C program faulting
// in its own code, in abort() and on a thread of its own, and a C++ program
// faulting in its own shared library, each built -O0 with frame pointers
// and -O2 without, with the compilers' default debug format. The symbols of
// every module, the system's libraries paired with their separate debug
// files, are converted by symdump and uploaded. Each crash runs twice: under
// gdb, and alone with an empty environment and a longer command line (another
// stack layout and address). The walk equals gdb's chain of frames (the
// tail-call frames gdb makes up from call-site information aside) and ends
// where gdb's does, at _start or at the thread's start routine; the names of
// the program's functions are nm's; both runs of a crash share one
// fingerprint, which no other crash site has.
TEST(NativeSubmission, OneCrashOneGroupAsGdbSeesIt)
{
	if (shell_output("command -v gdb").empty())
		RVL_MISSING_TOOL("gdb");
	native_server s(false, true);
	const char *const flags[] = {
	    "-O0 -fno-omit-frame-pointer", "-O2 -fomit-frame-pointer"};
	scratch_dir work;
	struct crash_case {
		std::string name;
		crashing::Program program;
		const char *outermost;
		int build;
		real_process::Crash run[2]; // under gdb, alone
		std::vector<std::string> gdb_chain;
	};
	std::vector<crash_case> cases;
	for (int b = 0; b < 2; b++) {
		const std::string dir = work.path + "/" + std::to_string(b);
		std::filesystem::create_directories(dir);
		crashing::Program c, cxx;
		crashing::Build(dir, flags[b], &c, &cxx);
		ASSERT_FALSE(HasFatalFailure()) << flags[b];
		const std::string f = std::string(" ") + flags[b];
		cases.push_back({"C fault" + f, {c.path, {"0"}}, "_start", b});
		cases.push_back({"C abort()" + f, {c.path, {"1"}}, "_start", b});
		cases.push_back({"C thread" + f, {c.path, {"2"}}, "clone3", b});
		cases.push_back({"C++ library" + f, {cxx.path, {}}, "_start", b});
	}
	// Each crash under gdb, then alone; the cases two at a time.
	const std::string padding(3000, 'p');
	auto run_case = [&](size_t i) {
		crash_case &k = cases[i];
		SCOPED_TRACE(k.name);
		const std::string capture = work.path + "/capture" +
		    std::to_string(i);
		std::vector<crashing::GdbFrame> gdb_frames;
		crashing::RunUnderGdb(k.program,
		    "HOME=/ RAVLEN_TEST=" + std::string(200, 'e'), capture + "a",
		    &gdb_frames, &k.run[0].capture);
		if (HasFatalFailure())
			return;
		crashing::RunAlone(
		    k.program, "", padding, capture + "b", &k.run[1].capture);
		if (HasFatalFailure())
			return;
		EXPECT_NE(k.run[0].capture.regs[4], k.run[1].capture.regs[4])
		    << "the runs' stacks lie at the same address";
		for (real_process::Crash &r : k.run)
			r.program = k.program.path;
		// gdb's physical frames, by module and offset.
		std::vector<crashing::GdbFrame> physical;
		crashing::GdbPlaces(gdb_frames, k.program, k.run[0].capture,
		    &physical, &k.gdb_chain);
		EXPECT_EQ(gdb_frames.back().name, k.outermost);
	};
	for (size_t i = 0; i < cases.size(); i += 2) {
		auto other = std::async(std::launch::async, run_case, i + 1);
		run_case(i);
		other.get();
	}
	ASSERT_FALSE(HasFailure());

	// The symbols of every module on the crashes' stacks, each converted
	// once.
	std::map<std::string, std::string> symbols; // path → text symbols
	std::vector<std::string> relative;          // places in the store
	for (const crash_case &k : cases)
		for (const auto &m : k.run[0].capture.modules) {
			const std::string path =
			    m.path == "-" ? k.program.path : m.path;
			const std::string base =
			    path.substr(path.rfind('/') + 1) + "+";
			if (symbols.count(path) ||
			    std::none_of(k.gdb_chain.begin(), k.gdb_chain.end(),
			        [&](const std::string &place) {
				        return place.rfind(base, 0) == 0;
			        }))
				continue;
			std::string place;
			symbols[path] = symdump_text(path, &place);
			ASSERT_FALSE(place.empty()) << path;
			relative.push_back(place);
		}
	// No function record carries the name of a split-off cold part where
	// nm names the function itself.
	for (const auto &[path, text] : symbols) {
		if (path.find(work.path) != 0)
			continue;
		SCOPED_TRACE(path);
		const auto nm = crashing::NmFunctions(path);
		std::istringstream lines(text);
		std::string line;
		while (std::getline(lines, line)) {
			if (line.rfind("FUNC ", 0) != 0)
				continue;
			std::istringstream fields(line.substr(5));
			std::string m;
			uint64_t address, size, params;
			fields >> m;
			if (m != "m")
				address = std::stoull(m, nullptr, 16);
			else
				fields >> std::hex >> address;
			fields >> std::hex >> size >> params;
			std::string name;
			std::getline(fields >> std::ws, name);
			for (const auto &[at, n] : nm) {
				if (at != address)
					continue;
				EXPECT_EQ(name, crashing::FunctionOfSymbol(n))
				    << line;
			}
		}
	}

	ravlend_result r = s.run([&] {
		for (const auto &[path, text] : symbols)
			s.upload_symbols(text);
		for (const std::string &rel : relative)
			ASSERT_TRUE(s.converted(rel)) << rel;
		// Fingerprint → case, per build.
		std::map<std::string, std::string> sites[2];
		std::map<std::string,
		    std::vector<std::pair<uint64_t, std::string>>>
		    nm;
		for (crash_case &k : cases) {
			SCOPED_TRACE(k.name);
			std::string fingerprint[2];
			for (int run = 0; run < 2; run++) {
				auto submitted =
				    s.submit("minidump", k.run[run].Minidump());
				fingerprint[run] = submitted.fingerprint;
				http_response got = s.get(submitted.object, "json.gz");
				ASSERT_EQ(got.status, 200) << got.body;
				std::vector<placed_frame> walked =
				    physical_frames(gunzip(got.body));
				std::vector<std::string> places;
				for (const placed_frame &f : walked)
					places.push_back(f.place);
				// Both runs: the same places, module-relative.
				size_t matched = 0;
				while (matched < places.size() &&
				    matched < k.gdb_chain.size() &&
				    places[matched] == k.gdb_chain[matched])
					matched++;
				printf("%s, run %d: %zu of %zu frames as gdb's, %zu "
				       "walked\n",
				    k.name.c_str(), run + 1, matched,
				    k.gdb_chain.size(), places.size());
				EXPECT_EQ(places, k.gdb_chain) << "run " << run + 1;
				ASSERT_FALSE(walked.empty());
				EXPECT_EQ(walked.back().place, k.gdb_chain.back())
				    << "nothing past the outermost frame";
				// The program's own functions are named as nm names
				// the function holding the address (a caller's return
				// address may lie just past it).
				for (size_t i = 0; i < walked.size(); i++) {
					const placed_frame &f = walked[i];
					const std::string module =
					    f.place.substr(0, f.place.find('+'));
					std::string file = k.program.path.substr(
					    0, k.program.path.rfind('/') + 1) + module;
					if (!std::filesystem::exists(file))
						continue;
					if (!nm.count(file))
						nm[file] = crashing::NmFunctions(file);
					EXPECT_EQ(f.function,
					    crashing::NmNameAt(nm[file],
					        std::stoull(f.place.substr(
					                        f.place.find('+') + 1),
					            nullptr, 16) -
					            (i > 0)))
					    << f.place;
				}
			}
			EXPECT_EQ(fingerprint[0], fingerprint[1])
			    << "one crash, one group";
			auto [other, fresh] =
			    sites[k.build].emplace(fingerprint[0], k.name);
			EXPECT_TRUE(fresh) << "same fingerprint as " << other->second;
		}
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// The fingerprints of real crashes as the symbols a project holds grow:
// none, the program's only, then every module's (the C library's and
// libstdc++'s paired with their separate debug files). The crash sites: a
// fault in the program's code on the main thread and on a thread of its own,
// strlen(NULL) and a memcpy() to nowhere inside the C library, an exception
// nobody catches (std::terminate, abort()), and unbounded recursion that
// overflows the stack, caught on a signal stack or by nobody (gdb captures
// that one). Each crash runs twice, as in the test above. In every setting
// both runs of a crash share one fingerprint and different sites differ
// (without any symbols or frame pointers the two faults in the program
// are one instruction, and the walk cannot tell them apart); a fault in
// the program's own code keeps its fingerprint when the system's symbols
// arrive. With every symbol
// the walk equals gdb's, frames are named as gdb names them, and assembly
// functions have the lines addr2line gives. In every setting the thread's
// walk ends where gdb's does, at clone3.
// The overflow leaves the stack pointer at or below the lowest mapped stack
// byte: below it when a store into a frame already reserved faults, at it
// when a push or call does (which of them meets the end of the stack
// depends on where the stack starts).
void
one_crash_one_group_across_symbol_settings(const char *flags)
{
	native_server s(false, true);
	scratch_dir work;
	const bool frame_pointers =
	    strstr(flags, "-fno-omit-frame-pointer") != nullptr;
	crashing::Program c, cxx, overflow;
	crashing::Build(work.path, flags, &c, &cxx, &overflow);
	ASSERT_FALSE(::testing::Test::HasFatalFailure());
	struct crash_case {
		std::string name, site;
		crashing::Program program;
		bool in_program;   // the fault lies in the program's own code
		bool gdb_captures; // no handler of its own
		std::string env;   // of both runs
		real_process::Crash run[2];
		std::vector<crashing::GdbFrame> gdb_frames; // physical ones
		std::vector<std::string> gdb_chain;
		bool inlined = false; // gdb shows inline frames
	};
	std::vector<crash_case> cases = {
	    {"fault", "fault", {c.path, {"0"}}, true, false},
	    {"thread", "thread", {c.path, {"2"}}, true, false},
	    {"strlen(NULL)", "strlen", {c.path, {"3"}}, false, false},
	    {"memcpy()", "memcpy", {c.path, {"4"}}, false, false},
	    // Debian's libstdc++6-12-dbg is a build of libstdc++ with its
	    // debugging information, which the program runs with.
	    {"uncaught exception", "terminate", {cxx.path, {"x", "throw"}},
	        false, false,
	        "LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/debug"},
	    {"overflow, signal stack", "overflow", {overflow.path, {"1"}},
	        true, false},
	    {"overflow, no handler", "overflow", {overflow.path, {"0"}}, true,
	        true},
	    // The walk goes on through the signal frame to the code the
	    // handler interrupted, with the C library's symbols or without.
	    {"fault in a signal handler", "signal", {c.path, {"5"}}, true,
	        false},
	    // Two abort() sites and two uncaught exceptions thrown at two
	    // sites: the program's frames past the C library's (and the C++
	    // library's) keep them apart without those libraries' symbols.
	    {"abort()", "abort", {c.path, {"1"}}, false, false},
	    {"abort() elsewhere", "give_up", {c.path, {"6"}}, false, false},
	    {"uncaught exception of the program", "refuse",
	        {cxx.path, {"x", "refuse"}}, false, false,
	        "LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/debug"},
	    // The stack runs out inside the C library's formatting or in the
	    // recursing function, as the environment has it: one group, whose
	    // call stack starts at the recursion (so the system's symbols do
	    // not change it either).
	    {"overflow in formatting", "chatter", {overflow.path, {"2"}}, true,
	        false},
	    {"overflow in formatting elsewhere", "natter",
	        {overflow.path, {"3"}}, true, false},
	};
	const std::string padding(3000, 'p');
	auto run_case = [&](size_t i) {
		crash_case &k = cases[i];
		SCOPED_TRACE(k.name);
		const std::string capture =
		    work.path + "/capture" + std::to_string(i);
		std::vector<crashing::GdbFrame> gdb_frames, again;
		crashing::RunUnderGdb(k.program,
		    k.env + " HOME=/ RAVLEN_TEST=" + std::string(200, 'e'),
		    capture + "a", &gdb_frames, &k.run[0].capture,
		    k.gdb_captures);
		if (::testing::Test::HasFatalFailure())
			return;
		if (k.gdb_captures) {
			crashing::Program padded = k.program;
			padded.args.push_back(padding);
			crashing::RunUnderGdb(padded, k.env, capture + "b", &again,
			    &k.run[1].capture, true);
		} else {
			crashing::RunAlone(k.program, k.env, padding,
			    capture + "b", &k.run[1].capture);
		}
		if (::testing::Test::HasFatalFailure())
			return;
		EXPECT_NE(k.run[0].capture.regs[4], k.run[1].capture.regs[4])
		    << "the runs' stacks lie at the same address";
		for (real_process::Crash &r : k.run) {
			r.program = k.program.path;
			if (k.site == "overflow")
				EXPECT_LE(r.capture.regs[4], r.capture.stack_start);
		}
		for (const crashing::GdbFrame &g : gdb_frames)
			k.inlined |= g.type == 2;
		crashing::GdbPlaces(gdb_frames, k.program, k.run[0].capture,
		    &k.gdb_frames, &k.gdb_chain);
	};
	crashing::TwoAtATime(cases.size(), run_case);
	ASSERT_FALSE(::testing::Test::HasFailure());

	// The symbol files of the programs, then of every other module on
	// gdb's chains; and each module's separate debug file, for addr2line.
	std::map<std::string, std::string> program_symbols, system_symbols;
	std::vector<std::string> program_places, system_places;
	std::map<std::string, std::string> debug_file; // module name → file
	for (const crash_case &k : cases)
		for (const auto &m : k.run[0].capture.modules) {
			const std::string path =
			    m.path == "-" ? k.program.path : m.path;
			const std::string name = path.substr(path.rfind('/') + 1);
			const bool own = path.find(work.path) == 0;
			auto &symbols = own ? program_symbols : system_symbols;
			if (symbols.count(path) ||
			    std::none_of(k.gdb_chain.begin(), k.gdb_chain.end(),
			        [&](const std::string &place) {
				        return place.rfind(name + "+", 0) == 0;
			        }))
				continue;
			std::string place;
			symbols[path] = symdump_text(path, &place);
			ASSERT_FALSE(place.empty()) << path;
			(own ? program_places : system_places).push_back(place);
			std::string hex;
			for (uint8_t b : m.build_id) {
				char two[3];
				snprintf(two, sizeof two, "%02x", b);
				hex += two;
			}
			const std::string separate = "/usr/lib/debug/.build-id/" +
			    hex.substr(0, 2) + "/" + hex.substr(2) + ".debug";
			debug_file[name] =
			    std::filesystem::exists(separate) ? separate : path;
		}

	const char *const settings[] = {"no symbols", "the program's symbols",
	    "all symbols"};
	// fingerprint[setting][case][run]
	std::vector<std::vector<std::array<std::string, 2>>> fingerprint(
	    3, std::vector<std::array<std::string, 2>>(cases.size()));
	std::vector<std::vector<std::string>> signature(cases.size());
	std::vector<std::string> rendering(cases.size());
	ravlend_result r = s.run([&] {
		for (int setting = 0; setting < 3; setting++) {
			if (setting > 0) {
				for (const auto &[path, text] : setting == 1
				        ? program_symbols
				        : system_symbols)
					s.upload_symbols(text);
				for (const std::string &rel : setting == 1
				        ? program_places
				        : system_places)
					ASSERT_TRUE(s.converted(rel)) << rel;
			}
			for (size_t i = 0; i < cases.size(); i++)
				for (int run = 0; run < 2; run++) {
					auto submitted = s.submit(
					    "minidump", cases[i].run[run].Minidump());
					fingerprint[setting][i][run] =
					    submitted.fingerprint;
					auto row = s.row(submitted.fingerprint,
					    {"callstack"});
					printf("%s, %s, run %d: %s %s\n",
					    settings[setting],
					    cases[i].name.c_str(), run + 1,
					    submitted.fingerprint.substr(0, 12).c_str(),
					    row["callstack"].c_str());
					if (setting == 2 && run == 0) {
						signature[i] = frames(row["callstack"]);
						http_response got =
						    s.get(submitted.object, "json.gz");
						ASSERT_EQ(got.status, 200) << got.body;
						rendering[i] = gunzip(got.body);
					}
					// A thread's walk ends where gdb's does, at
					// clone3, whatever symbols the project holds.
					if (cases[i].site == "thread" &&
					    run == 0) {
						http_response got =
						    s.get(submitted.object,
						        "json.gz");
						ASSERT_EQ(got.status, 200)
						    << got.body;
						const std::vector<placed_frame>
						    walked = physical_frames(
						        gunzip(got.body));
						ASSERT_FALSE(walked.empty());
						EXPECT_EQ(walked.back().place,
						    cases[i].gdb_chain.back())
						    << settings[setting];
					}
				}
		}
	});
	EXPECT_EQ(r.status, 0) << r.err;
	ASSERT_FALSE(::testing::Test::HasFatalFailure());

	for (int setting = 0; setting < 3; setting++) {
		SCOPED_TRACE(settings[setting]);
		std::map<std::string, std::string> site_of; // fingerprint → site
		for (size_t i = 0; i < cases.size(); i++) {
			const crash_case &k = cases[i];
			const auto &f = fingerprint[setting][i];
			// Where a library without symbols is left only by
			// scanning, the program's frames past it are walked
			// again by their call-frame rules (code built with
			// frame pointers gets its frame pointer back from what
			// the library pushed). Without any symbol, code built
			// with frame pointers is walked on along the chain of
			// frame records the library's pushed words lead to
			// (checked over several links), and an overflow's
			// recursion shows in that chain; code built without
			// them leaves nothing past the scan, and which of the
			// recursion's return addresses (or stale ones) recurs
			// first varies, but not the cycle they make.
			const bool scanned_past =
			    setting == 0 && !frame_pointers;
			EXPECT_EQ(f[0], f[1]) << k.name << ": one crash, one group";
			for (const std::string &one : f) {
				auto [other, fresh] = site_of.emplace(one, k.site);
				if (scanned_past &&
				    (k.site == "thread" || k.site == "fault") &&
				    (other->second == "thread" ||
				        other->second == "fault"))
					continue;
				// Without any symbol or frame pointers, every
				// abort() (an uncaught exception's too) is one place
				// of the C library, and nothing past it is walked
				// but by scanning.
				auto aborts = [](const std::string &site) {
					return site == "abort" || site == "give_up" ||
					    site == "terminate" || site == "refuse";
				};
				if (scanned_past && aborts(k.site) &&
				    aborts(other->second))
					continue;
				EXPECT_EQ(other->second, k.site)
				    << k.name << ": the same fingerprint as "
				    << other->second;
			}
		}
	}
	for (size_t i = 0; i < cases.size(); i++)
		if (cases[i].in_program)
			EXPECT_EQ(fingerprint[1][i][0], fingerprint[2][i][0])
			    << cases[i].name
			    << ": split by the system's symbols";

	// With every symbol: the walk is gdb's, each frame named as gdb names
	// it (up to the argument list gdb prints for C++), the program's
	// signature ends at its entry function, and frames in assembly
	// functions carry addr2line's lines.
	for (size_t i = 0; i < cases.size(); i++) {
		const crash_case &k = cases[i];
		SCOPED_TRACE(k.name);
		std::vector<placed_frame> walked =
		    physical_frames(rendering[i], k.inlined);
		size_t matched = 0;
		while (matched < walked.size() &&
		    matched < k.gdb_chain.size() &&
		    walked[matched].place == k.gdb_chain[matched])
			matched++;
		printf("%s: %zu of %zu frames as gdb's, %zu walked\n",
		    k.name.c_str(), matched, k.gdb_chain.size(), walked.size());
		EXPECT_EQ(matched, k.gdb_chain.size())
		    << "walked " << (matched < walked.size()
		                            ? walked[matched].place + " " +
		                                walked[matched].function
		                            : "nothing")
		    << ", gdb " << k.gdb_chain[matched] << " "
		    << k.gdb_frames[matched].name;
		EXPECT_EQ(walked.size(), k.gdb_chain.size());
		// gdb names a C++ function without its parameter list, and a C
		// library function by its linkage name, "__GI_raise" for the
		// DWARF's "raise".
		auto without_parameters = [](std::string name) {
			const size_t close = name.rfind(')');
			if (close == std::string::npos ||
			    name.find("::", close) != std::string::npos)
				return name;
			int depth = 0;
			for (size_t at = close + 1; close != std::string::npos &&
			     at-- > 0;)
				if (name[at] == ')')
					depth++;
				else if (name[at] == '(' && --depth == 0) {
					name.resize(at);
					break;
				}
			return name;
		};
		for (size_t j = 0; j < matched; j++) {
			const std::string &gdb_name = k.gdb_frames[j].name;
			const std::string name =
			    without_parameters(walked[j].function);
			if (gdb_name.rfind("__GI_", 0) == 0 &&
			    name == gdb_name.substr(5))
				continue;
			EXPECT_EQ(name, without_parameters(gdb_name))
			    << walked[j].place;
		}
		ASSERT_FALSE(signature[i].empty());
		for (const std::string &f : signature[i]) {
			for (const char *below : {"_start", "__libc_start_call_main",
			         "__libc_start_main_impl", "start_thread", "clone3"})
				EXPECT_NE(f, below) << "below the entry function";
			EXPECT_NE(f.back(), ')') << "an argument list: " << f;
		}
		if (k.site == "fault" || k.site == "thread")
			EXPECT_EQ(signature[i].back(),
			    k.site == "thread" ? "thread_main" : "main");
		if (k.site == "overflow" || k.site == "chatter" ||
		    k.site == "natter") {
			// The recursion once, where the call stack starts.
			const std::string recursing =
			    k.site == "overflow" ? "descend" : k.site;
			EXPECT_EQ(signature[i][0], recursing);
			EXPECT_EQ(std::count(signature[i].begin(),
			              signature[i].end(), recursing),
			    1);
		}
		if (k.site == "signal") {
			const std::vector<std::string> through = {"on_alarm",
			    "__restore_rt", "busy_loop", "run_job", "main"};
			EXPECT_EQ(signature[i], through);
		}
		if (k.site == "terminate")
			EXPECT_NE(std::find(signature[i].begin(),
			              signature[i].end(), "__cxxabiv1::__terminate"),
			    signature[i].end());
	}
	// Frames in the C library's assembly functions (strlen, memcpy and the
	// thread's outermost clone3) have the source lines addr2line gives.
	const struct {
		size_t c;
		bool outermost;
	} assembly[] = {{2, false}, {3, false}, {1, true}};
	for (const auto &a : assembly) {
		const crash_case &k = cases[a.c];
		SCOPED_TRACE(k.name);
		std::string reason;
		std::vector<rendered_frame> rf =
		    crashed_frames(rendering[a.c], &reason);
		std::vector<placed_frame> walked =
		    physical_frames(rendering[a.c]);
		ASSERT_FALSE(rf.empty());
		const rendered_frame &f = a.outermost ? rf.back() : rf.front();
		const std::string &place =
		    a.outermost ? walked.back().place : walked.front().place;
		const std::string module = place.substr(0, place.find('+'));
		ASSERT_EQ(module, "libc.so.6") << place;
		uint64_t offset =
		    std::stoull(place.substr(place.find('+') + 1), nullptr, 16);
		char hex[32];
		snprintf(hex, sizeof hex, "0x%llx",
		    (unsigned long long)(offset - (a.outermost ? 1 : 0)));
		std::string where = shell_output("addr2line -e '" +
		    debug_file[module] + "' " + hex);
		where.resize(where.find_last_not_of(" \n") + 1);
		const size_t colon = where.rfind(':');
		ASSERT_NE(colon, std::string::npos) << where;
		printf("%s: %s %s:%d, addr2line %s\n", k.name.c_str(),
		    f.function.c_str(), f.file.c_str(), f.line, where.c_str());
		EXPECT_EQ(f.line, atoi(where.c_str() + colon + 1)) << where;
		EXPECT_GT(f.line, 0);
		auto file_name = [](const std::string &path) {
			return path.substr(path.rfind('/') + 1);
		};
		EXPECT_EQ(file_name(f.file), file_name(where.substr(0, colon)));
	}
}

TEST(NativeSubmission, OneCrashOneGroupAcrossSymbolSettings)
{
	if (shell_output("command -v gdb").empty())
		RVL_MISSING_TOOL("gdb");
	one_crash_one_group_across_symbol_settings("-O2 -fomit-frame-pointer");
}

// The same with frame pointers, which the walk follows through modules
// without symbols: without any symbol, the four abort() and throw sites and
// the two recursions keep distinct fingerprints, each one across both runs.
TEST(NativeSubmission, OneCrashOneGroupAcrossSymbolSettingsWithFramePointers)
{
	if (shell_output("command -v gdb").empty())
		RVL_MISSING_TOOL("gdb");
	one_crash_one_group_across_symbol_settings(
	    "-O0 -fno-omit-frame-pointer");
}

// A function's name without its parameter list, as call stacks show it:
// "ledger::audit(int)" → "ledger::audit".
std::string
function_without_parameters(std::string name)
{
	const size_t open = name.find('(');
	if (open != std::string::npos && open > 0)
		name.resize(open);
	return name;
}

// The executable mappings, [start, end), of a /proc/<pid>/maps text.
std::vector<std::pair<uint64_t, uint64_t>>
executable_mappings(const std::string &maps)
{
	std::vector<std::pair<uint64_t, uint64_t>> out;
	std::istringstream in(maps);
	std::string line;
	while (std::getline(in, line)) {
		unsigned long long lo, hi;
		char perms[5] = {};
		if (sscanf(line.c_str(), "%llx-%llx %4s", &lo, &hi, perms) == 3 &&
		    perms[2] == 'x')
			out.emplace_back(lo, hi);
	}
	return out;
}

// One frame of a walk as rendered: its address, module and offset.
struct walked_frame {
	uint64_t address = 0;
	std::string module, function, trust;
	uint64_t offset = 0;
};

std::vector<walked_frame>
walked_frames(const std::string &json)
{
	std::vector<walked_frame> out;
	std::string reason;
	for_each_crashed_frame(json, &reason, [&](json_object *f) {
		out.push_back({strtoull(member_text(f, "address").c_str(),
		                   nullptr, 0),
		    member_text(f, "module"), member_text(f, "function"),
		    member_text(f, "trust"),
		    strtoull(member_text(f, "offset").c_str(), nullptr, 0)});
	});
	return out;
}

// A walk as a message shows it: one frame a line.
std::string
shown_walk(const std::vector<walked_frame> &walked)
{
	std::string out;
	for (const walked_frame &f : walked) {
		char offset[32];
		snprintf(offset, sizeof offset, "+0x%llx",
		    (unsigned long long)f.offset);
		out += "\n  " + f.module + offset + " " + f.function + " (" +
		    f.trust + ")";
	}
	return out;
}

// Crash sites that stop in the C library or the C++ library (abort(), a
// failed assert in a template, two exceptions nobody catches, a throw out
// of a noexcept function), in one program built -O0 with frame pointers and
// -O1; each crashed under gdb and alone. Their minidumps are posted with
// symbol settings that grow: none, the program's, the C library's too
// (everything but the C++ library and the unwinder), every module's. With
// the program's symbols or more the five sites keep five fingerprints (both
// runs of a site one), and each call stack's first function of the
// program is gdb's innermost frame in the program, even where only a scan
// past a library without symbols finds it; no function of the program that
// is not on gdb's chain enters a call stack. Recursions: a mutual recursion
// that runs out of stack at several depths takes one fingerprint per
// setting, and one that keeps a format string on its stack is walked
// without taking that pointer into read-only data for code. In every
// setting, no frame of any walk lies outside the process's executable
// mappings, and no caller's frame returns to a function's first
// instruction.
TEST(NativeSubmission, EveryCrashSiteItsOwnGroupAcrossSymbolSettings)
{
	if (shell_output("command -v gdb").empty())
		RVL_MISSING_TOOL("gdb");
	native_server s(false, true);
	scratch_dir work;
	const char *const flags[] = {"-O0 -fno-omit-frame-pointer", "-O1"};
	// Debian's libstdc++6-12-dbg: the C++ library with its debugging
	// information, which the program runs with.
	const std::string cxx_env =
	    "LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/debug";
	const char *const site_names[] = {"abort()", "assert",
	    "throw in audit", "throw in check", "throw in noexcept"};
	constexpr int kSites = 5;
	struct crash_case {
		std::string name;
		int build = 0;
		int site = -1;      // the site, or -1 for a recursion
		bool mutual = false; // the mutual recursion
		crashing::Program program;
		std::vector<std::string> pads; // one run alone per pad
		std::vector<real_process::Crash> runs;
		std::vector<crashing::GdbFrame> gdb_frames; // physical ones
		std::vector<std::string> gdb_chain;
	};
	std::vector<crash_case> cases;
	crashing::Program recursions;
	for (int b = 0; b < 2; b++) {
		const std::string dir = work.path + "/" + std::to_string(b);
		std::filesystem::create_directories(dir);
		crashing::Program sites;
		crashing::BuildOne(dir, "g++", flags[b], "sites", crashing::kSites,
		    &sites);
		ASSERT_FALSE(HasFatalFailure());
		for (int h = 0; h < kSites; h++) {
			crash_case k;
			k.name = std::string(site_names[h]) + " " + flags[b];
			k.build = b;
			k.site = h;
			k.program = {sites.path, {std::to_string(h)}};
			k.pads = {std::string(3000, 'p')};
			cases.push_back(k);
		}
	}
	crashing::BuildOne(work.path, "gcc", flags[0], "recursions",
	    crashing::kRecursions, &recursions);
	ASSERT_FALSE(HasFatalFailure());
	{
		crash_case mutual;
		mutual.name = "mutual recursion";
		mutual.mutual = true;
		mutual.program = {recursions.path, {"0"}};
		for (int pad = 0; pad < 8; pad++)
			mutual.pads.push_back(std::to_string(pad * 72));
		cases.push_back(mutual);
		crash_case format;
		format.name = "recursion with a format string";
		format.program = {recursions.path, {"1"}};
		format.pads = {"0", "200"};
		cases.push_back(format);
	}
	auto run_case = [&](size_t i) {
		crash_case &k = cases[i];
		SCOPED_TRACE(k.name);
		const std::string capture =
		    work.path + "/capture" + std::to_string(i);
		k.runs.resize(k.pads.size() + (k.site >= 0));
		if (k.site >= 0) {
			std::vector<crashing::GdbFrame> gdb_frames;
			crashing::RunUnderGdb(k.program,
			    cxx_env + " HOME=/ RAVLEN_TEST=" + std::string(200, 'e'),
			    capture + "gdb", &gdb_frames, &k.runs.back().capture);
			if (HasFatalFailure())
				return;
			crashing::GdbPlaces(gdb_frames, k.program,
			    k.runs.back().capture, &k.gdb_frames, &k.gdb_chain);
		}
		for (size_t p = 0; p < k.pads.size(); p++) {
			crashing::RunAlone(k.program, cxx_env, k.pads[p],
			    capture + "-" + std::to_string(p), &k.runs[p].capture);
			if (HasFatalFailure())
				return;
		}
		for (real_process::Crash &r : k.runs) {
			r.program = k.program.path;
			EXPECT_FALSE(r.capture.maps.empty());
		}
	};
	crashing::TwoAtATime(cases.size(), run_case);
	ASSERT_FALSE(HasFailure());

	// The symbol files: the programs'; the system's modules on gdb's
	// chains but the C++ library and the unwinder; those two.
	std::map<std::string, std::string> symbols[3]; // path → text
	std::vector<std::string> places[3];
	auto add_symbols = [&](const std::string &path) {
		const std::string name = path.substr(path.rfind('/') + 1);
		const int group = path.find(work.path) == 0 ? 0
		    : name.rfind("libstdc++", 0) == 0 ||
		        name.rfind("libgcc_s", 0) == 0
		    ? 2
		    : 1;
		if (symbols[group].count(path))
			return;
		std::string place;
		symbols[group][path] = symdump_text(path, &place);
		ASSERT_FALSE(place.empty()) << path;
		places[group].push_back(place);
	};
	add_symbols(recursions.path);
	for (const crash_case &k : cases)
		for (const auto &m : k.runs.back().capture.modules) {
			const std::string path =
			    m.path == "-" ? k.program.path : m.path;
			const std::string name = path.substr(path.rfind('/') + 1);
			if (std::any_of(k.gdb_chain.begin(), k.gdb_chain.end(),
			        [&](const std::string &place) {
				        return place.rfind(name + "+", 0) == 0;
			        }))
				add_symbols(path);
		}
	ASSERT_FALSE(HasFailure());

	const char *const settings[] = {"no symbols", "the program's symbols",
	    "all but the C++ library's and the unwinder's", "all symbols"};
	constexpr int kSettings = 4;
	struct outcome {
		std::string fingerprint;
		std::vector<std::string> callstack;
		std::vector<walked_frame> walked;
	};
	// seen[setting][case][run]
	std::vector<std::vector<std::vector<outcome>>> seen(kSettings,
	    std::vector<std::vector<outcome>>(cases.size()));
	// Each run's call stack, a line each, printed once the checks ran, so
	// that a failure's messages come first in the output.
	std::string calls;
	ravlend_result r = s.run([&] {
		for (int setting = 0; setting < kSettings; setting++) {
			if (setting > 0) {
				for (const auto &[path, text] : symbols[setting - 1])
					s.upload_symbols(text);
				for (const std::string &rel : places[setting - 1])
					ASSERT_TRUE(s.converted(rel)) << rel;
			}
			for (size_t i = 0; i < cases.size(); i++)
				for (const real_process::Crash &run : cases[i].runs) {
					auto submitted = s.submit("minidump", run.Minidump());
					outcome o;
					o.fingerprint = submitted.fingerprint;
					o.callstack = frames(s.row(submitted.fingerprint,
					    {"callstack"})["callstack"]);
					http_response got =
					    s.get(submitted.object, "json.gz");
					ASSERT_EQ(got.status, 200) << got.body;
					o.walked = walked_frames(gunzip(got.body));
					std::string shown;
					for (const std::string &f : o.callstack)
						shown += (shown.empty() ? "" : ", ") + f;
					calls += std::string(settings[setting]) + ", " +
					    cases[i].name + ": " +
					    o.fingerprint.substr(0, 12) + " [" + shown +
					    "]\n";
					seen[setting][i].push_back(o);
				}
		}
	});
	EXPECT_EQ(r.status, 0) << r.err;
	ASSERT_FALSE(HasFatalFailure());

	const std::set<std::string> program_functions = {"main", "run", "stop",
	    "sealed", "ledger::audit", "ledger::check",
	    "require_positive<int>", "walk_tree", "walk_branch", "recurse"};
	std::map<std::string, std::vector<std::pair<uint64_t, std::string>>>
	    nm;
	for (int setting = 0; setting < kSettings; setting++) {
		SCOPED_TRACE(settings[setting]);
		for (int b = 0; b < 2; b++) {
			std::set<std::string> sites, terminate;
			int innermost_kept = 0;
			for (const crash_case &k : cases) {
				if (k.build != b || k.site < 0)
					continue;
				const auto &o = seen[setting][&k - cases.data()];
				sites.insert(o[0].fingerprint);
				if (k.site >= 2)
					terminate.insert(o[0].fingerprint);
				// gdb's innermost frame in the program.
				std::string innermost;
				for (size_t j = 0; j < k.gdb_chain.size(); j++)
					if (k.gdb_chain[j].rfind("sites+", 0) == 0) {
						innermost = function_without_parameters(
						    k.gdb_frames[j].name);
						break;
					}
				std::set<std::string> on_chain;
				for (size_t j = 0; j < k.gdb_chain.size(); j++)
					on_chain.insert(function_without_parameters(
					    k.gdb_frames[j].name));
				const auto first = std::find_if(o[0].callstack.begin(),
				    o[0].callstack.end(), [&](const std::string &f) {
					    return program_functions.count(f) != 0;
				    });
				const bool kept = first != o[0].callstack.end() &&
				    *first == innermost;
				innermost_kept += kept;
				if (setting == 0)
					continue;
				SCOPED_TRACE(k.name);
				EXPECT_EQ(o[0].fingerprint, o[1].fingerprint)
				    << "one crash, one group";
				const std::string walk = shown_walk(o[0].walked);
				EXPECT_TRUE(kept) << "gdb's innermost program frame "
				                  << innermost << " is not the call "
				                  << "stack's first of the program; "
				                  << "walked:" << walk;
				for (const std::string &f : o[0].callstack)
					if (program_functions.count(f) != 0)
						EXPECT_TRUE(on_chain.count(f) != 0)
						    << f << " is not on gdb's chain";
			}
			printf("FIGURES %s, %s: %d sites, %zu fingerprints; "
			       "3 terminate cases, %zu fingerprints; gdb's "
			       "innermost program frame first in %d of %d\n",
			    settings[setting], flags[b], kSites, sites.size(),
			    terminate.size(), innermost_kept, kSites);
			if (setting > 0)
				EXPECT_EQ(sites.size(), size_t(kSites)) << flags[b];
		}
		for (size_t i = 0; i < cases.size(); i++) {
			const crash_case &k = cases[i];
			SCOPED_TRACE(k.name);
			std::set<std::string> fingerprints;
			std::set<std::string> phases; // the innermost function
			for (size_t run = 0; run < k.runs.size(); run++) {
				const outcome &o = seen[setting][i][run];
				fingerprints.insert(o.fingerprint);
				if (!o.walked.empty())
					phases.insert(o.walked[0].function);
				const auto code =
				    executable_mappings(k.runs[run].capture.maps);
				for (size_t j = 0; j < o.walked.size(); j++) {
					const walked_frame &f = o.walked[j];
					EXPECT_TRUE(std::any_of(code.begin(), code.end(),
					    [&](const auto &m) {
						    return m.first <= f.address &&
						        f.address < m.second;
					    }))
					    << "frame " << j << " at " << std::hex
					    << f.address << " (" << f.module << "+"
					    << f.offset << ") is not in code";
					// A caller's return address never is a function's
					// first instruction (nm's symbols of the program).
					// (Without the program's symbols nothing
					// says where its functions start; gdb's own
					// frames may return to one, past a call that
					// ends the function before.)
					const std::string &path = k.program.path;
					char place[64];
					snprintf(place, sizeof place, "%s+0x%llx",
					    f.module.c_str(),
					    (unsigned long long)f.offset);
					if (j == 0 || setting == 0 ||
					    f.module != path.substr(path.rfind('/') + 1) ||
					    std::count(k.gdb_chain.begin(),
					        k.gdb_chain.end(), place) != 0)
						continue;
					if (!nm.count(path))
						nm[path] = crashing::NmFunctions(path);
					for (const auto &[at, n] : nm[path])
						EXPECT_NE(at, f.offset)
						    << "frame " << j << " returns to " << n
						    << "; walked:" << shown_walk(o.walked);
				}
			}
			if (k.site >= 0)
				continue;
			if (k.mutual && setting > 0) {
				EXPECT_EQ(phases.size(), 2u)
				    << "the stack ran out in both functions";
				EXPECT_EQ(fingerprints.size(), 1u)
				    << "one cycle, one group";
			}
			if (!k.mutual && setting > 0) {
				EXPECT_EQ(fingerprints.size(), 1u);
				EXPECT_EQ(seen[setting][i][0].callstack.front(),
				    "recurse");
			}
			printf("FIGURES %s, %s: %zu runs, %zu fingerprints\n",
			    settings[setting], k.name.c_str(), k.runs.size(),
			    fingerprints.size());
		}
	}
	fputs(calls.c_str(), stdout);
}

// The figures of a set of crash cases in one symbol setting: how many
// sites, how many fingerprints.
void
print_figures(const char *setting, const std::string &what,
    const std::vector<int> &site, const std::vector<std::string> &fingerprint)
{
	printf("FIGURES %s, %s: %zu cases, %zu sites, %zu fingerprints\n",
	    setting, what.c_str(), site.size(),
	    std::set<int>(site.begin(), site.end()).size(),
	    std::set<std::string>(fingerprint.begin(), fingerprint.end())
	        .size());
}

// Calls that returned before the crash stay out of its call stack, and the
// program's own frame stays in it when its caller has no symbols. One
// program built -O0 with frame pointers and -O1, each case crashed under
// gdb: two abort() sites, check and verify, each reached directly and after
// main's calls to prep16 down to prep1 returned (their return addresses
// stay on the stack where the C library's abort() then keeps its frames,
// so a scan past abort() without the C library's symbols meets them
// before the site's); abort() in main itself (at -O1) and in a thread's
// start routine. Posted with no symbols, the program's, then every
// module's on gdb's chains.
// With the program's symbols or more, each call stack's frames of the
// program are gdb's frames of the program, in gdb's order; a site has one
// fingerprint whatever ran before it, and no two sites share one.
TEST(NativeSubmission, ReturnedCallsStayOutOfTheCallStack)
{
	if (shell_output("command -v gdb").empty())
		RVL_MISSING_TOOL("gdb");
	native_server s(false, true);
	scratch_dir work;
	const char *const flags[] = {"-O0 -fno-omit-frame-pointer", "-O1"};
	const char *const how_names[] = {"check", "verify",
	    "check after returned calls", "verify after returned calls",
	    "abort() in main", "abort() in a thread's start routine"};
	// The site of each HOW.
	const int site_of[] = {0, 1, 0, 1, 2, 3};
	constexpr int kHows = 6;
	struct crash_case {
		std::string name;
		int build = 0, how = 0;
		crashing::Program program;
		real_process::Crash run;
		std::vector<crashing::GdbFrame> gdb_frames; // physical ones
		std::vector<std::string> gdb_chain;
	};
	std::vector<crash_case> cases;
	std::vector<std::string> programs;
	for (int b = 0; b < 2; b++) {
		const std::string dir = work.path + "/" + std::to_string(b);
		std::filesystem::create_directories(dir);
		crashing::Program returned;
		crashing::BuildOne(dir, "gcc",
		    std::string(flags[b]) + " -pthread -Wl,-z,now",
		    "returned", crashing::kReturned, &returned);
		ASSERT_FALSE(HasFatalFailure());
		programs.push_back(returned.path);
		// abort() in main at -O1 only: at -O0 main's rules reckon
		// from its frame pointer, which a scan past the C library
		// without symbols does not establish (main's saved rbp, its
		// caller's, points at no frame record).
		for (int h = 0; h < kHows; h++) {
			if (h == 4 && b == 0)
				continue;
			crash_case k;
			k.name = std::string(how_names[h]) + " " + flags[b];
			k.build = b;
			k.how = h;
			k.program = {returned.path, {std::to_string(h)}};
			cases.push_back(k);
		}
	}
	auto run_case = [&](size_t i) {
		crash_case &k = cases[i];
		SCOPED_TRACE(k.name);
		std::vector<crashing::GdbFrame> gdb_frames;
		crashing::RunUnderGdb(k.program,
		    "HOME=/ RAVLEN_TEST=" + std::string(200, 'e'),
		    work.path + "/capture" + std::to_string(i), &gdb_frames,
		    &k.run.capture);
		if (HasFatalFailure())
			return;
		k.run.program = k.program.path;
		crashing::GdbPlaces(gdb_frames, k.program, k.run.capture,
		    &k.gdb_frames, &k.gdb_chain);
	};
	crashing::TwoAtATime(cases.size(), run_case);
	ASSERT_FALSE(HasFailure());

	// The symbol files: the programs'; every other module's on gdb's
	// chains.
	std::map<std::string, std::string> symbols[2]; // path → text
	std::vector<std::string> places[2];
	auto add_symbols = [&](const std::string &path) {
		const int group = path.find(work.path) == 0 ? 0 : 1;
		if (symbols[group].count(path))
			return;
		std::string place;
		symbols[group][path] = symdump_text(path, &place);
		ASSERT_FALSE(place.empty()) << path;
		places[group].push_back(place);
	};
	for (const crash_case &k : cases)
		for (const auto &m : k.run.capture.modules) {
			const std::string path =
			    m.path == "-" ? k.program.path : m.path;
			const std::string name = path.substr(path.rfind('/') + 1);
			if (std::any_of(k.gdb_chain.begin(), k.gdb_chain.end(),
			        [&](const std::string &place) {
				        return place.rfind(name + "+", 0) == 0;
			        }))
				add_symbols(path);
		}
	ASSERT_FALSE(HasFailure());

	const char *const settings[] = {
	    "no symbols", "the program's symbols", "all symbols"};
	struct outcome {
		std::string fingerprint;
		std::vector<std::string> callstack;
		std::vector<walked_frame> walked;
	};
	std::vector<std::vector<outcome>> seen(3); // [setting][case]
	ravlend_result r = s.run([&] {
		for (int setting = 0; setting < 3; setting++) {
			if (setting > 0) {
				for (const auto &[path, text] : symbols[setting - 1])
					s.upload_symbols(text);
				for (const std::string &rel : places[setting - 1])
					ASSERT_TRUE(s.converted(rel)) << rel;
			}
			for (const crash_case &k : cases) {
				auto submitted = s.submit("minidump", k.run.Minidump());
				outcome o;
				o.fingerprint = submitted.fingerprint;
				o.callstack = frames(s.row(submitted.fingerprint,
				    {"callstack"})["callstack"]);
				http_response got = s.get(submitted.object, "json.gz");
				ASSERT_EQ(got.status, 200) << got.body;
				o.walked = walked_frames(gunzip(got.body));
				std::string shown;
				for (const std::string &f : o.callstack)
					shown += (shown.empty() ? "" : ", ") + f;
				printf("%s, %s: %s [%s]\n", settings[setting],
				    k.name.c_str(), o.fingerprint.substr(0, 12).c_str(),
				    shown.c_str());
				seen[setting].push_back(o);
			}
		}
	});
	EXPECT_EQ(r.status, 0) << r.err;
	ASSERT_FALSE(HasFatalFailure());

	std::set<std::string> own = {"main", "check", "verify", "entry", "leaf"};
	for (int k = 1; k <= 16; k++)
		own.insert("prep" + std::to_string(k));
	for (int setting = 0; setting < 3; setting++) {
		SCOPED_TRACE(settings[setting]);
		for (int b = 0; b < 2; b++) {
			std::vector<int> sites;
			std::vector<std::string> fingerprints;
			std::map<std::string, int> site_by_fingerprint;
			for (size_t i = 0; i < cases.size(); i++) {
				const crash_case &k = cases[i];
				if (k.build != b)
					continue;
				SCOPED_TRACE(k.name);
				const outcome &o = seen[setting][i];
				sites.push_back(site_of[k.how]);
				fingerprints.push_back(o.fingerprint);
				if (setting == 0)
					continue;
				// gdb's frames of the program, innermost first.
				std::vector<std::string> gdb_own, ours;
				for (size_t j = 0; j < k.gdb_chain.size(); j++)
					if (k.gdb_chain[j].rfind("returned+", 0) == 0 &&
					    own.count(k.gdb_frames[j].name))
						gdb_own.push_back(k.gdb_frames[j].name);
				for (const std::string &f : o.callstack)
					if (own.count(f))
						ours.push_back(f);
				EXPECT_EQ(ours, gdb_own)
				    << "walked:" << shown_walk(o.walked);
				auto [other, fresh] = site_by_fingerprint.emplace(
				    o.fingerprint, site_of[k.how]);
				EXPECT_EQ(other->second, site_of[k.how])
				    << "the same fingerprint as another site";
			}
			print_figures(settings[setting],
			    std::string("returned calls ") + flags[b], sites,
			    fingerprints);
			if (setting > 0)
				EXPECT_EQ(site_by_fingerprint.size(),
				    std::set<int>(sites.begin(), sites.end()).size())
				    << "one fingerprint a site";
		}
	}
}

// A recursion of three functions that call one another in turn, climb,
// grasp and reach (built -O2 without frame pointers, laid out in that
// order), overflows the stack
// at several depths (more of main's stack taken first); each capture is
// posted as it is and with a stray word put on its stack between the
// recursion's two innermost return addresses: a return address into main,
// where a scan without symbols takes it for a frame between the
// recursion's. In each symbol setting, none, the program's, all, the
// recursion is one group: the cycle is found among the frames that recur,
// and it starts at its least rotation whatever comes before or between.
TEST(NativeSubmission, RecursionWithAStrayFrameIsOneGroup)
{
	native_server s(false, true);
	scratch_dir work;
	crashing::Program cycle;
	crashing::BuildOne(work.path, "gcc",
	    "-O2 -fomit-frame-pointer -fno-toplevel-reorder", "cycle",
	    crashing::kCycle, &cycle);
	ASSERT_FALSE(HasFatalFailure());
	// The functions lie in the order of their names (by address, which a
	// walk without symbols names the places by), and the cycle, each
	// function followed by its caller, is climb, reach, grasp: the order
	// of the places is none of the cycle's rotations.
	{
		const auto functions = crashing::NmFunctions(cycle.path);
		std::vector<std::string> by_address;
		for (const auto &[at, name] : functions)
			if (name == "climb" || name == "reach" || name == "grasp")
				by_address.push_back(name);
		ASSERT_EQ(by_address,
		    (std::vector<std::string>{"climb", "grasp", "reach"}));
	}
	cycle.args = {"0"};
	constexpr int kPads = 6;
	std::vector<real_process::Crash> runs(kPads);
	crashing::TwoAtATime(kPads, [&](size_t p) {
		crashing::RunAlone(cycle, "", std::to_string(p * 56),
		    work.path + "/capture" + std::to_string(p), &runs[p].capture);
		runs[p].program = cycle.path;
	});
	ASSERT_FALSE(HasFailure());
	// The program's text, and the place a return into main takes (nm:
	// main's start plus one, a word a scan takes for a return address
	// only if it follows a call; the return address of main's call to
	// climb is found by searching main's frame in the first capture).
	const auto nm = crashing::NmFunctions(cycle.path);
	std::vector<real_process::Crash> all = runs;
	for (const real_process::Crash &run : runs) {
		const real_process::Capture &c = run.capture;
		uint64_t base = 0, size = 0;
		for (const auto &m : c.modules)
			if (m.path == "-") {
				base = m.base;
				size = m.size;
			}
		ASSERT_NE(size, 0u);
		auto word_at = [&](size_t at) {
			uint64_t w;
			memcpy(&w, c.stack.data() + at, 8);
			return w;
		};
		auto in_program = [&](uint64_t w) {
			return w > base && w - base < size;
		};
		// The return addresses into the program on the stack, lowest
		// first; the outermost one into main is main's own call.
		std::vector<size_t> returns;
		for (size_t at = 0; at + 8 <= c.stack.size(); at += 8)
			if (in_program(word_at(at)))
				returns.push_back(at);
		ASSERT_GE(returns.size(), 4u);
		uint64_t into_main = 0;
		for (size_t at : returns)
			if (crashing::NmNameAt(nm, word_at(at) - base - 1) == "main")
				into_main = word_at(at);
		ASSERT_NE(into_main, 0u);
		// A free word (zero) between the first two return addresses
		// above the stack pointer.
		const uint64_t sp = c.regs[4];
		size_t first = 0;
		while (first < returns.size() &&
		    c.stack_start + returns[first] < sp)
			first++;
		ASSERT_LT(first + 1, returns.size());
		size_t free_word = 0;
		for (size_t at = returns[first] + 8; at < returns[first + 1];
		     at += 8)
			if (word_at(at) == 0) {
				free_word = at;
				break;
			}
		ASSERT_NE(free_word, 0u) << "no free word between";
		real_process::Crash stray = run;
		memcpy(stray.capture.stack.data() + free_word, &into_main, 8);
		all.push_back(stray);
	}

	std::string place;
	const std::string program_symbols = symdump_text(cycle.path, &place);
	ASSERT_FALSE(place.empty());
	const char *const settings[] = {
	    "no symbols", "the program's symbols", "all symbols"};
	std::vector<std::vector<std::string>> fingerprints(3);
	std::vector<std::vector<std::string>> callstacks(3);
	ravlend_result r = s.run([&] {
		for (int setting = 0; setting < 3; setting++) {
			if (setting == 1) {
				s.upload_symbols(program_symbols);
				ASSERT_TRUE(s.converted(place));
			}
			if (setting == 2) {
				// The C library's, paired with its debug file.
				for (const auto &m : runs[0].capture.modules) {
					if (m.path.find("libc.so") == std::string::npos)
						continue;
					std::string libc_place;
					s.upload_symbols(symdump_text(m.path, &libc_place));
					ASSERT_TRUE(s.converted(libc_place));
				}
			}
			for (size_t i = 0; i < all.size(); i++) {
				auto submitted = s.submit("minidump", all[i].Minidump());
				fingerprints[setting].push_back(submitted.fingerprint);
				const std::string callstack = s.row(
				    submitted.fingerprint, {"callstack"})["callstack"];
				callstacks[setting].push_back(callstack);
				printf("%s, run %zu%s: %s %s\n", settings[setting],
				    i % kPads, i >= kPads ? " with a stray word" : "",
				    submitted.fingerprint.substr(0, 12).c_str(),
				    callstack.c_str());
			}
		}
	});
	EXPECT_EQ(r.status, 0) << r.err;
	ASSERT_FALSE(HasFatalFailure());
	for (int setting = 0; setting < 3; setting++) {
		SCOPED_TRACE(settings[setting]);
		std::vector<int> one_site(all.size(), 0);
		print_figures(settings[setting], "a recursion with a stray frame",
		    one_site, fingerprints[setting]);
		EXPECT_EQ(std::set<std::string>(fingerprints[setting].begin(),
		              fingerprints[setting].end())
		              .size(),
		    1u);
		if (setting > 0) {
			const std::vector<std::string> shown =
			    frames(callstacks[setting][0]);
			ASSERT_GE(shown.size(), 3u);
			// The cycle (each function's caller follows it) from
			// its least rotation, which is not the names' order.
			EXPECT_EQ(std::vector<std::string>(
			              shown.begin(), shown.begin() + 3),
			    (std::vector<std::string>{"climb", "reach", "grasp"}));
		}
	}
}

// A crash received before its symbols is indexed by module only; once the
// symbols are uploaded, an operator's reload of the project (api/control)
// indexes it again: its call stack and fingerprint name the program's
// functions, as its rendering, made again, does.
TEST(NativeSubmission, SymbolsThatArriveAfterTheCrash)
{
	native_server s(false, true);
	s.password("Root-Passw0rd!");
	scratch_dir work;
	real_process::Crash crash;
	real_process::BuildAndRun(
	    work.path, "-O0 -fno-omit-frame-pointer", &crash);
	ASSERT_FALSE(HasFatalFailure());
	const std::string sym =
	    shell_output("'" SYMDUMP_PATH "' '" + crash.program + "'");
	ravlend_result r = s.run([&] {
		auto bare = s.submit("minidump", crash.Minidump());
		EXPECT_EQ(frames(s.row(bare.fingerprint, {"callstack"})
		                     ["callstack"])
		              .front()
		              .rfind("crasher+0x", 0),
		    0u);
		http_response first = s.get(bare.object, "json.gz");
		ASSERT_EQ(first.status, 200);
		std::string reason;
		EXPECT_EQ(crashed_frames(gunzip(first.body), &reason)[0].function,
		    "");

		s.upload_symbols(sym);
		ASSERT_TRUE(s.converted(crash.SymbolPath()));
		const std::string session = s.login("Root-Passw0rd!");
		http_client c(s.console_port, "", 60000);
		http_response reload = c.request("POST", "/api/control",
		    "{\"token\":\"" + session +
		        "\",\"action\":\"reload\",\"universe\":\"acme\","
		        "\"project\":\"proj\"}");
		ASSERT_EQ(reload.status, 200) << reload.body;
		std::string callstack;
		for (int i = 0; i < 600; i++) {
			http_response q = c.request("POST",
			    "/api/query?universe=acme&project=proj&token=" + kToken,
			    "{\"select\":[\"callstack\",\"fingerprint\"]}");
			callstack = q.body;
			if (q.body.find("crash_here") != std::string::npos)
				break;
			usleep(100000);
		}
		ASSERT_NE(callstack.find("crash_here"), std::string::npos)
		    << callstack;
		EXPECT_EQ(callstack.find(bare.fingerprint), std::string::npos)
		    << callstack;
		http_response again = s.get(bare.object, "json.gz");
		ASSERT_EQ(again.status, 200);
		std::vector<rendered_frame> rf =
		    crashed_frames(gunzip(again.body), &reason);
		ASSERT_GE(rf.size(), 4u);
		EXPECT_EQ(rf[0].function, "crash_here");
		EXPECT_EQ(rf[1].function, "middle");
		EXPECT_NE(again.header("X-Object-Fingerprint"), bare.fingerprint);
		EXPECT_NE(callstack.find(again.header("X-Object-Fingerprint")),
		    std::string::npos)
		    << callstack;
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// The render program on its own: the text rendering of a stored minidump
// (trailer and all), and the refusals that leave no resource behind.
TEST(NativeSubmission, RenderProgram)
{
	scratch_dir work;
	real_process::Crash crash;
	real_process::BuildAndRun(
	    work.path, "-O0 -fno-omit-frame-pointer", &crash);
	ASSERT_FALSE(HasFatalFailure());
	const std::string root = work.path + "/symbols", tag = root + "/anon";
	std::filesystem::create_directories(
	    tag + "/" + crash.debug_file + "/" + crash.debug_id);
	std::ofstream(tag + "/" + crash.SymbolPath()) << crash.symb;
	std::filesystem::create_directories(root + "/temp.1.2");
	const std::string dump = work.file("tx.0001.dmp",
	    crash.Minidump() + plcrash_test::Trailer("hostname:h1"));
	auto render = [&](const std::string &payload, const std::string &out) {
		return std::system(("'" RENDER_PATH "' '" + payload + "' '" +
		    out + "' '" + root + "' '' 2>/dev/null")
		                       .c_str());
	};

	const std::string txt = work.path + "/tx.0001.dmp:txt.gz";
	ASSERT_EQ(render(dump, txt), 0);
	std::ifstream in(txt, std::ios::binary);
	std::string text =
	    gunzip(std::string(std::istreambuf_iterator<char>(in), {}));
	EXPECT_NE(text.find("Crash reason: SIGSEGV"), std::string::npos)
	    << text;
	EXPECT_NE(text.find("Thread 4242 (crashed)\n"), std::string::npos)
	    << text;
	EXPECT_NE(text.find("  1  crasher!middle [crasher.c : " +
	              std::to_string(real_process::LineOf("/*MIDDLE*/")) +
	              "] (cfi)\n"),
	    std::string::npos)
	    << text;
	EXPECT_NE(text.find(crash.program + "  " + crash.debug_id + "\n"),
	    std::string::npos)
	    << text;
	EXPECT_FALSE(std::filesystem::exists(txt + ".partial"));

	const struct {
		const char *what;
		std::string payload, out;
	} refused[] = {
	    {"not a dump", work.file("junk", "MDMP but not really"),
	        work.path + "/a:json.gz"},
	    {"no such payload", work.path + "/absent",
	        work.path + "/b:json.gz"},
	    {"an unknown rendering", dump, work.path + "/c:html"},
	};
	for (const auto &c : refused) {
		EXPECT_NE(render(c.payload, c.out), 0) << c.what;
		EXPECT_FALSE(std::filesystem::exists(c.out)) << c.what;
		EXPECT_FALSE(std::filesystem::exists(c.out + ".partial"))
		    << c.what;
	}
}

} // namespace

#endif

// While an operator keeps the project's ingest histogram on, every crash
// format samples its processing time into it: one sample per report,
// whatever its format.
TEST(NativeSubmission, EveryFormatSamplesItsProcessingTime)
{
	ASSERT_TRUE(vkif_test::init(0, true));
	const char *const password = "Histo-Passw0rd!";
	native_server s;
	s.password(password);
	demo_dump demo;
	synth::Dump &dump = demo.dump;
	vkif_test::Writer snapshot;
	snapshot.signature(R"({"frame":["crash_here","main"]})")
	    .message(VKIF_SECTION_METADATA, vkif_test::metadata_message(),
	        VKIF_COMPRESSION_BZIP2);
	for (size_t i = 0; i < sizeof snapshot.header.sig; i++)
		snapshot.header.sig[i] = (uint8_t)(i + 1);
	const struct {
		const char *format;
		std::string body;
	} reports[] = {
	    {"json", submission_test::crash_report("histogram")},
	    {"minidump", dump.Bytes()},
	    {"plcrash", plcrash_test::ReportSpec().Bytes()},
	    {"vxt", snapshot.bytes()},
	};
	ravlend_result r = s.run([&] {
		const std::string session = s.login(password);
		ASSERT_FALSE(session.empty());
		const std::string name =
		    "/universe/acme/project/proj/ingest/processor";
		auto control = [&](const std::string &body) {
			http_client c(s.console_port, "", 60000);
			http_response h = c.request("POST",
			    "/api/control/histogram?universe=acme", body,
			    "Cookie: token=" + session +
			        "\r\nOrigin: http://127.0.0.1\r\n");
			EXPECT_EQ(h.status, 200) << h.body;
			return h.body;
		};
		control(R"({"action":"activate","form":{"name":"^)" + name +
		    R"($","samples":64}})");
		for (size_t i = 0; i < std::size(reports); i++) {
			SCOPED_TRACE(reports[i].format);
			EXPECT_FALSE(
			    s.submit(reports[i].format, reports[i].body).object.empty());
			const std::string body = control(
			    R"({"action":"extract","form":{"name":"^)" + name +
			    R"($"}})");
			std::smatch m;
			ASSERT_TRUE(std::regex_search(
			    body, m, std::regex(R"("values":\[([^\]]*)\])")))
			    << body;
			const std::string values = m[1];
			EXPECT_EQ((size_t)std::count(values.begin(), values.end(), ',') +
			        (values.empty() ? 0 : 1),
			    i + 1)
			    << body;
		}
	});
	EXPECT_EQ(r.status, 0) << r.err;
}
