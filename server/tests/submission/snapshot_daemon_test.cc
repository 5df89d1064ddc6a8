// Snapshots on the real ravlend: a vkif file submitted through the
// submission endpoint is indexed with its statistics, signature,
// classifiers and key/value attributes, which api/query answers; api/get
// delivers it and its attached files, and api/list lists them. Broken
// snapshots are refused synchronously with the adapter's message. A
// snapshot captured from a live process comes back from api/get with its
// threads and frames.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tenancy/password.h"
#include "live_process.h"
#include "submission_env.h"
#include "vostrak/reader.h"
#include "vkif_capture.h"
#include "vkif_snapshot.h"
#include "vkif_writer.h"

using namespace submission_test;

namespace {

const std::string kTokenQuery(64, 'f'); // error:post sync:post query:post
const char *const kViewerPassword = "Viewer-Passw0rd!";

std::string
hex(const uint8_t *bytes, size_t n)
{
	std::string out;
	char two[3];
	for (size_t i = 0; i < n; i++) {
		snprintf(two, sizeof two, "%02x", bytes[i]);
		out += two;
	}
	return out;
}

vkif_test::Writer
snapshot()
{
	vkif_test::Writer w;
	w.signature(R"({"frame":["crash_here","main"]})")
	    .classifier(" crash")
	    .classifier("oom")
	    .kv("region", "west")
	    .message(VKIF_SECTION_METADATA, vkif_test::metadata_message(),
	        VKIF_COMPRESSION_BZIP2)
	    .attach(
	        "/var/log/app.log", "", "log line\n", VKIF_COMPRESSION_SNAPPY)
	    .logs({"tool log"}, VKIF_COMPRESSION_NONE)
	    .attach("notes.txt", "", std::string(5000, 'n'),
	        VKIF_COMPRESSION_BZIP2);
	w.header.time = 1700000321;
	for (size_t i = 0; i < sizeof w.header.sig; i++)
		w.header.sig[i] = (uint8_t)(0x11 * (i % 16));
	return w;
}

// The text value of member name in a reply (compact or indented), or "".
std::string
member(const std::string &body, const std::string &name)
{
	std::string key = "\"" + name + "\":";
	size_t at = body.find(key);
	if (at == std::string::npos)
		return "";
	at = body.find_first_not_of(' ', at + key.size());
	if (at == std::string::npos || body[at] != '"')
		return "";
	at++;
	return body.substr(at, body.find('"', at) - at);
}

http_response
console(uint16_t port, const std::string &method, const std::string &path,
    const std::string &body = "", const std::string &headers = "")
{
	http_client c(port, "", 60000);
	return c.request(method, path, body, headers);
}

// A user of universe "acme" who may read its objects, and a token that may
// submit and query.
void
add_viewer(server &srv)
{
	rvl_auth_hash_t h;
	ASSERT_TRUE(rvl_auth_hash_set(&h, kViewerPassword));
	size_t n;
	const uint8_t *hash = rvl_auth_hash_bytes(&h, &n);
	srv.rows +=
	    "INSERT INTO users VALUES (1, 2, 2, 'viewer@x.test', 'viewer', "
	    "'password', X'" +
	    hex(hash, n) + "', NULL, 1, 1, 1, 'admin', 0);" +
	    server::token(kTokenQuery, 1, "error:post sync:post query:post");
}

// The session header of the viewer, logged in; "" on failure.
std::string
login(uint16_t console_port)
{
	http_response r =
	    console(console_port, "POST", "/api/login?universe=acme",
	        std::string("username=viewer&password=") + kViewerPassword,
	        "Content-Type: application/x-www-form-urlencoded\r\n");
	EXPECT_EQ(r.status, 200) << r.body;
	const std::string token = member(r.body, "token");
	EXPECT_FALSE(token.empty()) << r.body;
	return token.empty() ? "" : "X-Ravlen-Token: " + token + "\r\n";
}

// Submits a snapshot synchronously; its reply must carry `fingerprint`.
// Returns the object's identifier, "" on failure.
std::string
submit_sync(
    uint16_t port, const std::string &file, const std::string &fingerprint)
{
	http_client c(port, "", 60000);
	http_response r =
	    c.request("POST", "/post?sync=1&token=" + kTokenQuery, file);
	EXPECT_EQ(r.status, 200) << r.body;
	EXPECT_EQ(member(r.body, "fingerprint"), fingerprint) << r.body;
	return r.status == 200 ? member(r.body, "object") : "";
}

// The query for the crashes with `fingerprint`, folding `fold` (the
// members of the "fold" object).
http_response
query_fingerprint(uint16_t console_port, const std::string &fingerprint,
    const std::string &fold)
{
	return console(console_port, "POST",
	    "/api/query?universe=acme&project=proj&token=" + kTokenQuery,
	    "{\"filter\":[{\"fingerprint\":[[\"equal\",\"" + fingerprint +
	        "\"]]}],\"fold\":{" + fold + "}}");
}

} // namespace

