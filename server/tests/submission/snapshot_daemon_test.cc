// Snapshots on the real ravlend: a vkif file submitted through the
// submission endpoint is indexed with its statistics, signature,
// classifiers and key/value attributes, which api/query answers; api/get
// delivers it and its attached files, and api/list lists them. Broken
// snapshots are refused synchronously with the adapter's message. A
// snapshot captured from a live process comes back from api/get with its
// threads and frames.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tenancy/password.h"
#include "live_process.h"
#include "missing_tool.h"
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

// A snapshot of the live process pid, captured with pid as the faulting
// thread; "" (and a failure) when the capture fails.
std::string
captured(pid_t pid)
{
	std::string error;
	return vkif_test::serialized([&](vkif_handle_t *h, vexlund_t *vx) {
		ASSERT_TRUE(
		    vkif_test::capture_process(h, vx, pid, pid, 0, &error))
		    << error;
	});
}

// Each file posted to srv with sync=1 by the querying token, in order: the
// fingerprints of the replies (a failure for a reply other than 200 or
// without a fingerprint); *first_object the first reply's object.
std::vector<std::string>
posted_fingerprints(const server &srv, const std::vector<std::string> &files,
    std::string *first_object = nullptr)
{
	std::vector<std::string> prints;
	for (const std::string &file : files) {
		http_client c(srv.port, "", 60000);
		http_response r = c.request("POST",
		    "/post?format=vxt&sync=1&token=" + kTokenQuery, file);
		EXPECT_EQ(r.status, 200) << r.body;
		prints.push_back(member(r.body, "fingerprint"));
		EXPECT_TRUE(
		    std::regex_match(prints.back(), std::regex("[0-9a-f]{64}")))
		    << r.body;
		if (first_object != nullptr && first_object->empty())
			*first_object = member(r.body, "object");
	}
	return prints;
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

// The object files under a server's directory: "nothing was stored" is
// none more than before.
size_t
stored_objects(const server &srv)
{
	// Renderings (resource forks, "name:resource") are not objects.
	std::string out = shell_output("find '" + srv.dir.path +
	    "' -type f \\( -path '*/_objects/*' -o -path '*/_orphans/*' \\) "
	    "! -name '*:*' | wc -l");
	return (size_t)atol(out.c_str());
}

std::string
stored_object_path(const server &srv)
{
	std::string out = shell_output("find '" + srv.dir.path +
	    "' -type f -path '*/_objects/*' | head -1");
	while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
		out.pop_back();
	return out;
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
// is refused at the door, naming the chain. One that breaks on disk after
// it was stored still answers its attachment list with a 500 naming the
// break: the stored file is damaged, which is the server's and lasting,
// neither the request's (4xx) nor a 503 that asks the client to come
// back.
TEST(SnapshotSubmission, ADamagedAttachmentChainIsAPermanentError)
{
	ASSERT_TRUE(vkif_test::init(0, true));
	vkif_test::Writer w = snapshot();
	const std::string good = w.bytes();
	vkif_header_t h;
	memcpy(&h, good.data(), sizeof h);
	ASSERT_NE(h.chain_start, 0u);
	h.chain_start = good.size() - 4;
	std::string broken = good;
	memcpy(broken.data(), &h, sizeof h);
	server srv;
	add_viewer(srv);
	srv.run([&] {
		http_client c(srv.port, "", 60000);
		http_response r = c.request("POST",
		    "/post?format=vxt&sync=1&token=" + kTokenQuery, broken);
		EXPECT_EQ(r.status, 400) << r.body;
		EXPECT_NE(r.body.find("its chain section does not read"),
		    std::string::npos)
		    << r.body;

		const std::string object = submit_sync(
		    srv.port, good, hex(w.header.sig, sizeof w.header.sig));
		ASSERT_FALSE(object.empty());
		const std::string path = stored_object_path(srv);
		ASSERT_FALSE(path.empty());
		{
			std::fstream f(path,
			    std::ios::in | std::ios::out | std::ios::binary);
			f.write(broken.data(), sizeof h);
		}
		const std::string session = login(srv.console_port);
		for (int i = 0; i < 2; i++) {
			r = console(srv.console_port, "GET",
			    "/api/list?universe=acme&project=proj&object=" +
			        object,
			    "", session);
			EXPECT_EQ(r.status, 500) << r.body;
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
			if (!vxtest::HaveTool("gcore"))
				RVL_MISSING_TOOL("gcore");
			core = dir.File("gcore");
			// Tracing is available (checked above): a core not
			// written is a failure.
			ASSERT_TRUE(vxtest::Gcore(pid, core))
			    << "gcore wrote no core";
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

// A snapshot whose memory map does not decode (stored uncompressed, so no
// checksum tells) is refused at the door naming that section, although
// indexing reads no memory map: stored, it would never render.
TEST(SnapshotSubmission, AnUndecodableMemoryMapIsRefused)
{
	ASSERT_TRUE(vkif_test::init(0, true));
	vkif_test::Writer w = snapshot();
	w.message(VKIF_SECTION_MEMMAP, std::string("\x0a\xff\xff\xff\x0f", 5),
	    VKIF_COMPRESSION_NONE);
	const std::string file = w.bytes();
	server srv;
	srv.run([&] {
		http_client c(srv.port, "", 60000);
		http_response r = c.request("POST",
		    "/post?format=vxt&sync=1&token=" + kTokenSync, file);
		EXPECT_EQ(r.status, 400) << r.body;
		EXPECT_NE(r.body.find(
		              "damaged snapshot: its memmap section does not read"),
		    std::string::npos)
		    << r.body;
	});
}

} // namespace

namespace {

// The bytes of a snapshot with every section present: the sample model
// (threads, frames, variables, the memory map, attributes, an attached
// file) as the library writes it.
std::string
full_snapshot()
{
	return vkif_test::serialized([](vkif_handle_t *h, vexlund_t *vx) {
		vkif_test::sample_snapshot(h, vx, "");
	});
}

const char *const kSectionNames[VKIF_SECTION_MAX] = {"signature_json",
    "symbols", "classifiers", "labels", "tags", "kv_strings", "kv_ints",
    "metadata", "memmap", "summary", "verbose", "annotations"};

} // namespace

// Every section of a snapshot damaged in its middle: a section that no
// longer decompresses or decodes is refused at the door with 400 naming it,
// and nothing of the snapshot is stored. Raw sections are checked record by
// record: bytes of a text that are no longer UTF-8, a terminator or a
// symbol's id gone, a symbol's id changed under the frames that name it,
// a signature that is no longer JSON each name their own section. A
// snapshot cut inside an attached file is stored, the file listed and
// rendered as damaged. Never stored and unrenderable.
TEST(SnapshotSubmission, ADamagedSectionIsRefusedAtTheDoor)
{
	ASSERT_TRUE(vkif_test::init(0, true));
	const std::string good = full_snapshot();
	ASSERT_FALSE(good.empty());
	vkif_header_t h;
	memcpy(&h, good.data(), sizeof h);
	struct Case {
		std::string what, body, section;
		// The section must be named (else damage may still read).
		bool named;
		// Stored: api/list names this file damaged.
		std::string damaged_file = "";
	};
	std::vector<Case> cases;
	for (const vkif_section_t &sd : h.section_table) {
		if (sd.len < 16 || sd.id >= VKIF_SECTION_MAX)
			continue;
		const bool raw = sd.format == VKIF_FORMAT_RAW;
		std::string bad = good;
		// A raw section's texts lose their UTF-8 (and their
		// terminators and ids with them).
		for (uint64_t i = 0; i < 8; i++)
			bad[sd.start_byte + sd.len / 2 - 4 + i] ^=
			    raw ? 0x80 : 0x5a;
		cases.push_back(
		    {kSectionNames[sd.id], bad, kSectionNames[sd.id],
		        raw || sd.compression != VKIF_COMPRESSION_NONE});
	}
	ASSERT_GE(cases.size(), 6u);
	const vkif_section_t &sig =
	    h.section_table[VKIF_SECTION_SIGNATURE_JSON];
	ASSERT_GT(sig.len, 2u);
	{
		// Its closing brace becomes a quote: UTF-8, no longer JSON.
		std::string bad = good;
		bad[sig.start_byte + sig.len - 2] ^= 0x5a;
		cases.push_back({"signature_json that is no JSON", bad,
		    "signature_json", true});
	}
	const vkif_section_t &symbols = h.section_table[VKIF_SECTION_SYMBOLS];
	ASSERT_GT(symbols.len, sizeof(vkif_symbol_header_t));
	{
		// The first symbol's id changes to one no other symbol has:
		// every record still reads, but the frames that name the old
		// id name nothing.
		std::string bad = good;
		bad[symbols.start_byte + 6] ^= 0x40;
		cases.push_back({"symbols with a symbol's id changed", bad,
		    "symbols", true});
	}
	// Cut exactly where the chain of attached files starts.
	ASSERT_NE(h.chain_start, 0u);
	cases.push_back(
	    {"cut at the chain start", good.substr(0, h.chain_start), "chain",
	        true});
	{
		// Cut in the middle of the attached file's data.
		vkif_section_t file;
		memcpy(&file, good.data() + h.chain_start, sizeof file);
		ASSERT_EQ(file.id, VKIF_SECTION_CHAIN_FILE);
		ASSERT_GT(file.len, 2u);
		cases.push_back({"cut inside an attached file",
		    good.substr(
		        0, h.chain_start + VKIF_SECTION_SIZE + file.len / 2),
		    "", false,
		    "attached file at offset " +
		        std::to_string(h.chain_start)});
	}
	server srv;
	add_viewer(srv);
	srv.run([&] {
		const std::string session = login(srv.console_port);
		size_t accepted = 0;
		for (const Case &c : cases) {
			SCOPED_TRACE(c.what);
			http_client client(srv.port, "", 60000);
			http_response r = client.request("POST",
			    "/post?format=vxt&sync=1&token=" + kTokenSync, c.body);
			if (c.named)
				EXPECT_EQ(r.status, 400) << r.body;
			if (r.status == 400) {
				std::smatch m;
				EXPECT_TRUE(std::regex_search(r.body, m,
				    std::regex("damaged snapshot: its (\\w+) section "
				               "does not read|failed to deserialize "
				               "(metadata)")))
				    << r.body;
				if (c.named && m.size() > 2)
					EXPECT_EQ((m[1].matched ? m[1] : m[2]).str(), c.section)
					    << r.body;
				EXPECT_EQ(stored_objects(srv), accepted);
				continue;
			}
			ASSERT_EQ(r.status, 200) << r.body;
			accepted++;
			const std::string object = member(r.body, "object");
			http_response g = console(srv.console_port, "GET",
			    "/api/get?universe=acme&project=proj&object=" +
			        object + "&resource=json.gz",
			    "", session);
			EXPECT_EQ(g.status, 200) << g.body.substr(0, 300);
			if (c.damaged_file.empty())
				continue;
			EXPECT_NE(
			    gunzip(g.body).find("\"name\":\"" + c.damaged_file +
			        "\",\"size\":0,\"damaged\":true"),
			    std::string::npos);
			http_response l = console(srv.console_port, "GET",
			    "/api/list?universe=acme&project=proj&object=" +
			        object,
			    "", session);
			EXPECT_EQ(l.status, 200) << l.body;
			EXPECT_TRUE(std::regex_search(l.body,
			    std::regex("\"name\":\"" + c.damaged_file +
			        "\"[^}]*\"damaged\":true")))
			    << l.body;
		}
		EXPECT_EQ(stored_objects(srv), accepted);
	});
}

// A stored snapshot damaged on disk afterwards: its rendering fails and
// says why, naming the section that no longer reads.
TEST(SnapshotSubmission, AFailedRenderingSaysWhy)
{
	ASSERT_TRUE(vkif_test::init(0, true));
	const std::string good = full_snapshot();
	vkif_header_t h;
	memcpy(&h, good.data(), sizeof h);
	const vkif_section_t &mm = h.section_table[VKIF_SECTION_MEMMAP];
	ASSERT_GT(mm.len, 16u);
	server srv;
	add_viewer(srv);
	srv.run([&] {
		const std::string object =
		    submit_sync(srv.port, good, hex(h.sig, sizeof h.sig));
		ASSERT_FALSE(object.empty());
		const std::string path = stored_object_path(srv);
		ASSERT_FALSE(path.empty());
		{
			std::fstream f(path, std::ios::in | std::ios::out |
			        std::ios::binary);
			f.seekp((std::streamoff)(mm.start_byte + mm.len / 2));
			f.write("\xde\xad\xbe\xef\xde\xad\xbe\xef", 8);
		}
		const std::string session = login(srv.console_port);
		for (const char *resource : {"json.gz", "txt.gz"}) {
			http_response r = console(srv.console_port, "GET",
			    "/api/get?universe=acme&project=proj&object=" + object +
			        "&resource=" + resource,
			    "", session);
			EXPECT_NE(r.status, 200) << resource;
			EXPECT_NE(r.body.find("serialization has failed: not a "
			                      "readable snapshot: its memmap "
			                      "section does not read"),
			    std::string::npos)
			    << resource << ": " << r.body;
		}
	});
}

// A snapshot taken without a signature is grouped by its crashing
// thread's call stack, like every other report: two different stacks two
// fingerprints, the same stack again the same one, and the reply says it.
TEST(SnapshotSubmission, UnsignedSnapshotsAreGroupedByTheirStacks)
{
	ASSERT_TRUE(vkif_test::init(0, true));
	auto unsigned_snapshot = [](std::vector<const char *> frames) {
		return vkif_test::serialized([&](vkif_handle_t *, vexlund_t *vx) {
			vx->pid = 4242;
			vx->time = 1700000000;
			snprintf(vx->st.uname.sysname, VOSTRAK_UNAME_FIELD,
			    "Linux");
			vostrak_thread_t *t =
			    vkif_test::add_thread(vx, 1, 4242, true, "main");
			uint64_t id = 10;
			for (const char *f : frames)
				vkif_test::add_frame(t, id++, f);
		});
	};
	const std::string a = unsigned_snapshot({"read_config", "main"});
	const std::string b = unsigned_snapshot({"parse_header", "main"});
	ASSERT_FALSE(a.empty());
	ASSERT_FALSE(b.empty());
	vkif_header_t h;
	memcpy(&h, a.data(), sizeof h);
	ASSERT_EQ(hex(h.sig, sizeof h.sig), std::string(64, '0'));
	server srv;
	add_viewer(srv);
	srv.run([&] {
		std::vector<std::string> prints;
		for (const std::string *file : {&a, &b, &a}) {
			http_client c(srv.port, "", 60000);
			http_response r = c.request("POST",
			    "/post?format=vxt&sync=1&token=" + kTokenSync, *file);
			EXPECT_EQ(r.status, 200) << r.body;
			prints.push_back(member(r.body, "fingerprint"));
			EXPECT_TRUE(std::regex_match(
			    prints.back(), std::regex("[0-9a-f]{64}")))
			    << r.body;
			EXPECT_NE(prints.back(), std::string(64, '0')) << r.body;
		}
		EXPECT_NE(prints[0], prints[1]);
		EXPECT_EQ(prints[0], prints[2]);
		http_response q = query_fingerprint(
		    srv.console_port, prints[1], "\"callstack\":[[\"head\"]]");
		EXPECT_NE(q.body.find("parse_header"), std::string::npos)
		    << q.body;
	});
}

namespace {

// gdb's value text split at its top-level ", " (outside quotes, character
// literals, braces and angle brackets).
std::vector<std::string>
top_level_items(const std::string &s)
{
	std::vector<std::string> out;
	std::string item;
	int depth = 0;
	char quote = 0;
	for (size_t i = 0; i < s.size(); i++) {
		char c = s[i];
		item += c;
		if (quote != 0) {
			if (c == '\\' && i + 1 < s.size())
				item += s[++i];
			else if (c == quote)
				quote = 0;
			continue;
		}
		if (c == '"' || c == '\'')
			quote = c;
		else if (c == '{' || c == '<')
			depth++;
		else if (c == '}' || c == '>')
			depth--;
		else if (c == ',' && depth == 0 && i + 1 < s.size() &&
		    s[i + 1] == ' ') {
			item.pop_back();
			out.push_back(item);
			item.clear();
			i++;
		}
	}
	out.push_back(item);
	return out;
}

// gdb's value of a C or C++ variable as a snapshot keeps it, leaf by
// leaf: a structure's members by their paths ("head.f.bits_a"), an array
// of numbers or a text with its repeats whole, a pointer to text (wide
// text too) as its text (the file keeps the text, not the pointer). The parts of base
// classes ("<Base> = {...}") and anonymous unions belong to the object
// itself, "<No data fields>" holds none, a reference ("@0x...: {...}") is
// its address and then the members of what it refers to, and a pointer
// printed on its own loses its type ("(T *) 0x...").
void
gdb_leaves(const std::string &path, std::string value,
    std::vector<std::pair<std::string, std::string>> *out)
{
	std::smatch m;
	if (std::regex_match(value, m, std::regex(R"(\([^()]*\*\) (0x.*))")))
		value = m[1];
	if (std::regex_match(value, m, std::regex(R"((@0x[0-9a-f]+): (\{.*\}))"))) {
		out->emplace_back(path, m[1]);
		value = m[2];
	}
	if (std::regex_match(value, m,
	        std::regex(R"((0x[0-9a-f]+(?: <[^>]*>)?) ([uUL]?".*"))")))
		value = m[2];
	if (value == "{<No data fields>}")
		return; // an empty class holds no leaf
	if (value.size() < 2 || value.front() != '{' || value.back() != '}') {
		out->emplace_back(path, value);
		return;
	}
	static const std::regex member_re(R"(^([A-Za-z_][\w.$]*) = (.*)$)");
	static const std::regex base_re(R"(^<[^=]*> = (\{.*\})$)");
	const std::vector<std::string> items =
	    top_level_items(value.substr(1, value.size() - 2));
	bool named = false;
	for (const std::string &item : items)
		named = named || std::regex_match(item, member_re) ||
		    std::regex_match(item, base_re);
	if (!named) {
		out->emplace_back(path, value); // an array
		return;
	}
	std::vector<std::pair<std::string, std::string>> members;
	for (const std::string &item : items) {
		if (item == "<No data fields>")
			continue;
		if (std::regex_match(item, m, base_re)) {
			gdb_leaves(path, m[1], out);
			continue;
		}
		if (item.front() == '{' && item.back() == '}') {
			gdb_leaves(path, item, out); // an anonymous union
			continue;
		}
		if (std::regex_match(item, m, member_re))
			members.emplace_back(m[1], m[2]);
		else if (!members.empty())
			members.back().second += ", " + item; // a text's repeats
	}
	for (const auto &[name, v] : members)
		gdb_leaves(path + "." + name, v, out);
}

// path → value of a rendered list of variables: members under their
// owners' paths, anonymous members ("?") under their owner's own; a
// second local of a name (a shadowed one) as "name#2".
void
our_leaves(json_object *vars, std::map<std::string, std::string> *out)
{
	std::vector<std::string> stack;
	for (size_t i = 0; vars != nullptr && i < json_object_array_length(vars);
	     i++) {
		json_object *v = json_object_array_get_idx(vars, i);
		json_object *d = member_of(v, "depth");
		size_t depth = d != nullptr ? (size_t)json_object_get_int(d) : 0;
		stack.resize(depth);
		std::string name = text_of(v, "name");
		if (depth == 0 && out->count(name))
			name += "#2";
		stack.push_back(name);
		std::string path;
		for (const std::string &s : stack)
			if (s != "?")
				path += (path.empty() ? "" : ".") + s;
		if (name != "?") {
			(*out)[path] = text_of(v, "value");
			(*out)[path + " error"] = text_of(v, "error");
			(*out)[path + " type"] = text_of(v, "type");
			(*out)[path + " address"] = text_of(v, "address");
		}
	}
}

// An array of integers a snapshot shows ("[...]", of type "array([3][4],
// short int)" at an address) as gdb prints it, from the stopped
// process's memory at that address and of those lengths: what the
// snapshot located, element by element. Other values stay as they are.
void
arrays_from_memory(pid_t pid, std::map<std::string, std::string> *leaves)
{
	static const std::map<std::string, std::pair<size_t, bool>> kInts = {
	    {"int", {4, true}}, {"unsigned int", {4, false}},
	    {"short", {2, true}}, {"short int", {2, true}},
	    {"long", {8, true}}, {"long int", {8, true}},
	    {"unsigned long", {8, false}}, {"long unsigned int", {8, false}}};
	static const std::regex array_re(R"(^array\(((?:\[\d+\])+), (.*)\)$)");
	for (auto &[path, value] : *leaves) {
		if (value != "[...]" || leaves->count(path + " type") == 0)
			continue;
		std::smatch m;
		const std::string type = leaves->at(path + " type");
		const std::string address = leaves->count(path + " address")
		    ? leaves->at(path + " address")
		    : "";
		auto element = std::regex_match(type, m, array_re)
		    ? kInts.find(m[2].str())
		    : kInts.end();
		if (element == kInts.end() || address.empty())
			continue;
		std::vector<size_t> lengths;
		const std::string dims = m[1];
		for (size_t at = 0; at < dims.size();) {
			const size_t close = dims.find(']', at);
			lengths.push_back(std::stoul(dims.substr(at + 1, close - at - 1)));
			at = close + 1;
		}
		size_t count = 1;
		for (size_t n : lengths)
			count *= n;
		const auto [size, is_signed] = element->second;
		std::vector<uint8_t> bytes(count * size);
		std::ifstream mem("/proc/" + std::to_string(pid) + "/mem",
		    std::ios::binary);
		mem.seekg(std::stoull(address, nullptr, 16));
		if (!mem.read(reinterpret_cast<char *>(bytes.data()),
		        std::streamsize(bytes.size())))
			continue;
		size_t next = 0;
		std::function<std::string(size_t)> dimension = [&](size_t d) {
			std::string out = "{";
			for (size_t i = 0; i < lengths[d]; i++) {
				out += i == 0 ? "" : ", ";
				if (d + 1 < lengths.size()) {
					out += dimension(d + 1);
					continue;
				}
				uint64_t u = 0;
				std::memcpy(&u, bytes.data() + next++ * size, size);
				if (is_signed && size < 8 &&
				    ((u >> (size * 8 - 1)) & 1))
					u |= ~uint64_t{0} << (size * 8);
				out += is_signed ? std::to_string(int64_t(u))
				                 : std::to_string(u);
			}
			return out + "}";
		};
		value = dimension(0);
	}
}

// The snapshot's value of a leaf: its own, or, for a member of a value
// the snapshot shows unknown as a whole (and so without members), that
// value's "<optimized out>" or "<unavailable>"; "" when it shows none.
std::string
ours_at(const std::map<std::string, std::string> &leaves, std::string path)
{
	auto own = leaves.find(path);
	if (own != leaves.end())
		return own->second;
	for (size_t dot = path.rfind('.'); dot != std::string::npos;
	     dot = path.rfind('.')) {
		path.resize(dot);
		auto whole = leaves.find(path);
		if (whole != leaves.end())
			return whole->second == "<optimized out>" ||
			        whole->second == "<unavailable>"
			    ? whole->second
			    : "";
	}
	return "";
}

struct Tally {
	size_t matched = 0, total = 0;
	void
	count(bool same)
	{
		total++;
		matched += same;
	}
	std::string
	text() const
	{
		return std::to_string(matched) + "/" + std::to_string(total);
	}
};

const std::set<std::string> kValuesFunctions = {"park", "in_handler",
    "on_signal", "spin", "worker", "descend", "main",
    "<signal handler called>"};
const std::vector<std::string> kValuesGlobals = {"g_flags", "g_zeros",
    "g_mixed", "g_text", "g_bytes", "g_quote", "g_label", "g_color",
    "g_ratio", "g_tenth", "g_word", "g_record"};
const std::vector<std::string> kValuesThreadLocals = {"t_value", "t_flags"};

} // namespace

// A program with bit-fields sharing a storage unit, character arrays
// holding NULs and bytes that are not printable, and a thread parked in a
// signal handler, captured without a signature and rendered by the server:
// every frame, parameter, local, global and thread-local value, leaf by
// leaf, as gdb prints it on the same stopped process.
TEST(SnapshotValues, EveryLeafAsGdbPrintsIt)
{
	const std::string why = vxtest::PtraceUnavailable();
	if (!why.empty())
		GTEST_SKIP() << why;
	vxtest::InitLibrary();
	ASSERT_TRUE(vkif_test::init());
	const std::string &program = vxtest::ValuesFixture();
	vxtest::LiveProcess fixture(program, "ready");
	ASSERT_TRUE(fixture.ready());
	const pid_t pid = fixture.pid();
	const vxtest::GdbView gdb = vxtest::GdbInspect("-p " + std::to_string(pid),
	    kValuesGlobals, kValuesThreadLocals);
	ASSERT_EQ(gdb.threads.size(), 2u) << "gdb read no threads";
	ASSERT_EQ(gdb.printed.size(), kValuesGlobals.size());

	vkif_test::Options options;
	options.loads = {""};
	options.globals = kValuesGlobals;
	options.globals.insert(options.globals.end(),
	    kValuesThreadLocals.begin(), kValuesThreadLocals.end());
	std::string error;
	const std::string file = vkif_test::serialized([&](vkif_handle_t *h,
	                                                   vexlund_t *vx) {
		ASSERT_TRUE(vkif_test::capture_live(h, vx, pid, pid, options, &error))
		    << error;
	});
	ASSERT_FALSE(file.empty());

	server srv;
	add_viewer(srv);
	srv.run([&] {
		http_client c(srv.port, "", 60000);
		http_response r = c.request(
		    "POST", "/post?format=vxt&sync=1&token=" + kTokenQuery, file);
		ASSERT_EQ(r.status, 200) << r.body;
		// Unsigned: fingerprinted by its call stack.
		EXPECT_TRUE(std::regex_match(member(r.body, "fingerprint"),
		    std::regex("[0-9a-f]{64}")))
		    << r.body;
		EXPECT_NE(member(r.body, "fingerprint"), std::string(64, '0'));
		const std::string object = member(r.body, "object");
		const std::string session = login(srv.console_port);
		r = console(srv.console_port, "GET",
		    "/api/get?universe=acme&project=proj&object=" + object +
		        "&resource=json.gz",
		    "", session);
		ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
		const std::string json = gunzip(r.body);
		json_object *doc = json_tokener_parse(json.c_str());
		ASSERT_NE(doc, nullptr) << json.substr(0, 300);
		struct release {
			json_object *o;
			~release() { json_object_put(o); }
		} hold{doc};

		Tally frames, parameters, locals, globals, tls;
		std::map<std::string, std::string> ours;
		json_object *groups = member_of(doc, "globals");
		for (size_t i = 0;
		     groups != nullptr && i < json_object_array_length(groups); i++)
			our_leaves(member_of(json_object_array_get_idx(groups, i),
			               "variables"),
			    &ours);
		for (size_t i = 0; i < kValuesGlobals.size(); i++) {
			std::vector<std::pair<std::string, std::string>> leaves;
			gdb_leaves(kValuesGlobals[i], gdb.printed[i], &leaves);
			for (const auto &[path, value] : leaves) {
				globals.count(ours[path] == value);
				EXPECT_EQ(ours[path], value) << path;
			}
		}

		json_object *threads = member_of(doc, "threads");
		ASSERT_NE(threads, nullptr);
		ASSERT_EQ(json_object_array_length(threads), 2u);
		for (size_t i = 0; i < json_object_array_length(threads); i++) {
			json_object *t = json_object_array_get_idx(threads, i);
			const pid_t tid = (pid_t)std::stol(text_of(t, "tid"));
			SCOPED_TRACE("thread " + std::to_string(tid));
			auto g = gdb.threads.find(tid);
			ASSERT_NE(g, gdb.threads.end());

			std::map<std::string, std::string> tl;
			json_object *tgroups = member_of(t, "variables");
			for (size_t k = 0; tgroups != nullptr &&
			     k < json_object_array_length(tgroups);
			     k++)
				our_leaves(member_of(json_object_array_get_idx(
				                         tgroups, k),
				               "variables"),
				    &tl);
			const auto &printed = gdb.thread_printed.at(tid);
			ASSERT_EQ(printed.size(), kValuesThreadLocals.size());
			for (size_t k = 0; k < printed.size(); k++) {
				std::vector<std::pair<std::string, std::string>> leaves;
				gdb_leaves(kValuesThreadLocals[k], printed[k], &leaves);
				for (const auto &[path, value] : leaves) {
					tls.count(tl[path] == value);
					EXPECT_EQ(tl[path], value) << path;
				}
			}

			// The fixture's frames and the signal trampoline, in
			// order; the trampoline is the symbol at its own address.
			std::vector<json_object *> mine;
			json_object *fs = member_of(t, "frames");
			for (size_t f = 0;
			     fs != nullptr && f < json_object_array_length(fs); f++) {
				json_object *fr = json_object_array_get_idx(fs, f);
				std::string name = text_of(fr, "function");
				if (name == "__restore_rt")
					name = "<signal handler called>";
				if (kValuesFunctions.count(name)) {
					json_object_object_add(fr, "function",
					    json_object_new_string(name.c_str()));
					mine.push_back(fr);
				}
			}
			std::vector<const vxtest::GdbFrame *> theirs;
			for (const vxtest::GdbFrame &f : g->second)
				if (kValuesFunctions.count(f.function))
					theirs.push_back(&f);
			ASSERT_FALSE(theirs.empty());
			for (size_t f = 0; f < theirs.size(); f++) {
				const bool same = f < mine.size() &&
				    text_of(mine[f], "function") == theirs[f]->function;
				frames.count(same);
				EXPECT_TRUE(same) << theirs[f]->function;
				std::map<std::string, std::string> vars;
				if (same)
					our_leaves(member_of(mine[f], "variables"), &vars);
				for (size_t v = 0; v < theirs[f]->variables.size(); v++) {
					const auto &[name, value] = theirs[f]->variables[v];
					if (value == "...")
						continue; // a structure gdb does not show here
					std::vector<std::pair<std::string, std::string>>
					    leaves;
					gdb_leaves(name, value, &leaves);
					Tally &kind = v < theirs[f]->n_parameters
					    ? parameters
					    : locals;
					for (const auto &[path, want] : leaves) {
						kind.count(vars[path] == want);
						EXPECT_EQ(vars[path], want)
						    << theirs[f]->function << ":" << path
						    << " (" << vars[path + " error"] << ")";
					}
				}
			}
		}
		std::cout << "[ values  ] against gdb: frames " << frames.text()
		          << ", parameters " << parameters.text() << ", locals "
		          << locals.text() << ", globals " << globals.text()
		          << ", thread-locals " << tls.text() << std::endl;
		// Every leaf of the fixture was compared: five frames of the main
		// thread and six of the handler's (trampoline included), the
		// members of every structure and union.
		EXPECT_EQ(frames.total, 11u);
		EXPECT_EQ(parameters.total, 15u);
		EXPECT_EQ(locals.total, 35u);
		EXPECT_EQ(globals.total, 23u);
		EXPECT_EQ(tls.total, 10u);
	});
}

// An attached file whose compressed bytes are damaged (its block checksum
// no longer agrees) is reported by its name, in api/list and in the
// renderings, while the snapshot and its other attachments are served.
TEST(SnapshotSubmission, ADamagedAttachmentIsReportedByName)
{
	ASSERT_TRUE(vkif_test::init(0, true));
	vkif_test::Writer w;
	w.signature(R"({"frame":["crash_here","main"]})")
	    .message(VKIF_SECTION_METADATA, vkif_test::metadata_message(),
	        VKIF_COMPRESSION_BZIP2)
	    .attach("/var/log/app.log", "", std::string(3000, 'l'),
	        VKIF_COMPRESSION_BZIP2)
	    .attach("notes.txt", "", "fine\n", VKIF_COMPRESSION_NONE);
	for (size_t i = 0; i < sizeof w.header.sig; i++)
		w.header.sig[i] = (uint8_t)(0x21 + i);
	std::string file = w.bytes();
	// The block checksum: bytes 10 to 13 of a bzip2 stream.
	file[w.chain_offset(0) + VKIF_SECTION_SIZE + 11] ^= 0xff;
	server srv;
	add_viewer(srv);
	srv.run([&] {
		const std::string object = submit_sync(
		    srv.port, file, hex(w.header.sig, sizeof w.header.sig));
		ASSERT_FALSE(object.empty());
		const std::string session = login(srv.console_port);
		http_response r = console(srv.console_port, "GET",
		    "/api/list?universe=acme&project=proj&object=" + object, "",
		    session);
		EXPECT_EQ(r.status, 200) << r.body;
		EXPECT_TRUE(std::regex_search(r.body,
		    std::regex(R"("name":"app.log"[^}]*"damaged":true)")))
		    << r.body;
		EXPECT_TRUE(std::regex_search(r.body,
		    std::regex(R"("name":"notes.txt","size":5,)")))
		    << r.body;
		const std::string get =
		    "/api/get?universe=acme&project=proj&object=" + object +
		    "&resource=";
		r = console(srv.console_port, "GET", get + "txt.gz", "", session);
		ASSERT_EQ(r.status, 200) << r.body;
		const std::string text = gunzip(r.body);
		EXPECT_NE(text.find("/var/log/app.log (damaged: does not decode)"),
		    std::string::npos)
		    << text;
		EXPECT_NE(text.find("notes.txt (5 bytes)"), std::string::npos)
		    << text;
		r = console(srv.console_port, "GET", get + "json.gz", "", session);
		ASSERT_EQ(r.status, 200) << r.body;
		EXPECT_NE(gunzip(r.body).find(
		              R"("name":"/var/log/app.log","size":0,"damaged":true)"),
		    std::string::npos);
	});
}

namespace {

// Values the optimised program keeps in pieces (constants, registers,
// DW_OP_piece and DW_OP_bit_piece), each composed from its pieces:
// compared like every other value, and counted.
const std::set<std::string> kCxxComposite = {
    "run:bits", "run:multi", "run:pmf"};

const std::set<std::string> kCxxFunctions = {
    "park", "Diamond::method", "run", "main", "blocker"};
const std::vector<std::string> kCxxGlobals = {"g_str", "g_vec", "g_level",
    "g_delta", "g_packed", "g_bits", "g_single", "g_multi", "g_diamond",
    "g_pp", "g_pmf"};

struct CxxTally {
	Tally frames, parameters, locals, globals;
	std::string shadowed; // the JSON of the shadowed local, if any
	std::string libc_note; // why a C library frame has no variables
	size_t composite = 0;  // leaves of kCxxComposite compared
	// Leaves whose value differs from gdb's, and of them those where gdb
	// establishes no value ("<optimized out>") and the snapshot shows one.
	size_t wrong = 0, invented = 0;
	// Leaves gdb gives a value that the snapshot shows unavailable.
	size_t unavailable = 0;
	// Per frame compared: the function, its line as the snapshot gives
	// it ("file:line", the file's last component) and as gdb does.
	std::vector<std::array<std::string, 3>> lines;
	// function:path → the snapshot's values, for the frames compared
	// ("|" between the values of several frames of one function).
	std::map<std::string, std::string> values;
	// function:name → the snapshot's value, for the variables of
	// CxxProgram::only_ours.
	std::map<std::string, std::string> only_ours;
	std::string text; // the txt.gz rendering
};

// A C++ program compared with gdb: the frames compared (by name), the
// globals printed, the variables its index must list and must not list,
// and how many threads it has.
struct CxxProgram {
	std::string path;
	std::set<std::string> functions;
	std::vector<std::string> globals;
	std::vector<std::string> own, declared;
	size_t threads;
	// gdb commands run before the others, beyond those every program has.
	std::vector<std::string> settings = {};
	// Leaves ("function:path") gdb gives a value the snapshot does not
	// establish: each must be unavailable, never another value.
	std::set<std::string> unrecovered = {};
	// Variables ("function:name") the snapshot lists and gdb does not
	// (their values are kept in the tally's `only_ours`).
	std::set<std::string> only_ours = {};
};

// gdb's value as a snapshot keeps it: a pointer to a non-virtual member
// function is kept as its address and symbol, without gdb's cast to its
// type ("(int (Pair::*)(Pair * const, int)) 0x401136 <Pair::sum(int)>").
std::string
as_snapshot_keeps(const std::string &gdb)
{
	static const std::regex member_function(
	    R"(^\(.*::\*\)\(.*\)\) (0x[0-9a-f]+ <.*>)$)");
	std::smatch m;
	if (std::regex_match(gdb, m, member_function))
		return m[1];
	return gdb;
}

void compare_program(
    const std::string &opt, const CxxProgram &prog, CxxTally *tally);

// One capture of the C++ fixture built at `opt`, posted and fetched back,
// compared leaf by leaf with gdb on the same stopped process.
void
compare_cxx(const std::string &opt, CxxTally *tally)
{
	compare_program(opt,
	    {vxtest::CxxFixture(opt), kCxxFunctions, kCxxGlobals,
	        {"sink", "g_pipe", "g_pts", "parked"},
	        {"stdout", "__dso_handle", "npos"}, 2},
	    tally);
}

void
compare_program(const std::string &opt, const CxxProgram &prog, CxxTally *tally)
{
	SCOPED_TRACE(opt);
	const std::string &program = prog.path;
	const std::vector<std::string> &globals = prog.globals;
	vxtest::LiveProcess fixture(program, "ready");
	ASSERT_TRUE(fixture.ready());
	const pid_t pid = fixture.pid();
	std::vector<std::string> settings = {
	    "set print static-members off", "set print frame-arguments all"};
	settings.insert(
	    settings.end(), prog.settings.begin(), prog.settings.end());
	const vxtest::GdbView gdb = vxtest::GdbInspect(
	    "-p " + std::to_string(pid), globals, {}, settings);
	ASSERT_EQ(gdb.threads.size(), prog.threads) << "gdb read no threads";
	ASSERT_EQ(gdb.printed.size(), globals.size());

	vkif_test::Options options;
	options.loads = {""};
	options.globals = globals;
	options.program_globals = true;
	std::string error;
	const std::string file = vkif_test::serialized([&](vkif_handle_t *h,
	                                                   vexlund_t *vx) {
		ASSERT_TRUE(vkif_test::capture_live(h, vx, pid, pid, options, &error))
		    << error;
	});
	ASSERT_FALSE(file.empty());

	server srv;
	add_viewer(srv);
	srv.run([&] {
		http_client c(srv.port, "", 60000);
		http_response r = c.request(
		    "POST", "/post?format=vxt&sync=1&token=" + kTokenQuery, file);
		ASSERT_EQ(r.status, 200) << r.body;
		const std::string session = login(srv.console_port);
		const std::string object = member(r.body, "object");
		r = console(srv.console_port, "GET",
		    "/api/get?universe=acme&project=proj&object=" + object +
		        "&resource=json.gz",
		    "", session);
		ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
		const std::string json = gunzip(r.body);
		json_object *doc = json_tokener_parse(json.c_str());
		ASSERT_NE(doc, nullptr) << json.substr(0, 300);
		struct release {
			json_object *o;
			~release() { json_object_put(o); }
		} hold{doc};
		r = console(srv.console_port, "GET",
		    "/api/get?universe=acme&project=proj&object=" + object +
		        "&resource=txt.gz",
		    "", session);
		ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
		// The text names each frame as gdb's frame line does: the
		// function, then its arguments in their own parentheses.
		const std::string text = gunzip(r.body);
		tally->text = text;

		std::map<std::string, std::string> ours;
		json_object *groups = member_of(doc, "globals");
		for (size_t i = 0;
		     groups != nullptr && i < json_object_array_length(groups); i++)
			our_leaves(member_of(json_object_array_get_idx(groups, i),
			                   "variables"),
			    &ours);
		arrays_from_memory(pid, &ours);
		// Every variable the program's index lists is one it defines,
		// with a value: declarations (extern ones from the C library's
		// headers, static members declared in a class) are not globals
		// of their own.
		std::set<std::string> listed;
		for (size_t i = 0;
		     groups != nullptr && i < json_object_array_length(groups);
		     i++) {
			json_object *vs = member_of(
			    json_object_array_get_idx(groups, i), "variables");
			for (size_t k = 0;
			     vs != nullptr && k < json_object_array_length(vs);
			     k++) {
				json_object *v =
				    json_object_array_get_idx(vs, k);
				if (member_of(v, "depth") != nullptr)
					continue;
				listed.insert(text_of(v, "name"));
				EXPECT_NE(text_of(v, "value"), "<unavailable>")
				    << text_of(v, "name") << ": "
				    << text_of(v, "error");
			}
		}
		for (const std::string &own : prog.own)
			EXPECT_EQ(listed.count(own), 1u) << own;
		for (const std::string &declared : prog.declared)
			EXPECT_EQ(listed.count(declared), 0u) << declared;
		auto differs = [&](const std::string &mine,
		                   const std::string &want) {
			if (mine == want)
				return;
			if (want != "<optimized out>" &&
			    (mine == "<unavailable>" ||
			        mine == "<optimized out>")) {
				tally->unavailable++;
				return;
			}
			tally->wrong++;
			if (want == "<optimized out>" &&
			    mine != "<unavailable>")
				tally->invented++;
		};
		for (size_t i = 0; i < globals.size(); i++) {
			std::vector<std::pair<std::string, std::string>> leaves;
			gdb_leaves(globals[i], as_snapshot_keeps(gdb.printed[i]),
			    &leaves);
			for (const auto &[path, value] : leaves) {
				tally->globals.count(ours_at(ours, path) == value);
				differs(ours_at(ours, path), value);
				EXPECT_EQ(ours_at(ours, path), value)
				    << path << " (" << ours[path + " error"]
				    << ")";
			}
		}
		json_object *threads = member_of(doc, "threads");
		ASSERT_NE(threads, nullptr);
		for (size_t i = 0; i < json_object_array_length(threads); i++) {
			json_object *t = json_object_array_get_idx(threads, i);
			const pid_t tid = (pid_t)std::stol(text_of(t, "tid"));
			SCOPED_TRACE("thread " + std::to_string(tid));
			auto g = gdb.threads.find(tid);
			ASSERT_NE(g, gdb.threads.end());
			std::vector<json_object *> mine;
			json_object *fs = member_of(t, "frames");
			for (size_t f = 0;
			     fs != nullptr && f < json_object_array_length(fs); f++) {
				json_object *fr = json_object_array_get_idx(fs, f);
				if (prog.functions.count(text_of(fr, "function")))
					mine.push_back(fr);
				if (text_of(fr, "object") == "libc.so.6" &&
				    member_of(fr, "note") != nullptr)
					tally->libc_note = text_of(fr, "note");
			}
			std::vector<const vxtest::GdbFrame *> theirs;
			for (const vxtest::GdbFrame &f : g->second)
				if (prog.functions.count(f.function))
					theirs.push_back(&f);
			ASSERT_FALSE(theirs.empty());
			for (size_t f = 0; f < theirs.size(); f++) {
				EXPECT_NE(text.find(" in " +
				              theirs[f]->function + " ("),
				    std::string::npos)
				    << theirs[f]->function;
				const bool same = f < mine.size() &&
				    text_of(mine[f], "function") == theirs[f]->function;
				tally->frames.count(same);
				EXPECT_TRUE(same) << theirs[f]->function;
				if (same) {
					std::string file = text_of(mine[f], "file");
					file = file.substr(file.rfind('/') + 1);
					const std::string &at = theirs[f]->at;
					tally->lines.push_back({theirs[f]->function,
					    file + ":" + text_of(mine[f], "line"),
					    at.substr(at.rfind('/') + 1)});
				}
				std::map<std::string, std::string> vars;
				if (same) {
					json_object *vs = member_of(mine[f], "variables");
					our_leaves(vs, &vars);
					arrays_from_memory(pid, &vars);
					// The frame's variables are gdb's, no more: a
					// parameter without a name is not listed.
					std::multiset<std::string> names, want;
					for (size_t k = 0; vs != nullptr &&
					     k < json_object_array_length(vs);
					     k++)
						if (member_of(
						        json_object_array_get_idx(
						            vs, k),
						        "depth") == nullptr)
							names.insert(text_of(
							    json_object_array_get_idx(
							        vs, k),
							    "name"));
					for (const auto &nv :
					    theirs[f]->variables)
						want.insert(nv.first);
					for (const std::string &extra : prog.only_ours) {
						const std::string fn =
						    extra.substr(0, extra.find(':'));
						const std::string name =
						    extra.substr(fn.size() + 1);
						if (fn != theirs[f]->function ||
						    names.count(name) == 0 ||
						    want.count(name) != 0)
							continue;
						names.erase(name);
						tally->only_ours[extra] = vars[name];
					}
					EXPECT_EQ(names, want)
					    << theirs[f]->function;
					for (size_t k = 0;
					     vs != nullptr && k < json_object_array_length(vs);
					     k++) {
						json_object *v = json_object_array_get_idx(vs, k);
						if (member_of(v, "shadowed") != nullptr)
							tally->shadowed =
							    json_object_to_json_string(v);
					}
				}
				std::set<std::string> seen;
				for (size_t v = 0; v < theirs[f]->variables.size(); v++) {
					auto [name, value] = theirs[f]->variables[v];
					if (!seen.insert(name).second)
						name += "#2";
					std::vector<std::pair<std::string, std::string>>
					    leaves;
					gdb_leaves(name, as_snapshot_keeps(value),
					    &leaves);
					Tally &kind = v < theirs[f]->n_parameters
					    ? tally->parameters
					    : tally->locals;
					if (opt == "-O2" &&
					    kCxxComposite.count(
					        theirs[f]->function + ":" + name))
						tally->composite += leaves.size();
					for (const auto &[path, want] : leaves) {
						// gdb read no value (an __int128
						// computed by the expression): nothing
						// to compare.
						if (want.rfind("<error reading variable",
						        0) == 0)
							continue;
						kind.count(ours_at(vars, path) == want);
						differs(ours_at(vars, path), want);
						std::string &kept =
						    tally->values[theirs[f]->function +
						        ":" + path];
						kept += (kept.empty() ? "" : "|") +
						    ours_at(vars, path);
						if (prog.unrecovered.count(
						        theirs[f]->function + ":" +
						        path)) {
							EXPECT_TRUE(ours_at(vars, path) == want ||
							    ours_at(vars, path) == "<unavailable>" ||
							    ours_at(vars, path) ==
							        "<optimized out>")
							    << theirs[f]->function
							    << ":" << path << " = "
							    << ours_at(vars, path);
							continue;
						}
						EXPECT_EQ(ours_at(vars, path), want)
						    << theirs[f]->function << ":" << path
						    << " (" << vars[path + " error"] << ")";
					}
				}
			}
		}
	});
}

} // namespace

// A C++ program (classes with single, multiple and virtual inheritance,
// references, enum classes, a packed structure, signed bit-fields,
// std::string and std::vector, a shadowed local, a thread blocked in
// read(2)) built at -O0 and at -O2, where main and run are split into hot
// and cold parts: every frame, parameter, local and global leaf as gdb
// prints it on the same stopped process, pretty-printers off. One
// program per test process: the library's global-variable index is built
// once per process for the program it is first asked about.
class CxxSnapshot : public ::testing::TestWithParam<const char *> {};

TEST_P(CxxSnapshot, EveryLeafAsGdbPrintsIt)
{
	const std::string why = vxtest::PtraceUnavailable();
	if (!why.empty())
		GTEST_SKIP() << why;
	vxtest::InitLibrary();
	ASSERT_TRUE(vkif_test::init());
	const std::string opt = GetParam();
	CxxTally t;
	compare_cxx(opt, &t);
	std::cout << "[ c++ " << opt << " ] against gdb: frames "
	          << t.frames.text() << ", parameters " << t.parameters.text()
	          << ", locals " << t.locals.text() << ", globals "
	          << t.globals.text() << ", of them composed of pieces "
	          << t.composite << std::endl;
	// Both x of Diamond::method are there, the outer one marked hidden.
	EXPECT_TRUE(std::regex_search(t.shadowed,
	    std::regex(R"("name": ?"x".*"shadowed": ?true)")))
	    << t.shadowed;
	// The C library's frames (its DWARF, if any, is not read) say why
	// they show no variables.
	EXPECT_EQ(t.libc_note.rfind("variables not read: ", 0), 0u)
	    << t.libc_note;
	// The fixture's five frames, their references' members and every
	// global's leaves were compared.
	EXPECT_EQ(t.frames.total, 5u);
	EXPECT_GE(t.parameters.total, 20u);
	EXPECT_GE(t.locals.total, 20u);
	EXPECT_GE(t.globals.total, 25u);
	// At -O2 three locals of run live in pieces only.
	if (opt == "-O2")
		EXPECT_GE(t.composite, 8u);
}

INSTANTIATE_TEST_SUITE_P(Optimisation, CxxSnapshot,
    ::testing::Values("-O0", "-O2"),
    [](const ::testing::TestParamInfo<const char *> &i) {
	    return std::string(i.param + 1);
    });

namespace {

const std::set<std::string> kOptimisedFunctions = {"wait_here", "forever",
    "leaf", "middle", "weigh", "Box<double>::park", "Square::park",
    "thread_weigh", "thread_box", "thread_shape", "thread_direct", "main"};
const std::vector<std::string> kOptimisedGlobals = {"g_big", "g_ubig",
    "g_pm", "g_pm_first", "g_pm_null", "g_pmfn", "g_u16", "g_u32",
    "g_wide", "g_u16p", "kScale", "g_box", "g_scaled"};

} // namespace

// The optimised-values program (values a debugger establishes only from
// the call that entered a function, or not at all; __int128, member
// pointers, wide text) at -O0, -O2 and -O3: every frame, parameter, local
// and global leaf as gdb prints it on the same stopped process, and no
// value shown where gdb establishes none.
class OptimisedSnapshot : public ::testing::TestWithParam<const char *> {};

TEST_P(OptimisedSnapshot, EveryLeafAsGdbPrintsIt)
{
	const std::string why = vxtest::PtraceUnavailable();
	if (!why.empty())
		GTEST_SKIP() << why;
	vxtest::InitLibrary();
	ASSERT_TRUE(vkif_test::init());
	const std::string opt = GetParam();
	CxxTally t;
	compare_program(opt,
	    {vxtest::OptimisedFixture(opt), kOptimisedFunctions,
	        kOptimisedGlobals, {"sink", "g_big", "g_pm_null", "g_u16"},
	        {"stdout"}, 5},
	    &t);
	std::cout << "[ optimised " << opt << " ] against gdb: frames "
	          << t.frames.text() << ", parameters " << t.parameters.text()
	          << ", locals " << t.locals.text() << ", globals "
	          << t.globals.text() << "; wrong " << t.wrong
	          << ", of them invented " << t.invented << std::endl;
	EXPECT_EQ(t.wrong, 0u);
	EXPECT_EQ(t.invented, 0u);
	// The fixture's frames on its five threads and the globals' leaves
	// were compared.
	EXPECT_GE(t.frames.total, 17u);
	EXPECT_GE(t.globals.total, 13u);
	if (opt != "-O0") {
		// main entered middle through a pointer: forever's n at
		// entry is not established (5 would be middle's). The product
		// is 9 times weight at entry, an entry value inside an
		// expression; extra is a typed register at entry. On the
		// thread that called middle directly forever's n is 222.
		const std::string &ns = t.values["forever:n"];
		EXPECT_TRUE(ns == "<optimized out>|222" ||
		    ns == "222|<optimized out>")
		    << ns;
		EXPECT_EQ(t.values["weigh:product"], "28311552");
		EXPECT_EQ(t.values["Box<double>::park:extra"], "0.125");
		EXPECT_EQ(t.values["Square::park:depth"], "<optimized out>");
		// Called directly, middle tail-called leaf and leaf forever:
		// their frames are gdb's tail-call frames, each n at entry
		// following from the call before.
		EXPECT_EQ(t.values["leaf:n"], "37");
		EXPECT_EQ(t.values["middle:n"], "7");
		for (const char *frame : {R"(in leaf \(.*\[tailcall\])",
		         R"(in middle \(.*\[tailcall\])"})
			EXPECT_TRUE(std::regex_search(t.text, std::regex(frame)))
			    << frame << "\n"
			    << t.text;
		EXPECT_EQ(t.text.find("[inlined]"), std::string::npos)
		    << t.text;
	}
}

INSTANTIATE_TEST_SUITE_P(Optimisation, OptimisedSnapshot,
    ::testing::Values("-O0", "-O2", "-O3"),
    [](const ::testing::TestParamInfo<const char *> &i) {
	    return std::string(i.param + 1);
    });

namespace {

const std::set<std::string> kRegistersFunctions = {"take_one", "take_two",
    "take_four", "take_eight", "take_handle", "take_iter", "take_split",
    "take_word", "constants", "sink_tail", "inner", "outer", "main"};

struct RegistersCase {
	const char *compiler, *opt;
	// Leaves of structures the compiler keeps whole in a register or
	// knows only as constants: each must be compared, with a value.
	std::set<std::string> in_registers;
	// Leaves gdb gives a value the debugging information does not
	// establish: the snapshot shows each "<optimized out>".
	std::set<std::string> unrecovered = {};
};

// g++ keeps the handle (a pointer to a global: read as an address it
// would show the global's bytes) and the iterator in rbx; clang keeps the
// structure of 8 bytes in rbx and gives constants()'s corner as two
// constants.
const std::set<std::string> kGccInRegisters = {
    "take_handle:h.p", "take_iter:it._M_current"};
const std::set<std::string> kClangInRegisters = {"take_four:f.lo",
    "take_four:f.hi", "constants:corner.x", "constants:corner.y"};
// clang describes the other structures, and constants()'s k and
// sink_tail()'s n, by their argument register rdi (or rsi) across the
// call to wait_here, though it keeps the values in rbx (take_one: "movzbl
// %dil,%ebx; call wait_here; mov %ebx,sink"): in these outer frames rdi
// holds what the frames called since left there. gdb shows those bits (0
// for take_one's 200); the snapshot shows them unknown.
const std::set<std::string> kClangArgumentRegisters = {"take_one:o.c",
    "take_two:t.a", "take_two:t.b", "take_eight:e.v", "take_handle:h.p",
    "take_iter:it._M_current", "take_split:s.a", "take_split:s.b",
    "take_word:w.bits", "constants:k", "sink_tail:n"};

void
PrintTo(const RegistersCase &c, std::ostream *os)
{
	*os << c.compiler << c.opt;
}

} // namespace

// Small structures held whole in registers (1, 2, 4 and 8 bytes, a
// pointer-sized handle, a vector iterator, a structure over two registers,
// one whose bits are the address of a global), values known only as
// constants and tail-call frames, built with g++
// and clang++ at -O0, -O2 and -O3: every frame (with its line), parameter,
// local and global leaf as gdb prints it on the same stopped process, and
// no value read from memory at a register's value.
class RegistersSnapshot : public ::testing::TestWithParam<RegistersCase> {};

TEST_P(RegistersSnapshot, EveryLeafAsGdbPrintsIt)
{
	const std::string why = vxtest::PtraceUnavailable();
	if (!why.empty())
		GTEST_SKIP() << why;
	const RegistersCase &c = GetParam();
	if (!vxtest::HaveTool(c.compiler))
		RVL_MISSING_TOOL(c.compiler);
	vxtest::InitLibrary();
	ASSERT_TRUE(vkif_test::init());
	CxxTally t;
	CxxProgram prog = {vxtest::RegistersFixture(c.compiler, c.opt),
	    kRegistersFunctions, {"g_cell", "g_vec"}, {"g_cell", "g_vec"}, {},
	    11, {"set print entry-values no"}, c.unrecovered};
	compare_program(c.opt, prog, &t);
	std::cout << "[ registers " << c.compiler << " " << c.opt
	          << " ] against gdb: frames " << t.frames.text()
	          << ", parameters " << t.parameters.text() << ", locals "
	          << t.locals.text() << ", globals " << t.globals.text()
	          << "; wrong " << t.wrong << ", of them invented " << t.invented
	          << "; unavailable where gdb has a value " << t.unavailable
	          << std::endl;
	EXPECT_EQ(t.wrong, 0u);
	EXPECT_EQ(t.invented, 0u);
	EXPECT_EQ(t.unavailable, c.unrecovered.size());
	for (const std::string &key : c.unrecovered)
		EXPECT_EQ(t.values[key], "<optimized out>") << key;
	// Every fixture frame was compared, each at gdb's line: a tail-call
	// frame at its call's line, not at its caller's.
	EXPECT_GE(t.frames.total, 12u);
	for (const auto &[function, ours, theirs] : t.lines)
		EXPECT_EQ(ours, theirs) << function;
	for (const std::string &key : c.in_registers) {
		EXPECT_NE(t.values[key], "") << key << " was not compared";
		for (const char *none : {"<optimized out>", "<unavailable>"})
			EXPECT_EQ(t.values[key].find(none), std::string::npos)
			    << key << " = " << t.values[key];
	}
	if (std::string(c.compiler) == "g++" && std::string(c.opt) != "-O0")
		EXPECT_NE(t.values["take_handle:h.p"].find(" <g_cell>"),
		    std::string::npos)
		    << t.values["take_handle:h.p"];
}

INSTANTIATE_TEST_SUITE_P(Compilers, RegistersSnapshot,
    ::testing::Values(RegistersCase{"g++", "-O0", {}},
        RegistersCase{"g++", "-O2", kGccInRegisters},
        RegistersCase{"g++", "-O3", kGccInRegisters},
        RegistersCase{"clang++", "-O0", {}},
        RegistersCase{
            "clang++", "-O2", kClangInRegisters, kClangArgumentRegisters},
        RegistersCase{
            "clang++", "-O3", kClangInRegisters, kClangArgumentRegisters}),
    [](const ::testing::TestParamInfo<RegistersCase> &i) {
	    std::string name = std::string(i.param.compiler) + i.param.opt;
	    for (char &ch : name)
		    if (!isalnum(static_cast<unsigned char>(ch)))
			    ch = '_';
	    return name;
    });

namespace {

const std::set<std::string> kBoundsFunctions = {"line", "grid",
    "rows_of_three", "wide_local", "taker", "relay", "use_pair", "consts",
    "main"};

struct BoundsCase {
	const char *compiler, *opt;
	// Leaves gdb shows a value of that the debugging information does
	// not establish, each shown "<optimized out>" by the snapshot: a
	// caller-saved register of an outer frame that no unwind rule
	// restored (it holds what the frames called since left there, not
	// the variable: taker's v shows 0 where the program passed 25), an
	// array whose length is such a register (clang -O3: grid's rows
	// shows 657 and m 657 rows), and an __int128 of which one piece
	// gives the low half only (gdb shows those 64 bits as the value: w's
	// low half is 785426923936133467 of 15241624505297232791802327387).
	std::set<std::string> unknown = {};
	// Variables the snapshot shows that gdb does not list, with their
	// values: g++ -O3 gives w as a 16-byte constant.
	std::map<std::string, std::string> only_ours = {};
};

void
PrintTo(const BoundsCase &c, std::ostream *os)
{
	*os << c.compiler << c.opt;
}

} // namespace

// Arrays whose bounds are variables of their frame (one dimension, two,
// and rows of a constant length), __int128 locals over two registers and
// converted from a long, an argument passed on in its register and a
// structure known as constants, built with g++ and clang++ at -O0, -O2 and
// -O3: every frame, parameter, local and global leaf as gdb prints it on
// the same stopped process. Where gdb shows an outer frame's caller-saved
// register as the variable, the snapshot shows it unknown.
class BoundsSnapshot : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(BoundsSnapshot, EveryLeafAsGdbPrintsIt)
{
	const std::string why = vxtest::PtraceUnavailable();
	if (!why.empty())
		GTEST_SKIP() << why;
	const BoundsCase &c = GetParam();
	if (!vxtest::HaveTool(c.compiler))
		RVL_MISSING_TOOL(c.compiler);
	vxtest::InitLibrary();
	ASSERT_TRUE(vkif_test::init());
	CxxTally t;
	CxxProgram prog = {
	    vxtest::RegistersFixture(c.compiler, c.opt, "bounds_fixture.cc"),
	    kBoundsFunctions, {"g_rows", "g_cols", "g_len"},
	    {"g_rows", "g_cols", "g_len"}, {}, 7, {"set print entry-values no"},
	    c.unknown};
	for (const auto &[name, value] : c.only_ours)
		prog.only_ours.insert(name);
	compare_program(c.opt, prog, &t);
	std::cout << "[ bounds " << c.compiler << " " << c.opt
	          << " ] against gdb: frames " << t.frames.text()
	          << ", parameters " << t.parameters.text() << ", locals "
	          << t.locals.text() << ", globals " << t.globals.text()
	          << "; wrong " << t.wrong << ", of them invented " << t.invented
	          << "; unavailable where gdb has a value " << t.unavailable
	          << " (all of them gdb's values the DWARF does not establish: "
	          << c.unknown.size() << ")" << std::endl;
	EXPECT_EQ(t.wrong, 0u);
	EXPECT_EQ(t.invented, 0u);
	EXPECT_EQ(t.unavailable, c.unknown.size());
	EXPECT_GE(t.frames.total, 9u);
	for (const std::string &key : c.unknown)
		EXPECT_EQ(t.values[key], "<optimized out>") << key;
	for (const auto &[name, value] : c.only_ours)
		EXPECT_EQ(t.only_ours[name], value) << name;
	// The arrays are read whole, at their run-time lengths, wherever
	// their lengths are known.
	EXPECT_EQ(t.values["line:a"], "{-7, 4, 15, 26, 37}");
	if (!c.unknown.count("grid:m"))
		EXPECT_EQ(t.values["grid:m"],
		    "{{0, 1, 2, 3}, {100, 101, 102, 103}, {200, 201, 202, 203}}");
	EXPECT_EQ(t.values["rows_of_three:m"].rfind("{{0, -1, -2}, {-10, -11, "
	                                            "-12}, {",
	              0),
	    0u)
	    << t.values["rows_of_three:m"];
	if (!c.unknown.count("wide_local:widened"))
		EXPECT_EQ(t.values["wide_local:widened"], "123456789123");
	EXPECT_EQ(t.values["consts:p.y"], "40000000000");
}

INSTANTIATE_TEST_SUITE_P(Compilers, BoundsSnapshot,
    ::testing::Values(BoundsCase{"g++", "-O0"},
        BoundsCase{"g++", "-O2", {"wide_local:w"}},
        BoundsCase{"g++", "-O3", {},
            {{"wide_local:w", "15241624505297232791802327387"}}},
        BoundsCase{"clang++", "-O0"},
        BoundsCase{"clang++", "-O2",
            {"use_pair:p", "taker:v", "wide_local:x", "wide_local:w",
                "wide_local:widened"}},
        BoundsCase{"clang++", "-O3",
            {"use_pair:p", "taker:v", "wide_local:x", "wide_local:w",
                "wide_local:widened", "grid:rows", "grid:__vla_expr0",
                "grid:m"}}),
    [](const ::testing::TestParamInfo<BoundsCase> &i) {
	    std::string name = std::string(i.param.compiler) + i.param.opt;
	    for (char &ch : name)
		    if (!isalnum(static_cast<unsigned char>(ch)))
			    ch = '_';
	    return name;
    });

// Values the debugging information converts (an int to _Float16 and to
// long by DW_OP_convert, at gcc -O2) and _Float16 globals, at -O0 and
// -O2: every leaf as gdb prints it on the same stopped process.
class ConvertSnapshot : public ::testing::TestWithParam<const char *> {};

TEST_P(ConvertSnapshot, EveryLeafAsGdbPrintsIt)
{
	const std::string why = vxtest::PtraceUnavailable();
	if (!why.empty())
		GTEST_SKIP() << why;
	vxtest::InitLibrary();
	ASSERT_TRUE(vkif_test::init());
	const std::string opt = GetParam();
	CxxTally t;
	CxxProgram prog = {
	    vxtest::RegistersFixture("gcc", opt, "convert_fixture.c"),
	    {"consts", "main"}, {"g_half", "g_neg_half"},
	    {"g_half", "g_neg_half"}, {}, 1, {"set print entry-values no"}};
	compare_program(opt, prog, &t);
	std::cout << "[ convert gcc " << opt << " ] against gdb: frames "
	          << t.frames.text() << ", parameters " << t.parameters.text()
	          << ", locals " << t.locals.text() << ", globals "
	          << t.globals.text() << "; wrong " << t.wrong
	          << ", of them invented " << t.invented
	          << "; unavailable where gdb has a value " << t.unavailable
	          << std::endl;
	EXPECT_EQ(t.wrong, 0u);
	EXPECT_EQ(t.unavailable, 0u);
	EXPECT_EQ(t.values["consts:half"], "7");
	EXPECT_EQ(t.values["consts:widened"], "7");
	EXPECT_EQ(t.globals.total, 2u);
}

INSTANTIATE_TEST_SUITE_P(Optimisation, ConvertSnapshot,
    ::testing::Values("-O0", "-O2"),
    [](const ::testing::TestParamInfo<const char *> &i) {
	    return std::string(i.param + 1);
    });

// A lambda called through std::function, built with clang in two build
// directories: clang names the lambda's class after its place ("(lambda
// at /build/dir/f.cc:12:5)"), in the lambda's scope and in every
// template it instantiates. Frames are named by their functions' linkage
// names then, as gdb names them ("std::_Function_handler<int (int),
// run_lambda(int)::$_0>::_M_invoke(...)"): no build directory or line
// enters a frame's name, and the two builds are one group. The lambda's
// own frame, whose class clang leaves without a name, is named so too
// ("run_lambda(int)::$_0::operator()(int) const"), as gdb names it.
TEST(SnapshotValues, LambdaFramesAreNamedWithoutTheirBuildDirectory)
{
	const std::string why = vxtest::PtraceUnavailable();
	if (!why.empty())
		GTEST_SKIP() << why;
	std::string log;
	if (!vxtest::Run("clang++ --version >/dev/null 2>&1", &log))
		RVL_MISSING_TOOL("clang++");
	vxtest::InitLibrary();
	ASSERT_TRUE(vkif_test::init());
	vxtest::TempDir dir;
	std::vector<std::string> files, gdb_bt;
	for (const char *build : {"one", "two/deeper"}) {
		const std::string at = dir.File(build);
		ASSERT_TRUE(vxtest::Run("mkdir -p " + at + " && cp " +
		    std::string(ROVAR_TEST_SOURCES) + "/optimised_fixture.cc " +
		    at + "/ && clang++ -O0 -g -gdwarf-4 -pthread -o " + at +
		    "/optimised_fixture " + at + "/optimised_fixture.cc 2>&1",
		    &log))
		    << log;
		vxtest::LiveProcess fixture(at + "/optimised_fixture", "lambda");
		ASSERT_TRUE(fixture.ready());
		files.push_back(captured(fixture.pid()));
		ASSERT_FALSE(files.back().empty());
		std::string bt;
		ASSERT_TRUE(vxtest::Run("gdb -nx -batch -iex 'set auto-load "
		                        "python-scripts off' -p " +
		        std::to_string(fixture.pid()) +
		        " -ex 'set print thread-events off' -ex bt 2>/dev/null",
		    &bt));
		gdb_bt.push_back(bt);
	}
	server srv;
	add_viewer(srv);
	srv.run([&] {
		std::string first_object;
		std::vector<std::string> prints =
		    posted_fingerprints(srv, files, &first_object);
		ASSERT_FALSE(HasFailure());
		http_response q = query_fingerprint(srv.console_port, prints[0],
		    "\"callstack\":[[\"head\"]]");
		EXPECT_EQ(prints[0], prints[1]) << q.body;
		EXPECT_EQ(q.body.find("lambda at"), std::string::npos) << q.body;
		EXPECT_NE(q.body.find("std::_Function_handler<int (int), "
		                      "run_lambda(int)::$_0>::_M_invoke"),
		    std::string::npos)
		    << q.body;
		// Every frame named after the lambda is named as gdb names it
		// on the same process, the lambda's own frame among them.
		const std::string session = login(srv.console_port);
		http_response g = console(srv.console_port, "GET",
		    "/api/get?universe=acme&project=proj&object=" +
		        first_object + "&resource=json.gz",
		    "", session);
		ASSERT_EQ(g.status, 200) << g.body.substr(0, 300);
		json_object *doc = json_tokener_parse(gunzip(g.body).c_str());
		ASSERT_NE(doc, nullptr);
		struct release {
			json_object *o;
			~release() { json_object_put(o); }
		} hold{doc};
		json_object *threads = member_of(doc, "threads");
		ASSERT_NE(threads, nullptr);
		json_object *fs =
		    member_of(json_object_array_get_idx(threads, 0), "frames");
		std::vector<std::string> names;
		for (size_t f = 0; fs != nullptr && f < json_object_array_length(fs);
		     f++) {
			const std::string name =
			    text_of(json_object_array_get_idx(fs, f), "function");
			if (name.find("$_0") == std::string::npos)
				continue;
			names.push_back(name);
			EXPECT_NE(gdb_bt[0].find(" " + name + " ("),
			    std::string::npos)
			    << name << "\n"
			    << gdb_bt[0];
		}
		EXPECT_EQ(names.size(), 4u) << testing::PrintToString(names);
		EXPECT_NE(std::find(names.begin(), names.end(),
		              "run_lambda(int)::$_0::operator()(int) const"),
		    names.end())
		    << testing::PrintToString(names);
	});
}

// The optimised program built with DWARF 4 and with DWARF 5 (whose lines
// the debugging library does not read, so its frames carry no source
// file): the same call stacks, one fingerprint.
TEST(SnapshotValues, OneFingerprintWhateverTheDwarfVersion)
{
	const std::string why = vxtest::PtraceUnavailable();
	if (!why.empty())
		GTEST_SKIP() << why;
	vxtest::InitLibrary();
	ASSERT_TRUE(vkif_test::init());
	std::vector<std::string> files;
	for (const char *dwarf : {"-gdwarf-4", "-gdwarf-5", "-gdwarf-4"}) {
		vxtest::LiveProcess fixture(
		    vxtest::OptimisedFixture("-O2", dwarf), "ready");
		ASSERT_TRUE(fixture.ready());
		files.push_back(captured(fixture.pid()));
		ASSERT_FALSE(files.back().empty());
	}
	server srv;
	add_viewer(srv);
	srv.run([&] {
		std::vector<std::string> prints = posted_fingerprints(srv, files);
		ASSERT_FALSE(HasFailure());
		EXPECT_EQ(prints[0], prints[1])
		    << "DWARF 4 against DWARF 5: "
		    << query_fingerprint(srv.console_port, prints[0],
		           "\"callstack\":[[\"head\"]]")
		           .body
		    << "\n"
		    << query_fingerprint(srv.console_port, prints[1],
		           "\"callstack\":[[\"head\"]]")
		           .body;
		EXPECT_EQ(prints[0], prints[2]) << "a second DWARF 4 capture";
		http_response q = query_fingerprint(srv.console_port, prints[0],
		    "\"callstack\":[[\"head\"]]");
		EXPECT_NE(q.body.find("forever"), std::string::npos) << q.body;
	});
}

// Two processes whose stacks differ only in the class of one method
// (Alpha::work against Beta::work) get different fingerprints: frames
// are named with their classes.
TEST(SnapshotValues, MethodsOfDifferentClassesFingerprintApart)
{
	const std::string why = vxtest::PtraceUnavailable();
	if (!why.empty())
		GTEST_SKIP() << why;
	vxtest::InitLibrary();
	ASSERT_TRUE(vkif_test::init());
	const std::string &program = vxtest::CxxFixture("-O0");
	std::vector<std::string> files;
	for (const char *mode : {"alpha", "beta"}) {
		vxtest::LiveProcess fixture(program, mode);
		ASSERT_TRUE(fixture.ready());
		files.push_back(captured(fixture.pid()));
		ASSERT_FALSE(files.back().empty());
	}
	server srv;
	add_viewer(srv);
	srv.run([&] {
		std::vector<std::string> prints = posted_fingerprints(srv, files);
		ASSERT_FALSE(HasFailure());
		EXPECT_NE(prints[0], prints[1]);
		for (const char *method : {"Alpha::work", "Beta::work"}) {
			http_response q = query_fingerprint(srv.console_port,
			    prints[method[0] == 'A' ? 0 : 1],
			    "\"callstack\":[[\"head\"]]");
			EXPECT_NE(q.body.find(method), std::string::npos) << q.body;
		}
	});
}
