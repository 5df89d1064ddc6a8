// Java and JavaScript crashes on the real ravlend: a program obfuscated by
// ProGuard and one bundled and minified by esbuild crash, their stacks are
// submitted as JSON reports with the mapping uploaded before, and the stored
// call stack, the fingerprint and the "json.gz" rendering must name what the
// same programs print when they run unobfuscated. Then the renderings of
// JSON reports: resource names, raw against mapped, and a report served as
// it was submitted.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../http/http_client.h"
#include "../ravlend_process.h"
#include "../submission/submission_env.h"
#include "../submission/walkthrough.h"
#include "minidump_builder.h"

namespace {

using submission_test::gunzip;

const std::string kToken(64, '7'); // every capability the tests use
const char *const kPassword = "Root-Passw0rd!";
const std::string kMapId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const std::string here = RVL_SOURCE_DIR "/server/tests/symstore/deob";

struct frame {
	std::string name, file;
	int line = 0, column = 0;
	bool
	operator==(const frame &o) const
	{
		return name == o.name && file == o.file && line == o.line &&
		    column == o.column;
	}
};

std::ostream &
operator<<(std::ostream &os, const frame &f)
{
	return os << f.name << "@" << f.file << ":" << f.line << ":"
	          << f.column;
}

std::string
base_name(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct deob_server : submission_test::server {
	std::string project = dir.path + "/disk/acme/proj";
	std::string session;

	deob_server()
	{
		rows += token(kToken, 1,
		    "error:post sync:post symbol:post query:post object:get");
		password(kPassword);
		conf = default_config(dir,
		    ", \"symbol_converters\": {\"proguard\": "
		    "\"" PROGUARD_CONVERT_PATH
		    "\"}, \"sourcemap\": {\"convert_path\": "
		    "\"" SOURCEMAP_CONVERT_PATH "\"}");
	}

	http_response
	post(const std::string &query, const std::string &body)
	{
		http_client c(port, "", 60000);
		return c.request("POST",
		    "/api/post?sync=1&token=" + kToken + "&" + query, body);
	}

	// Uploads a mapping and waits for its converted file.
	void
	upload_mapping(const std::string &format, const std::string &body,
	    const std::string &id = kMapId)
	{
		http_response r =
		    post("format=" + format + "&symbolication_id=" + id, body);
		ASSERT_EQ(r.status, 200) << r.body;
		std::string converted =
		    project + "/" + format + "/" + id + "." + format;
		for (int i = 0; i < 600 && !std::filesystem::exists(converted);
		     i++)
			usleep(100000);
		ASSERT_TRUE(std::filesystem::exists(converted)) << converted;
	}

	submission_test::submitted
	submit(const std::string &report, const std::string &more = "")
	{
		return submission_test::submit_sync(
		    port, kToken, "format=json" + more, report);
	}

	// api/get in the administrator's session.
	http_response
	get(const std::string &object, const std::string &resource = "")
	{
		if (session.empty())
			session = login(kPassword);
		http_client c(console_port, "", 120000);
		return c.request("GET",
		    "/api/get?universe=acme&project=proj&object=" + object +
		        (resource.empty() ? "" : "&resource=" + resource),
		    "", "Cookie: token=" + session + "\r\n");
	}

	// The stored "callstack" of the object with this fingerprint.
	std::string
	callstack(const std::string &fingerprint)
	{
		http_client c(console_port, "", 60000);
		http_response r = c.request("POST",
		    "/api/query?universe=acme&project=proj&token=" + kToken,
		    "{\"filter\":[{\"fingerprint\":[[\"equal\",\"" +
		        fingerprint + "\"]]}],\"select\":[\"callstack\"]}");
		EXPECT_EQ(r.status, 200) << r.body;
		std::string body = r.body;
		body.erase(
		    std::remove(body.begin(), body.end(), '\\'), body.end());
		std::smatch m;
		return std::regex_search(
		           body, m, std::regex("\\{\"frame\":\\[[^\\]]*\\]\\}"))
		    ? std::string(m[0])
		    : body;
	}
};

// The main thread's frames of a rendered report.
std::vector<frame>
rendered_frames(const std::string &json)
{
	std::vector<frame> out;
	json_object *doc = json_tokener_parse(json.c_str());
	json_object *threads, *thread, *stack;
	if (doc == nullptr ||
	    !json_object_object_get_ex(doc, "threads", &threads) ||
	    !json_object_object_get_ex(threads, "1", &thread) ||
	    !json_object_object_get_ex(thread, "stack", &stack)) {
		ADD_FAILURE() << json;
		json_object_put(doc);
		return out;
	}
	for (size_t i = 0; i < json_object_array_length(stack); i++) {
		json_object *el = json_object_array_get_idx(stack, i), *v;
		frame f;
		if (json_object_object_get_ex(el, "funcName", &v))
			f.name = json_object_get_string(v);
		if (json_object_object_get_ex(el, "sourceCode", &v))
			f.file = base_name(json_object_get_string(v));
		if (json_object_object_get_ex(el, "line", &v))
			f.line = json_object_get_int(v);
		if (json_object_object_get_ex(el, "column", &v))
			f.column = json_object_get_int(v);
		out.push_back(f);
	}
	json_object_put(doc);
	return out;
}

std::string
json_text(const std::string &s)
{
	json_object *o = json_object_new_string(s.c_str());
	std::string out = json_object_to_json_string(o);
	json_object_put(o);
	return out;
}

// A report of one thread with these frames (already JSON objects).
std::string
report(const std::vector<std::string> &frames, const std::string &lang,
    const std::string &more)
{
	std::string stack;
	for (const std::string &f : frames)
		stack += (stack.empty() ? "" : ",") + f;
	return "{\"uuid\":\"123e4567-e89b-12d3-a456-426614174000\","
	       "\"timestamp\":1700000000,\"lang\":\"" +
	    lang + "\",\"langVersion\":\"1\",\"mainThread\":\"1\"," + more +
	    "\"threads\":{\"1\":{\"stack\":[" + stack + "]}}}";
}

// The plain report of the ground truth: the functions and files the
// unobfuscated program printed, the first frame faulting. Its fingerprint
// is the one the mapped report must get.
std::string
truth_report(const std::vector<frame> &truth, const std::string &lang)
{
	std::vector<std::string> frames;
	std::string sources;
	for (size_t i = 0; i < truth.size(); i++) {
		std::string f = "{\"funcName\":" + json_text(truth[i].name);
		if (!truth[i].file.empty()) {
			f += ",\"library\":" + json_text(truth[i].file) +
			    ",\"sourceCode\":\"s" + std::to_string(i) + "\"";
			sources += std::string(sources.empty() ? "" : ",") +
			    "\"s" + std::to_string(i) +
			    "\":{\"path\":" + json_text(truth[i].file) + "}";
		}
		if (i == 0)
			f += ",\"faulted\":true";
		frames.push_back(f + "}");
	}
	return report(frames, lang, "\"sourceCode\":{" + sources + "},");
}

std::string
signature_frames(const std::vector<frame> &truth)
{
	std::string out;
	for (const frame &f : truth)
		out += (out.empty() ? "" : ",") + json_text(f.name);
	return "{\"frame\":[" + out + "]}";
}

// The frames of a JavaScript stack as node prints it, from files whose
// names end with `file`: "at NAME (PATH:LINE:COLUMN)" or, for code outside
// a function, "at PATH:LINE:COLUMN"; "at async NAME (...)" is a caller
// waiting in NAME.
std::vector<frame>
node_frames(const std::string &printed, const std::string &suffix)
{
	std::vector<frame> out;
	std::regex at("^ +at (?:async )?(?:(\\S+) \\()?(?:file://)?(\\S+?):"
	              "(\\d+):(\\d+)\\)?$");
	std::istringstream in(printed);
	std::string line;
	while (std::getline(in, line)) {
		std::smatch m;
		if (!std::regex_match(line, m, at))
			continue;
		std::string path = m[2];
		if (path.size() < suffix.size() ||
		    path.compare(path.size() - suffix.size(), suffix.size(),
		        suffix) != 0)
			continue;
		out.push_back(
		    {m[1], base_name(path), std::stoi(m[3]), std::stoi(m[4])});
	}
	return out;
}

// Submits the obfuscated frames as a report of `kind` whose mapping is
// uploaded under `id`, and checks the stored call stack, the fingerprint
// and the "json.gz" rendering against the unobfuscated program's frames:
// the fingerprint is the one of a plain report of those frames, and is
// returned.
std::string
check_mapped_on(deob_server &s, const std::string &kind, const std::string &id,
    const std::vector<frame> &obfuscated, const std::vector<frame> &truth,
    const std::string &lang)
{
	std::vector<std::string> frames;
	for (const frame &f : obfuscated)
		frames.push_back("{\"funcName\":" + json_text(f.name) +
		    ",\"line\":" + std::to_string(f.line) +
		    (f.column != 0 ? ",\"column\":" + std::to_string(f.column)
		                   : "") +
		    "}");
	const std::string mapped = report(frames, lang,
	    "\"symbolication\":\"" + kind +
	        "\",\"attributes\":{\"symbolication_id\":\"" + id + "\"},");
	auto got = s.submit(mapped);
	auto expected = s.submit(truth_report(truth, lang));
	EXPECT_EQ(got.fingerprint, expected.fingerprint);
	EXPECT_EQ(s.callstack(got.fingerprint), signature_frames(truth));
	http_response rendered = s.get(got.object, "json.gz");
	EXPECT_EQ(rendered.status, 200) << rendered.body;
	EXPECT_EQ(rendered.header("Content-Encoding"), "gzip");
	EXPECT_EQ(rendered_frames(gunzip(rendered.body)), truth);
	return got.fingerprint;
}

// The same on a server of its own, after uploading the mapping.
void
check_mapped(const std::string &kind, const std::string &mapping,
    const std::vector<frame> &obfuscated, const std::vector<frame> &truth,
    const std::string &lang)
{
	deob_server s;
	ravlend_result r = s.run([&] {
		s.upload_mapping(kind, mapping);
		check_mapped_on(s, kind, kMapId, obfuscated, truth, lang);
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

std::string
file_text(const std::string &path)
{
	std::ifstream in(path);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

// esbuild installed from the test's lock file into `w`; its path.
std::string
install_esbuild(const std::string &w)
{
	std::string npm = shell_output("cd '" + w + "' && cp '" + here +
	    "/bundler/package.json' '" + here +
	    "/bundler/package-lock.json' . && (npm ci --offline --no-audit "
	    "--no-fund || npm ci --prefer-offline --no-audit --no-fund) 2>&1");
	const std::string esbuild = w + "/node_modules/.bin/esbuild";
	EXPECT_TRUE(std::filesystem::exists(esbuild)) << npm;
	return esbuild;
}

// Bundles and minifies `dir`/main.js into `dir`/out/app.min.js with its
// source map; false when the map is not there.
bool
bundle(const std::string &esbuild, const std::string &dir)
{
	std::string built = shell_output("cd '" + dir + "' && '" + esbuild +
	    "' src/main.js --bundle --minify --sourcemap --platform=node "
	    "--outfile=out/app.min.js 2>&1");
	bool ok = std::filesystem::exists(dir + "/out/app.min.js.map");
	EXPECT_TRUE(ok) << built;
	return ok;
}

std::vector<frame>
node_run(const std::string &dir, const std::string &script,
    const std::string &suffix)
{
	return node_frames(
	    shell_output("cd '" + dir + "' && node " + script + " 2>&1"),
	    suffix);
}

// A JavaScript program of three modules, bundled and minified by esbuild
// with its source map; node runs the bundle and the sources, and both
// throw from the same place.
TEST(DeobDaemon, JavaScriptFramesComeBackAsTheSourcesPrintThem)
{
	scratch_dir work;
	const std::string w = work.path;
	const std::string esbuild = install_esbuild(w);
	shell_output("mkdir -p '" + w + "/src' && cp '" + here + "'/js/* '" +
	    w + "/src/'");
	ASSERT_TRUE(bundle(esbuild, w));

	std::vector<frame> minified =
	    node_run(w, "out/app.min.js", "/app.min.js");
	std::vector<frame> truth = node_run(w, "src/main.js", ".js");
	// priceOf, checkout, main and the module's own code.
	ASSERT_EQ(truth.size(), 4u);
	ASSERT_EQ(minified.size(), truth.size());
	EXPECT_NE(minified[0].name, truth[0].name) << "not minified";
	// Code outside any function has no name in an ES module; as a
	// CommonJS bundle the runtime calls it "Object.<anonymous>", which no
	// minifier renames.
	ASSERT_TRUE(truth[3].name.empty()) << truth[3];
	truth[3].name = minified[3].name;

	check_mapped("sourcemap", file_text(w + "/out/app.min.js.map"),
	    minified, truth, "javascript");
}

// A program of four modules with classes and their methods, a nested
// helper, an arrow function and async functions, bundled and minified by
// esbuild: every frame is named after the original function around its
// position, as node names it running the sources (the class's name with
// the method, the helper and not its caller's call, the waiting caller of
// an await). Then one helper that has nothing to do with the crash is
// added and the program built again: its minified names and positions
// move, the crash keeps its fingerprint.
TEST(DeobDaemon, MinifiedFramesAreNamedAfterTheirOriginalFunctions)
{
	scratch_dir work;
	const std::string w = work.path;
	const std::string esbuild = install_esbuild(w);
	const std::string before = w + "/before", after = w + "/after";
	for (const std::string &dir : {before, after})
		shell_output("mkdir -p '" + dir + "/src' && cp '" + here +
		    "'/shapes/* '" + dir + "/src/'");
	{
		std::ofstream checks(after + "/src/checks.js");
		checks << "export const percent = (part, whole) =>\n"
		          "  Math.round((100 * part) / whole);\n\n"
		       << file_text(before + "/src/checks.js");
		std::string main = file_text(before + "/src/main.js");
		main = std::regex_replace(main, std::regex("import \\{ "),
		    "import { percent } from \"./checks.js\";\nimport { ",
		    std::regex_constants::format_first_only);
		main = std::regex_replace(main, std::regex("  const text"),
		    "  console.log(`${percent(1, 3)}% of the shapes`);\n"
		    "  const text");
		std::ofstream(after + "/src/main.js") << main;
	}
	ASSERT_TRUE(bundle(esbuild, before));
	ASSERT_TRUE(bundle(esbuild, after));

	std::vector<frame> truth = node_run(before, "src/main.js", ".js");
	std::vector<std::string> names;
	for (const frame &f : truth)
		names.push_back(f.name);
	ASSERT_EQ(names,
	    (std::vector<std::string>{"checkValue", "bounded", "checkRange",
	        "Circle.measure", "Circle.describe", "renderAll", "main"}));
	std::vector<frame> minified =
	    node_run(before, "out/app.min.js", "/app.min.js");
	ASSERT_EQ(minified.size(), truth.size());
	EXPECT_NE(minified[0].name, truth[0].name) << "not minified";
	std::vector<frame> truth_after = node_run(after, "src/main.js", ".js");
	std::vector<frame> minified_after =
	    node_run(after, "out/app.min.js", "/app.min.js");
	ASSERT_EQ(truth_after.size(), truth.size());
	ASSERT_EQ(minified_after.size(), truth.size());
	EXPECT_NE(minified_after, minified) << "the helper changed nothing";

	const std::string after_id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
	deob_server s;
	ravlend_result r = s.run([&] {
		s.upload_mapping(
		    "sourcemap", file_text(before + "/out/app.min.js.map"));
		s.upload_mapping("sourcemap",
		    file_text(after + "/out/app.min.js.map"), after_id);
		std::string first = check_mapped_on(
		    s, "sourcemap", kMapId, minified, truth, "javascript");
		std::string second = check_mapped_on(s, "sourcemap", after_id,
		    minified_after, truth_after, "javascript");
		EXPECT_EQ(first, second);
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// Submits the frames of a minified build under the mapping `id` and checks
// them against the program's own: the fingerprint and the call stack, and
// in the rendering each frame's name, file and line. A build's map need not
// start a segment at the column of every call: the rendered column lies at
// or before the call's own, on its line.
std::string
check_named_on(deob_server &s, const std::string &id,
    const std::vector<frame> &minified, const std::vector<frame> &truth)
{
	std::vector<std::string> frames;
	for (const frame &f : minified)
		frames.push_back("{\"funcName\":" + json_text(f.name) +
		    ",\"line\":" + std::to_string(f.line) +
		    ",\"column\":" + std::to_string(f.column) + "}");
	auto got = s.submit(report(frames, "javascript",
	    "\"symbolication\":\"sourcemap\",\"attributes\":{"
	    "\"symbolication_id\":\"" +
	        id + "\"},"));
	auto expected = s.submit(truth_report(truth, "javascript"));
	EXPECT_EQ(got.fingerprint, expected.fingerprint);
	EXPECT_EQ(s.callstack(got.fingerprint), signature_frames(truth));
	http_response rendered = s.get(got.object, "json.gz");
	EXPECT_EQ(rendered.status, 200) << rendered.body;
	std::vector<frame> named = rendered_frames(gunzip(rendered.body));
	EXPECT_EQ(named.size(), truth.size());
	for (size_t i = 0; i < named.size() && i < truth.size(); i++) {
		SCOPED_TRACE(truth[i]);
		EXPECT_EQ(named[i].name, truth[i].name);
		EXPECT_EQ(named[i].file, truth[i].file);
		EXPECT_EQ(named[i].line, truth[i].line);
		EXPECT_GE(named[i].column, 1);
		EXPECT_LE(named[i].column, truth[i].column);
	}
	return got.fingerprint;
}

// A tool of the test's npm packages (installed by install_esbuild).
std::string
npm_tool(const std::string &w, const std::string &name)
{
	return w + "/node_modules/.bin/" + name;
}

// The JavaScript of the shapes program bundled by esbuild without
// minifying, then minified by terser (top-level names too) with a map
// that leads back through esbuild's to the sources.
TEST(DeobDaemon, TerserFramesAreNamedAfterTheirOriginalFunctions)
{
	scratch_dir work;
	const std::string w = work.path;
	install_esbuild(w);
	std::string built = shell_output("cd '" + w + "' && mkdir src && cp '" +
	    here + "'/shapes/* src/ && '" + npm_tool(w, "esbuild") +
	    "' src/main.js --bundle --sourcemap --platform=node "
	    "--outfile=out/app.js 2>&1 && '" + npm_tool(w, "terser") +
	    "' out/app.js --mangle toplevel --source-map "
	    "\"content='out/app.js.map',includeSources\" "
	    "-o out/app.min.js 2>&1");
	ASSERT_TRUE(std::filesystem::exists(w + "/out/app.min.js.map"))
	    << built;
	std::vector<frame> truth = node_run(w, "src/main.js", ".js");
	std::vector<frame> minified =
	    node_run(w, "out/app.min.js", "/app.min.js");
	ASSERT_EQ(truth.size(), 7u);
	ASSERT_EQ(minified.size(), truth.size());
	EXPECT_NE(minified[0].name, truth[0].name) << "not minified";
	deob_server s;
	ravlend_result r = s.run([&] {
		s.upload_mapping(
		    "sourcemap", file_text(w + "/out/app.min.js.map"));
		check_named_on(s, kMapId, minified, truth);
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// The frames node prints for the program tsc compiled into `dir`/out/app.js,
// placed in the TypeScript sources: each call is found by the text from its
// column to the end of its line, which tsc keeps as written, on the one
// line of the sources that holds it.
std::vector<frame>
typescript_truth(const std::string &dir)
{
	std::vector<frame> out = node_run(dir, "out/app.js", "/app.js");
	std::vector<std::string> compiled;
	{
		std::istringstream in(file_text(dir + "/out/app.js"));
		for (std::string line; std::getline(in, line);)
			compiled.push_back(line);
	}
	for (frame &f : out) {
		if (f.line < 1 || size_t(f.line) > compiled.size()) {
			ADD_FAILURE() << f;
			continue;
		}
		std::string call = compiled[f.line - 1].substr(f.column - 1);
		call.erase(call.find_last_not_of(" \r") + 1);
		int found = 0;
		for (const char *file :
		    {"checks.ts", "shapes.ts", "render.ts", "main.ts"}) {
			std::istringstream in(file_text(dir + "/src/" + file));
			int n = 0;
			for (std::string line; std::getline(in, line);) {
				n++;
				size_t at = line.find(call);
				if (at == std::string::npos ||
				    at + call.size() != line.size())
					continue;
				found++;
				f = {f.name, file, n, int(at) + 1};
			}
		}
		EXPECT_EQ(found, 1) << call;
	}
	return out;
}

// A TypeScript program of four scripts (interfaces, an enum, generics, an
// abstract class with access modifiers and a decorated method) compiled by
// tsc into one file with its map, and that file minified by terser: both
// crash, and their frames are named as node names the compiled program's
// and placed in the TypeScript sources. Then a helper that has nothing to
// do with the crash is added and the program built again: the crash keeps
// its fingerprint.
TEST(DeobDaemon, TypeScriptFramesComeBackAsTheSourcesHoldThem)
{
	scratch_dir work;
	const std::string w = work.path;
	install_esbuild(w);
	const std::string before = w + "/before", after = w + "/after";
	auto build = [&](const std::string &dir) {
		std::string built = shell_output("cd '" + dir + "' && '" +
		    npm_tool(w, "tsc") +
		    "' --target es2022 --strict --lib es2022,dom --sourceMap "
		    "--inlineSources --outFile out/app.js src/checks.ts "
		    "src/shapes.ts src/render.ts src/main.ts 2>&1 && '" +
		    npm_tool(w, "terser") +
		    "' out/app.js --mangle toplevel --source-map "
		    "\"content='out/app.js.map',includeSources\" "
		    "-o out/app.min.js 2>&1");
		EXPECT_TRUE(std::filesystem::exists(dir + "/out/app.min.js.map"))
		    << built;
	};
	for (const std::string &dir : {before, after})
		shell_output("mkdir -p '" + dir + "/src' && cp '" + here +
		    "'/shapes-ts/* '" + dir + "/src/'");
	{
		std::ofstream checks(after + "/src/checks.ts");
		checks << "const percent = (part: number, whole: number): "
		          "number =>\n  Math.round((100 * part) / whole);\n\n"
		       << file_text(before + "/src/checks.ts");
		std::string main = file_text(before + "/src/main.ts");
		main = std::regex_replace(main, std::regex("  const text"),
		    "  console.log(`${percent(1, 3)}% of the shapes`);\n"
		    "  const text");
		std::ofstream(after + "/src/main.ts") << main;
	}
	build(before);
	build(after);

	std::vector<frame> truth = typescript_truth(before);
	std::vector<std::string> names;
	for (const frame &f : truth)
		names.push_back(f.name);
	ASSERT_EQ(names,
	    (std::vector<std::string>{"checkValue", "bounded", "checkRange",
	        "Circle.measure", "Circle.describe", "renderAll", "main"}));
	std::vector<frame> truth_after = typescript_truth(after);
	ASSERT_EQ(truth_after.size(), truth.size());
	std::vector<frame> compiled = node_run(before, "out/app.js", "/app.js");
	std::vector<frame> minified =
	    node_run(before, "out/app.min.js", "/app.min.js");
	std::vector<frame> minified_after =
	    node_run(after, "out/app.min.js", "/app.min.js");
	ASSERT_EQ(minified.size(), truth.size());
	ASSERT_EQ(minified_after.size(), truth.size());
	EXPECT_NE(minified[0].name, truth[0].name) << "not minified";
	EXPECT_NE(minified_after, minified) << "the helper changed nothing";

	const std::string minified_id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
	const std::string after_id = "1b2c3d4e-5f60-4b7c-8d9e-0f1a2b3c4d5e";
	deob_server s;
	ravlend_result r = s.run([&] {
		s.upload_mapping(
		    "sourcemap", file_text(before + "/out/app.js.map"));
		s.upload_mapping("sourcemap",
		    file_text(before + "/out/app.min.js.map"), minified_id);
		s.upload_mapping("sourcemap",
		    file_text(after + "/out/app.min.js.map"), after_id);
		std::string plain = check_named_on(s, kMapId, compiled, truth);
		std::string first =
		    check_named_on(s, minified_id, minified, truth);
		std::string second =
		    check_named_on(s, after_id, minified_after, truth_after);
		EXPECT_EQ(plain, first);
		EXPECT_EQ(first, second);
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// A Java program obfuscated and optimised by ProGuard, which inlines one
// method into its caller: the obfuscated frame of the two stands for both.
TEST(DeobDaemon, JavaFramesComeBackAsTheProgramPrintsThem)
{
	scratch_dir work;
	const std::string w = work.path;
	std::string built = shell_output("cd '" + w + "' && cp -r '" + here +
	    "/java/demo' '" + here +
	    "/java/proguard.pro' . && javac --release 11 -g -d classes "
	    "demo/*.java && (cd classes && jar cf ../app.jar demo) && "
	    "proguard @proguard.pro 2>&1");
	ASSERT_TRUE(std::filesystem::exists(w + "/mapping.txt")) << built;
	std::regex at("^\\s+at ([\\w.$<>]+)\\((\\w+\\.java):(\\d+)\\)$");
	auto java_frames = [&](const std::string &jar) {
		std::vector<frame> out;
		std::istringstream in(shell_output(
		    "cd '" + w + "' && java -cp " + jar + " demo.Main 2>&1"));
		std::string line;
		std::smatch m;
		while (std::getline(in, line))
			if (std::regex_match(line, m, at))
				out.push_back({m[1], "", std::stoi(m[3]), 0});
		return out;
	};
	std::vector<frame> truth = java_frames("app.jar");
	std::vector<frame> obfuscated = java_frames("app-obf.jar");
	ASSERT_EQ(truth.size(), 4u);
	// check() was inlined into record(): one obfuscated frame fewer.
	ASSERT_EQ(obfuscated.size(), 3u);
	EXPECT_NE(obfuscated[0].name, truth[0].name) << "not obfuscated";

	check_mapped("proguard", file_text(w + "/mapping.txt"), obfuscated,
	    truth, "java");
}

const char *const kMapping = "com.example.Foo -> a.b:\n"
                             "    1:5:void run(int):10:14 -> a\n";

// The renderings of JSON reports, case by case: what each resource name
// serves for a plain report, a ProGuard report and one of another kind.
TEST(DeobDaemon, JsonReportRenderings)
{
	const std::string frame = "{\"funcName\":\"a.b.a\",\"line\":3}";
	const std::string plain = report({frame}, "java", "");
	const std::string mapped = report({frame}, "java",
	    "\"symbolication\":\"proguard\",\"attributes\":{"
	    "\"symbolication_id\":\"" +
	        kMapId + "\"},");
	const std::string unnamed = report({frame}, "java",
	    "\"symbolication\":\"proguard\",\"attributes\":{},");
	const std::string bare =
	    report({frame}, "java", "\"symbolication\":\"proguard\",");
	const std::string other =
	    report({frame}, "java", "\"symbolication\":\"other\",");
	deob_server s;
	ravlend_result r = s.run([&] {
		s.upload_mapping("proguard", kMapping);
		// Parameters travel in the stored file's trailer, which is
		// never served.
		auto p = s.submit(plain, "&hostname=build-7&version=1.2");
		auto m = s.submit(mapped, "&hostname=build-7");
		auto u = s.submit(unnamed);
		auto b = s.submit(bare);
		auto o = s.submit(other, "&hostname=build-7");
		EXPECT_EQ(s.callstack(m.fingerprint),
		    "{\"frame\":[\"com.example.Foo.run\"]}");
		// No symbolication_id: the plain call stack.
		EXPECT_EQ(
		    s.callstack(u.fingerprint), "{\"frame\":[\"a.b.a\"]}");
		EXPECT_EQ(u.fingerprint, p.fingerprint);

		const std::string as_mapped =
		    "[{\"funcName\":\"com.example.Foo.run\",\"line\":12}]";
		const std::string as_is =
		    "[{\"funcName\":\"a.b.a\",\"line\":3}]";
		const struct {
			const char *what;
			std::string object, resource;
			int status;
			std::string type, encoding, body; // stack for gzip
		} cases[] = {
		    {"plain, as stored", p.object, "", 200, "application/json",
		        "", plain},
		    {"plain raw", p.object, "raw", 200, "application/json", "",
		        plain},
		    {"plain json.gz: as stored", p.object, "json.gz", 200,
		        "application/json", "", plain},
		    {"plain txt.gz: as stored", p.object, "txt.gz", 200,
		        "application/json", "", plain},
		    {"an unknown resource", p.object, "xml", 404, "", "",
		        "resource not found"},
		    {"proguard raw: as stored", m.object, "raw", 200,
		        "application/json", "", mapped},
		    {"proguard default: mapped", m.object, "", 200,
		        "application/json", "gzip", as_mapped},
		    {"proguard json: mapped", m.object, "json", 200,
		        "application/json", "gzip", as_mapped},
		    {"proguard json.gz: mapped", m.object, "json.gz", 200,
		        "application/json", "gzip", as_mapped},
		    {"proguard txt.gz: the mapped json.gz", m.object, "txt.gz",
		        200, "application/json", "gzip", as_mapped},
		    {"no symbolication_id: frames unchanged", u.object,
		        "json.gz", 200, "application/json", "gzip", as_is},
		    {"no attributes", b.object, "json.gz", 500, "", "",
		        "Missing json field attributes"},
		    {"another kind: as stored", o.object, "json.gz", 200,
		        "application/json", "", other},
		};
		for (const auto &c : cases) {
			SCOPED_TRACE(c.what);
			http_response g = s.get(c.object, c.resource);
			EXPECT_EQ(g.status, c.status) << g.body;
			if (c.status != 200) {
				EXPECT_NE(
				    g.body.find(c.body), std::string::npos)
				    << g.body;
				continue;
			}
			EXPECT_EQ(g.header("Content-Type"), c.type);
			EXPECT_EQ(g.header("Content-Encoding"), c.encoding);
			if (c.encoding.empty()) {
				EXPECT_EQ(g.body, c.body);
				continue;
			}
			std::string doc = gunzip(g.body);
			size_t at = doc.find("\"stack\":");
			EXPECT_NE(at, std::string::npos) << doc;
			if (at != std::string::npos) {
				EXPECT_EQ(
				    doc.substr(at + 8, c.body.size()), c.body)
				    << doc;
			}
		}

		// A minidump's stored file carries the trailer too: its raw form
		// is the dump as sent.
		synth::AMD64Ctx ctx;
		ctx.rip = 0x401000;
		synth::Dump dump;
		dump.SystemInfo(9, 2).Thread(7, ctx);
		const std::string dmp = dump.Bytes();
		http_response posted =
		    s.post("format=minidump&hostname=build-7", dmp);
		std::smatch id;
		ASSERT_TRUE(std::regex_search(
		    posted.body, id, std::regex("\"object\":\"([0-9a-f]+)\"")))
		    << posted.body;
		for (const char *resource : {"", "raw"}) {
			http_response g = s.get(id[1], resource);
			EXPECT_EQ(g.status, 200) << g.body;
			EXPECT_TRUE(g.body == dmp)
			    << resource << ": " << g.body.size() << " bytes, "
			    << dmp.size() << " sent";
		}

		// A second rendering is the first one, kept beside the object.
		std::string kept;
		for (const auto &e :
		    std::filesystem::recursive_directory_iterator(s.project))
			if (e.path().string().find("json.gz") !=
			    std::string::npos)
				kept = e.path().string();
		ASSERT_FALSE(kept.empty());
		struct stat before, after;
		ASSERT_EQ(stat(kept.c_str(), &before), 0);
		http_response again = s.get(m.object, "json.gz");
		EXPECT_EQ(again.status, 200);
		ASSERT_EQ(stat(kept.c_str(), &after), 0);
		EXPECT_EQ(before.st_ino, after.st_ino);
		EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// The commands of docs/java-javascript.md, run as written
// after the README's first walkthrough (which makes the tenant and token),
// on a server configured as `make run` configures it.
TEST(DeobDaemon, DocumentedCommandsRunAsWritten)
{
	auto section = [](const std::string &name) {
		return walkthrough(
		    RVL_SOURCE_DIR "/docs/java-javascript.md", name);
	};
	std::string script = walkthrough(RVL_SOURCE_DIR "/README.md");
	ASSERT_NE(script.find("api/mox"), std::string::npos);
	for (const char *name : {"java walkthrough", "sourcemap walkthrough",
	         "reindex walkthrough"}) {
		std::string part = section(name);
		ASSERT_FALSE(part.empty()) << name;
		script += "echo '== " + std::string(name) + "'\n" + part;
	}
	scratch_dir dir;
	dir.file("walkthrough.sh", script);
	ravlend_process server(default_config(dir,
	    ", \"symbol_converters\": {\"proguard\": \"" PROGUARD_CONVERT_PATH
	    "\"}, \"sourcemap\": {\"convert_path\": \"" SOURCEMAP_CONVERT_PATH
	    "\"}"));
	uint16_t admin = server.admin_port(), console = server.console_port(),
	         submit = server.submission_port();
	ASSERT_TRUE(admin != 0 && console != 0 && submit != 0) << server.err();
	// Submissions are answered 503 until the loader is done.
	ASSERT_TRUE(server.wait_for("Loader complete.\n", 60000))
	    << server.err();
	auto at = [](uint16_t port) {
		return "127.0.0.1:" + std::to_string(port);
	};
	std::string out =
	    shell_output("cd '" + dir.path + "' && TMPDIR='" + dir.path +
	        "' ADMIN=" + at(admin) +
	        " CONSOLE=" + at(console) + " SUBMIT=" + at(submit) +
	        " DISK='" + dir.path + "/disk' bash -e walkthrough.sh 2>&1");
	ravlend_result r = server.stop();
	EXPECT_EQ(r.status, 0) << r.err;
	size_t js = out.find("== sourcemap walkthrough");
	ASSERT_NE(js, std::string::npos) << out;
	std::string java = out.substr(0, js), script_js = out.substr(js);
	size_t reindex = out.find("== reindex walkthrough");
	ASSERT_NE(reindex, std::string::npos) << out;
	EXPECT_NE(out.find("{\"result\": \"ok\", \"id\": \"", reindex),
	    std::string::npos)
	    << out.substr(reindex);
	std::string unescaped = java;
	unescaped.erase(std::remove(unescaped.begin(), unescaped.end(), '\\'),
	    unescaped.end());
	EXPECT_NE(unescaped.find("{\"frame\":[\"com.example.Checkout.total\","
	                         "\"com.example.Checkout.submit\","
	                         "\"com.example.Main.main\"]}"),
	    std::string::npos)
	    << out;
	EXPECT_NE(
	    java.find("[{\"funcName\":\"com.example.Checkout.total\","
	              "\"line\":22},{\"funcName\":"
	              "\"com.example.Checkout.submit\",\"line\":41},{"
	              "\"funcName\":\"com.example.Main.main\",\"line\":5}]"),
	    std::string::npos)
	    << out;
	EXPECT_NE(script_js.find("[{\"funcName\":\"greet\",\"line\":2,"
	                         "\"column\":3,\"library\":\"app.js\","
	                         "\"sourceCode\":\"app.js\"},{\"funcName\":"
	                         "\"Object.<anonymous>\",\"line\":5,"
	                         "\"column\":1,"),
	    std::string::npos)
	    << out;
}

// A report asking for native symbolication is rendered with the frames the
// dump model symbolicated from the project's symbol files: functions,
// source files (two frames of one file share one key) and lines, and the
// module list completed.
TEST(DeobDaemon, NativeRenderingNamesTheSymbolicatedFrames)
{
	deob_server s;
	std::filesystem::path sym(
	    s.project + "/minidump/anon/app/AB12/app.sym");
	std::filesystem::create_directories(sym.parent_path());
	std::ofstream(sym)
	    << "MODULE Linux x86_64 AB12 app\nFILE 0 /src/app.c\n"
	       "FUNC 100 20 0 crash_here\n100 20 7 0\n"
	       "FUNC 200 20 0 main\n200 20 12 0\n";
	const std::string native =
	    "{\"uuid\":\"123e4567-e89b-12d3-a456-426614174000\","
	    "\"timestamp\":1700000000,\"lang\":\"c\",\"langVersion\":\"1\","
	    "\"mainThread\":\"1\",\"symbolication\":\"minidump\","
	    "\"modules\":[{\"start\":\"400000\",\"size\":4096,"
	    "\"debug_file\":\"app\",\"debug_identifier\":\"AB12\"}],"
	    "\"threads\":{\"1\":{\"fault\":true,\"stack\":["
	    "{\"address\":\"400104\",\"library\":\"app\"},"
	    "{\"address\":\"400208\"}]}}}";
	ravlend_result r = s.run([&] {
		auto got = s.submit(native);
		EXPECT_EQ(s.callstack(got.fingerprint),
		    "{\"frame\":[\"crash_here\",\"main\"]}");
		http_response g = s.get(got.object, "txt.gz");
		ASSERT_EQ(g.status, 200) << g.body;
		std::string doc = gunzip(g.body);
		std::smatch m;
		ASSERT_TRUE(std::regex_search(doc, m,
		    std::regex("\"sourceCode\":\\{\"([0-9a-f]+)\":\\{\"path\":"
		               "\"/src/app.c\"\\}\\}")))
		    << doc;
		const std::string key = m[1];
		EXPECT_NE(doc.find("\"stack\":[{\"address\":\"400104\","
		                   "\"library\":\"app\",\"funcName\":"
		                   "\"crash_here\",\"sourceCode\":\"" +
		              key +
		              "\",\"line\":\"7\"},{\"address\":\"400208\","
		              "\"funcName\":\"main\",\"sourceCode\":\"" +
		              key + "\",\"line\":\"12\"}]"),
		    std::string::npos)
		    << doc;
		EXPECT_NE(
		    doc.find("\"debug_file_exists\":true"), std::string::npos)
		    << doc;
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// A report sent before its mapping keeps the group of its obfuscated
// names, and its rendering too, until it is indexed again: a reload makes
// both anew with the mapping uploaded since.
TEST(DeobDaemon, ReindexingRemakesReportsSentBeforeTheirMapping)
{
	const std::string mapped =
	    report({"{\"funcName\":\"a.b.a\",\"line\":3}"}, "java",
	        "\"symbolication\":\"proguard\",\"attributes\":{"
	        "\"symbolication_id\":\"" +
	            kMapId + "\"},");
	deob_server s;
	ravlend_result r = s.run([&] {
		auto early = s.submit(mapped);
		EXPECT_EQ(
		    s.callstack(early.fingerprint), "{\"frame\":[\"a.b.a\"]}");
		http_response g = s.get(early.object, "json.gz");
		EXPECT_NE(gunzip(g.body).find("\"funcName\":\"a.b.a\""),
		    std::string::npos);

		s.upload_mapping("proguard", kMapping);
		http_client c(s.console_port, "", 60000);
		http_response reload = c.request("POST", "/api/control",
		    "{\"token\":\"" + s.session +
		        "\",\"action\":\"reload\",\"universe\":\"acme\","
		        "\"project\":\"proj\"}");
		EXPECT_EQ(reload.status, 200) << reload.body;
		auto later = s.submit(mapped);
		std::string now;
		for (int i = 0; i < 300; i++) {
			now = s.callstack(later.fingerprint);
			http_response q = s.get(early.object, "json.gz");
			if (q.header("X-Object-Fingerprint") ==
			    later.fingerprint)
				break;
			usleep(100000);
		}
		EXPECT_EQ(now, "{\"frame\":[\"com.example.Foo.run\"]}");
		g = s.get(early.object, "json.gz");
		EXPECT_EQ(g.header("X-Object-Fingerprint"), later.fingerprint);
		EXPECT_NE(
		    gunzip(g.body).find(
		        "\"funcName\":\"com.example.Foo.run\",\"line\":12"),
		    std::string::npos);
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