TEST(SnapshotSubmission, IndexedAndDeliveredWithItsAttachments)
{
	ASSERT_TRUE(vkif_test::init());
	server srv;
	srv.define_attribute("region");
	add_viewer(srv);

	vkif_test::Writer w = snapshot();
	const std::string file = w.bytes();
	const std::string fingerprint = hex(w.header.sig, sizeof w.header.sig);

	srv.run([&] {
		// The default format is the snapshot's.
		const std::string object =
		    submit_sync(srv.port, file, fingerprint);
		ASSERT_FALSE(object.empty());

		http_response r = query_fingerprint(srv.console_port,
		    fingerprint,
		    "\"classifiers\":[[\"head\"]],\"region\":[[\"head\"]],"
		    "\"vm.rss.size\":[[\"head\"]],\"uname.sysname\":[[\"head\"]"
		    "],"
		    "\"callstack\":[[\"head\"]],\"timestamp\":[[\"head\"]]");
		ASSERT_EQ(r.status, 200) << r.body;
		for (const std::string &v :
		    {std::string("crash oom"), std::string("west"),
		        std::string("1017"), std::string("sys"),
		        std::string("1700000321"), std::string("crash_here")})
			EXPECT_NE(r.body.find(v), std::string::npos)
			    << v << " in " << r.body;

		// api/get wants a session: log in first.
		const std::string session = login(srv.console_port);
		ASSERT_FALSE(session.empty());
		const std::string get =
		    "/api/get?universe=acme&project=proj&object=" + object;
		r = console(srv.console_port, "GET", get, "", session);
		EXPECT_EQ(r.status, 200) << r.body;
		EXPECT_EQ(r.body.size(), file.size());
		EXPECT_TRUE(r.body == file);
		EXPECT_EQ(
		    r.header("Content-Type"), "application/vnd.vexlund.varnel");

		r = console(srv.console_port, "GET",
		    "/api/list?universe=acme&project=proj&object=" + object, "",
		    session);
		EXPECT_EQ(r.status, 200) << r.body;
		EXPECT_NE(
		    r.body.find("\"name\":\"app.log\""), std::string::npos)
		    << r.body;
		EXPECT_NE(
		    r.body.find("\"name\":\"notes.txt\""), std::string::npos)
		    << r.body;
		EXPECT_EQ(r.body.find("tool log"), std::string::npos) << r.body;

		struct {
			const char *id;
			std::string content;
		} attachments[] = {
		    {"0", "log line\n"}, {"1", std::string(5000, 'n')}};
		for (const auto &a : attachments) {
			r = console(srv.console_port, "GET",
			    get + "&attachment_id=" + a.id +
			        "&attachment_inline=true",
			    "", session);
			EXPECT_EQ(r.status, 200) << a.id << ": " << r.body;
			EXPECT_TRUE(r.body == a.content)
			    << a.id << ": " << r.body.substr(0, 200);
		}
		r = console(srv.console_port, "GET",
		    get + "&attachment_id=7&attachment_inline=true", "",
		    session);
		EXPECT_EQ(r.status, 404) << r.body;
	});
}

TEST(SnapshotSubmission, BrokenSnapshotsAreRefused)
{
	ASSERT_TRUE(vkif_test::init());
	server srv;
	const std::string good = snapshot().bytes();
	// The metadata entry pointing past the end of the file.
	std::string outside_metadata = good;
	vkif_header_t h;
	memcpy(&h, outside_metadata.data(), sizeof h);
	h.section_table[VKIF_SECTION_METADATA].start_byte = good.size() - 2;
	memcpy(outside_metadata.data(), &h, sizeof h);
	// A header of another kind of file, and of a version to come.
	std::string wrong_magic = good, future_version = good;
	memcpy(wrong_magic.data(), "JOXF", 4);
	memcpy(&h, good.data(), sizeof h);
	h.version = 0xffff;
	memcpy(future_version.data(), &h, sizeof h);
	struct {
		const char *what;
		std::string body, message;
	} cases[] = {
	    {"shorter than its header", good.substr(0, 100),
	        "truncated snapshot header"},
	    {"not a snapshot", std::string(400, 'x'),
	        "invalid file format detected"},
	    {"another magic", wrong_magic, "invalid file format detected"},
	    {"version 0xffff", future_version,
	        "unsupported snapshot version 65535 (at most 2)"},
	    {"metadata outside the file", outside_metadata,
	        "metadata section out of bounds"},
	};
	srv.run([&] {
		for (const auto &c : cases) {
			http_client client(srv.port, "", 60000);
			http_response r = client.request("POST",
			    "/post?format=vxt&sync=1&token=" + kTokenSync,
			    c.body);
			EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
			EXPECT_NE(r.body.find(c.message), std::string::npos)
			    << c.what << ": " << r.body;
		}
	});
}

// A snapshot whose chain of attached files runs past the end of the file
// is indexed (nothing of the chain is needed for that), but its
// attachment list cannot be read: that is the file's lasting state, a 422
// naming it, not a 503 that asks the client to come back.
TEST(SnapshotSubmission, ADamagedAttachmentChainIsAPermanentError)
{
	ASSERT_TRUE(vkif_test::init());
	vkif_test::Writer w = snapshot();
	std::string file = w.bytes();
	vkif_header_t h;
	memcpy(&h, file.data(), sizeof h);
	ASSERT_NE(h.chain_start, 0u);
	h.chain_start = file.size() - 4;
	memcpy(file.data(), &h, sizeof h);
	server srv;
	add_viewer(srv);
	srv.run([&] {
		const std::string object = submit_sync(
		    srv.port, file, hex(w.header.sig, sizeof w.header.sig));
		ASSERT_FALSE(object.empty());
		const std::string session = login(srv.console_port);
		for (int i = 0; i < 2; i++) {
			http_response r = console(srv.console_port, "GET",
			    "/api/list?universe=acme&project=proj&object=" +
			        object,
			    "", session);
			EXPECT_EQ(r.status, 422) << r.body;
			EXPECT_NE(r.body.find("section header truncated"),
			    std::string::npos)
			    << r.body;
		}
	});
}

// Function names of the fixture, the frames compared with gdb's.
const std::set<std::string> kFixtureFunctions = {"block_forever",
    "worker_inner", "worker", "main_inner", "main_outer", "main"};

std::vector<std::string>
fixture_frames(const std::vector<std::string> &names)
{
	std::vector<std::string> out;
	for (const std::string &n : names)
		if (kFixtureFunctions.count(n))
			out.push_back(n);
	return out;
}

TEST(SnapshotSubmission, ACapturedLiveProcessShowsItsThreadsAndFrames)
{
	const std::string why = vxtest::PtraceUnavailable();
	if (!why.empty())
		GTEST_SKIP() << why;
	vxtest::InitLibrary();
	ASSERT_TRUE(vkif_test::init());
	vxtest::LiveProcess fixture(vxtest::LiveFixture("-O0"), "threads");
	ASSERT_TRUE(fixture.ready());
	auto gdb = vxtest::GdbThreads(fixture.pid());
	ASSERT_EQ(gdb.size(), 3u);

	// Captured with the main thread as the faulting one; the signature
	// names its fixture frames, innermost first.
	std::string error;
	std::vector<std::string> signed_frames;
	const std::string file = vkif_test::serialized([&](vkif_handle_t *h,
	                                                   vexlund_t *vx) {
		ASSERT_TRUE(vkif_test::capture_process(
		    h, vx, fixture.pid(), fixture.pid(), 4, &error))
		    << error;
		std::string json = "{\"frame\":[";
		for (frame_t *f = vx->thread.fault->vexlund; f != nullptr;
		     f = f->linkage) {
			if (f->symbol == nullptr ||
			    !kFixtureFunctions.count(f->symbol))
				continue;
			json += std::string(signed_frames.empty() ? "" : ",") +
			    "\"" + f->symbol + "\"";
			signed_frames.push_back(f->symbol);
		}
		vx->sig =
		    static_cast<signature_t *>(calloc(1, sizeof(signature_t)));
		vx->sig->json = strdup((json + "]}").c_str());
		for (size_t i = 0; i < sizeof vx->sig->sha256; i++)
			vx->sig->sha256[i] = (uint8_t)(0x5a ^ i);
	});
	ASSERT_FALSE(file.empty());
	ASSERT_FALSE(signed_frames.empty());
	vkif_header_t header;
	memcpy(&header, file.data(), sizeof header);
	const std::string fingerprint = hex(header.sig, sizeof header.sig);

	server srv;
	add_viewer(srv);
	srv.run([&] {
		const std::string object =
		    submit_sync(srv.port, file, fingerprint);
		ASSERT_FALSE(object.empty());

		// The call stack indexed from the signature.
		http_response r = query_fingerprint(srv.console_port,
		    fingerprint, "\"callstack\":[[\"head\"]]");
		ASSERT_EQ(r.status, 200) << r.body;
		for (const std::string &f : signed_frames)
			EXPECT_NE(r.body.find(f), std::string::npos)
			    << f << " in " << r.body;

		// api/get delivers the snapshot; read back, it holds every
		// thread with the frames gdb shows.
		const std::string session = login(srv.console_port);
		ASSERT_FALSE(session.empty());
		r = console(srv.console_port, "GET",
		    "/api/get?universe=acme&project=proj&object=" + object, "",
		    session);
		ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
		EXPECT_TRUE(r.body == file);
		const std::string got = srv.dir.file("got.vkif", r.body);
		vkif_handle_t *h =
		    vkif_handle_create(got.c_str(), true, true, -1);
		ASSERT_NE(h, nullptr);
		vexlund_t vx = {};
		EXPECT_TRUE(vkif_deserialize(h, &vx));
		EXPECT_EQ(vx.pid, fixture.pid());
		EXPECT_EQ(vx.thread.n_fault + vx.thread.n_other, 3u);
		std::map<pid_t, std::vector<std::string>> frames;
		for (vostrak_thread_t *l : {vx.thread.fault, vx.thread.other})
			for (vostrak_thread_t *t = l; t != nullptr;
			     t = t->linkage)
				for (frame_t *f = t->vexlund; f != nullptr;
				     f = f->linkage)
					frames[t->tid].push_back(
					    f->symbol ? f->symbol : "??");
		for (auto &[tid, g] : gdb) {
			ASSERT_TRUE(frames.count(tid)) << tid;
			EXPECT_EQ(fixture_frames(frames[tid]),
			    fixture_frames(g.functions))
			    << tid;
			EXPECT_FALSE(fixture_frames(frames[tid]).empty())
			    << tid;
		}
		vexlund_deinit(&vx);
		vkif_handle_destroy(h);
	});
}

namespace {

// The snapshot fixture's globals and thread-locals as gdb prints them.
const std::vector<std::string> kGlobals = {"app_global", "app_total",
    "app_ratio", "app_letter", "app_label", "lib_counter", "lib_name"};
const std::vector<std::string> kThreadLocals = {"app_tls", "lib_tls"};
const std::set<std::string> kSnapshotFunctions = {
    "park", "leaf", "middle", "worker", "main"};

enum class Source { kLive, kGcore, kKernelCore };

struct RenderCase {
	const char *what;
	Source source;
};

void
PrintTo(const RenderCase &c, std::ostream *os)
{
	*os << c.what;
}

class SnapshotRendering : public testing::TestWithParam<RenderCase> {};

json_object *
member_of(json_object *o, const char *name)
{
	json_object *v = nullptr;
	return json_object_object_get_ex(o, name, &v) ? v : nullptr;
}

std::string
text_of(json_object *o, const char *name)
{
	json_object *v = member_of(o, name);
	return v != nullptr ? json_object_get_string(v) : "";
}

bool
is_integer(const std::string &s)
{
	return std::regex_match(s, std::regex(R"(-?\d+)"));
}

// gdb's value of a variable as a snapshot keeps it: a pointer to text as
// its text (the file keeps the text, not the pointer).
std::string
as_kept(const std::string &gdb)
{
	std::smatch m;
	return std::regex_match(gdb, m, std::regex(R"(0x[0-9a-f]+ (".*"))"))
	    ? std::string(m[1])
	    : gdb;
}

// name → value of the variables of one "globals" list (of the snapshot or
// of a thread).
std::map<std::string, std::string>
rendered_globals(json_object *groups)
{
	std::map<std::string, std::string> out;
	for (size_t i = 0; groups != nullptr && i < json_object_array_length(groups);
	     i++) {
		json_object *vars =
		    member_of(json_object_array_get_idx(groups, i), "variables");
		for (size_t j = 0; vars != nullptr && j < json_object_array_length(vars);
		     j++) {
			json_object *v = json_object_array_get_idx(vars, j);
			out[text_of(v, "name")] = text_of(v, "value");
		}
	}
	return out;
}

TEST_P(SnapshotRendering, RendersTheValuesGdbPrints)
{
	const RenderCase &c = GetParam();
	const std::string why = vxtest::PtraceUnavailable();
	if (!why.empty())
		GTEST_SKIP() << why;
	vxtest::InitLibrary();
	ASSERT_TRUE(vkif_test::init());
	const std::string &program = vxtest::SnapshotFixture();
	vxtest::TempDir dir;
	std::unique_ptr<vxtest::LiveProcess> fixture;
	std::string core, target, skip;
	pid_t pid = 0;
	if (c.source == Source::kKernelCore) {
		core = vxtest::KernelCore(dir, program, "crash", 0, &pid, &skip);
		if (!skip.empty())
			GTEST_SKIP() << skip;
	} else {
		fixture = std::make_unique<vxtest::LiveProcess>(program, "threads");
		ASSERT_TRUE(fixture->ready());
		pid = fixture->pid();
		if (c.source == Source::kGcore) {
			core = dir.File("gcore");
			if (!vxtest::Gcore(pid, core))
				GTEST_SKIP() << "gcore wrote no core here";
		}
	}
	target = core.empty() ? "-p " + std::to_string(pid)
	                      : program + " " + core;
	const vxtest::GdbView gdb =
	    vxtest::GdbInspect(target, kGlobals, kThreadLocals);
	ASSERT_EQ(gdb.threads.size(), 3u) << "gdb read no threads";
	ASSERT_EQ(gdb.printed.size(), kGlobals.size());

	// Captured with the program's own globals and its library's, found at
	// run time, and one name nobody defines.
	vkif_test::Options options;
	options.loads = {"", "libsnapfix"};
	options.globals = kGlobals;
	options.globals.insert(options.globals.end(), kThreadLocals.begin(),
	    kThreadLocals.end());
	options.globals.push_back("no_such_global");
	std::string error;
	const std::string file = vkif_test::serialized([&](vkif_handle_t *h,
	                                                   vexlund_t *vx) {
		bool ok = core.empty()
		    ? vkif_test::capture_live(h, vx, pid, pid, options, &error)
		    : vkif_test::capture_core(
		          h, vx, core, program, options, &error);
		ASSERT_TRUE(ok) << error;
		vx->sig =
		    static_cast<signature_t *>(calloc(1, sizeof(signature_t)));
		vx->sig->json = strdup("{\"frame\":[\"leaf\",\"middle\"]}");
		for (size_t i = 0; i < sizeof vx->sig->sha256; i++)
			vx->sig->sha256[i] = (uint8_t)(0x3c ^ i ^ (int)c.source);
	});
	ASSERT_FALSE(file.empty());
	vkif_header_t header;
	memcpy(&header, file.data(), sizeof header);

	server srv;
	add_viewer(srv);
	srv.run([&] {
		const std::string object = submit_sync(
		    srv.port, file, hex(header.sig, sizeof header.sig));
		ASSERT_FALSE(object.empty());
		const std::string session = login(srv.console_port);
		ASSERT_FALSE(session.empty());
		const std::string get =
		    "/api/get?universe=acme&project=proj&object=" + object +
		    "&resource=";

		http_response r =
		    console(srv.console_port, "GET", get + "json.gz", "", session);
		ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
		const std::string json = gunzip(r.body);
		ASSERT_FALSE(json.empty());
		// Made once, then served as kept.
		EXPECT_TRUE(console(srv.console_port, "GET", get + "json.gz", "",
		                session)
		                .body == r.body);
		json_object *doc = json_tokener_parse(json.c_str());
		ASSERT_NE(doc, nullptr) << json.substr(0, 300);
		struct release {
			json_object *o;
			~release() { json_object_put(o); }
		} hold{doc};
		EXPECT_EQ(text_of(doc, "pid"), std::to_string(pid));
		EXPECT_EQ(text_of(doc, "path"), program);

		// The globals gdb prints, by the same text; the unknown name is
		// not among them.
		std::map<std::string, std::string> globals =
		    rendered_globals(member_of(doc, "globals"));
		for (size_t i = 0; i < kGlobals.size(); i++)
			EXPECT_EQ(globals[kGlobals[i]], as_kept(gdb.printed[i]))
			    << kGlobals[i];
		EXPECT_EQ(globals.count("no_such_global"), 0u);

		json_object *threads = member_of(doc, "threads");
		ASSERT_NE(threads, nullptr);
		ASSERT_EQ(json_object_array_length(threads), 3u);
		std::set<pid_t> seen;
		for (size_t i = 0; i < json_object_array_length(threads); i++) {
			json_object *t = json_object_array_get_idx(threads, i);
			pid_t tid = (pid_t)std::stol(text_of(t, "tid"));
			SCOPED_TRACE("thread " + std::to_string(tid));
			auto g = gdb.threads.find(tid);
			ASSERT_NE(g, gdb.threads.end());
			seen.insert(tid);
			// Each thread's own copy of the thread-locals.
			std::map<std::string, std::string> tls =
			    rendered_globals(member_of(t, "variables"));
			auto printed = gdb.thread_printed.find(tid);
			ASSERT_NE(printed, gdb.thread_printed.end());
			ASSERT_EQ(printed->second.size(), kThreadLocals.size());
			for (size_t k = 0; k < kThreadLocals.size(); k++)
				EXPECT_EQ(tls[kThreadLocals[k]], printed->second[k])
				    << kThreadLocals[k];
			// The fixture's frames, as gdb lists them, with the
			// integer parameters and locals gdb prints.
			std::vector<json_object *> ours;
			json_object *frames = member_of(t, "frames");
			for (size_t f = 0; frames != nullptr &&
			     f < json_object_array_length(frames);
			     f++) {
				json_object *fr = json_object_array_get_idx(frames, f);
				if (kSnapshotFunctions.count(text_of(fr, "function")))
					ours.push_back(fr);
			}
			std::vector<const vxtest::GdbFrame *> theirs;
			for (const vxtest::GdbFrame &f : g->second)
				if (kSnapshotFunctions.count(f.function))
					theirs.push_back(&f);
			ASSERT_EQ(ours.size(), theirs.size());
			ASSERT_FALSE(ours.empty());
			for (size_t f = 0; f < ours.size(); f++) {
				EXPECT_EQ(text_of(ours[f], "function"),
				    theirs[f]->function);
				EXPECT_NE(text_of(ours[f], "file")
				              .find("snapshot_fixture.c"),
				    std::string::npos);
				std::map<std::string, std::string> vars;
				json_object *vs = member_of(ours[f], "variables");
				for (size_t v = 0;
				     vs != nullptr && v < json_object_array_length(vs);
				     v++) {
					json_object *var =
					    json_object_array_get_idx(vs, v);
					vars[text_of(var, "name")] =
					    text_of(var, "value");
				}
				for (const auto &[name, value] : theirs[f]->variables)
					if (is_integer(value))
						EXPECT_EQ(vars[name], value)
						    << theirs[f]->function << ":"
						    << name;
			}
		}
		EXPECT_EQ(seen.size(), 3u);

		// The text: every thread and function, and the values.
		r = console(srv.console_port, "GET", get + "txt.gz", "", session);
		ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
		const std::string text = gunzip(r.body);
		for (pid_t tid : seen)
			EXPECT_NE(text.find("Thread " + std::to_string(tid)),
			    std::string::npos)
			    << tid;
		for (const std::string &f : kSnapshotFunctions)
			EXPECT_NE(text.find(" in " + f + " ("), std::string::npos)
			    << f;
		for (size_t i = 0; i < kGlobals.size(); i++)
			EXPECT_NE(text.find(kGlobals[i] + " = " +
			              as_kept(gdb.printed[i])),
			    std::string::npos)
			    << kGlobals[i] << "\n"
			    << text;
		EXPECT_NE(text.find("Global variables"), std::string::npos);

		// What no rendering exists for.
		r = console(srv.console_port, "GET", get + "html", "", session);
		EXPECT_EQ(r.status, 404) << r.body;
		EXPECT_NE(r.body.find("resource not found"), std::string::npos)
		    << r.body;
	});
}

INSTANTIATE_TEST_SUITE_P(Source, SnapshotRendering,
    testing::Values(RenderCase{"live", Source::kLive},
        RenderCase{"gcore", Source::kGcore},
        RenderCase{"kernel_core", Source::kKernelCore}),
    [](const auto &info) { return std::string(info.param.what); });

// A snapshot that does not read whole renders an error, never a crash: the
// rendering fails, and every later request tries again and fails alike.
TEST(SnapshotSubmission, ADamagedSnapshotRendersAnError)
{
	ASSERT_TRUE(vkif_test::init());
	// Indexed whole (the server reads no memory-map section), but its
	// memory map does not decode.
	vkif_test::Writer w = snapshot();
	w.message(VKIF_SECTION_MEMMAP, std::string("\x0a\xff\xff\xff\x0f", 5),
	    VKIF_COMPRESSION_NONE);
	const std::string file = w.bytes();
	server srv;
	add_viewer(srv);
	srv.run([&] {
		const std::string object = submit_sync(
		    srv.port, file, hex(w.header.sig, sizeof w.header.sig));
		ASSERT_FALSE(object.empty());
		const std::string session = login(srv.console_port);
		for (const char *resource : {"json.gz", "txt.gz", "json.gz"}) {
			http_response r = console(srv.console_port, "GET",
			    "/api/get?universe=acme&project=proj&object=" + object +
			        "&resource=" + resource,
			    "", session);
			EXPECT_NE(r.status, 200) << resource;
			EXPECT_NE(r.body.find("serialization has failed"),
			    std::string::npos)
			    << resource << ": " << r.body;
		}
	});
}

} // namespace
