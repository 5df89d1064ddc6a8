// Symbol uploads on the real ravlend: every upload format through api/post
// with its reply, the archive record and the converted symbol files our
// converter programs write, and hostile uploads and archives refused with
// exact errors.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>

#include "../http/http_client.h"
#include "../ravlend_process.h"
#include "../submission/submission_env.h"
#include "debug_file_builder.h"
#include "missing_tool.h"
#include "symstore/proguard.h"
#include "symstore/sourcemap.h"

namespace {

const std::string kTokenUpload(64, 'f'); // symbol:post sync:post
const std::string kTokenCrashes(64, 'b'); // error:post sync:post

std::string
server_token_for_crashes()
{
	return submission_test::server::token(
	    kTokenCrashes, 1, "error:post sync:post");
}

struct upload_server : submission_test::server {
	std::string project = dir.path + "/disk/acme/proj";
	std::string symbols_db = project + "/symbols.db";
	std::string anon = project + "/minidump/anon";

	upload_server(const std::string &extra = "")
	{
		rows += token(kTokenUpload, 1, "symbol:post sync:post");
		conf = default_config(dir,
		    ", \"symbol_converters\": {\"pdb\": \"" SYMCONVERT_PATH
		    "\", \"proguard\": \"" PROGUARD_CONVERT_PATH
		    "\", \"symdump\": \"" SYMDUMP_PATH
		    "\", \"symdump_mac\": \"" SYMDUMP_PATH
		    "\"}, \"sourcemap\": "
		    "{\"convert_path\": \"" SOURCEMAP_CONVERT_PATH "\"}" +
		        extra);
	}

	http_response
	upload(const std::string &query, const std::string &body)
	{
		http_client client(port, "", 60000);
		return client.request("POST",
		    "/api/post?sync=1&token=" + kTokenUpload + "&" + query,
		    body);
	}

	// One line per archive row: tag|status|new|dup|bad|errors, each error
	// followed by '|'.
	std::string
	archives()
	{
		std::string rows_text = shell_output(
		    "sqlite3 -cmd '.timeout 10000' '" + symbols_db +
		    "' 'SELECT tag, "
		    "status, num_new, num_dup, num_bad, hex(errors) FROM "
		    "archive ORDER BY rowid'");
		std::string out;
		size_t start = 0;
		while (start < rows_text.size()) {
			size_t end = rows_text.find('\n', start);
			std::string line = rows_text.substr(start, end - start);
			size_t bar = line.rfind('|');
			out += line.substr(0, bar + 1);
			for (size_t i = bar + 1; i + 1 < line.size(); i += 2) {
				char c = (char)std::stoi(
				    line.substr(i, 2), nullptr, 16);
				out += c == '\0' ? '|' : c;
			}
			out += '\n';
			start = end == std::string::npos ? rows_text.size()
			                                 : end + 1;
		}
		return out;
	}

	// The archive rows once n are written (conversions run after the reply).
	std::string
	archives_when(size_t n)
	{
		std::string rows_now;
		for (int i = 0; i < 600; i++) {
			rows_now = archives();
			if ((size_t)std::count(
			        rows_now.begin(), rows_now.end(), '\n') >= n)
				break;
			usleep(100000);
		}
		return rows_now;
	}

	// Uploads and returns the archive row it leaves (written at once for a
	// refusal, after the conversion otherwise).
	std::string
	upload_row(const std::string &query, const std::string &body,
	    http_response *resp)
	{
		std::string before = archives();
		size_t n =
		    (size_t)std::count(before.begin(), before.end(), '\n');
		*resp = upload(query, body);
		std::string after = archives_when(n + 1);
		size_t cut = after.rfind('\n', after.size() - 2);
		return cut == std::string::npos ? after : after.substr(cut + 1);
	}

	std::string
	symbols()
	{
		return shell_output("sqlite3 -cmd '.timeout 10000' '" +
		    symbols_db +
		    "' 'SELECT tag, debug_file, "
		    "debug_id, symbol_file FROM symbol ORDER BY id'");
	}
};

const std::string kId = "0123456789ABCDEF0123456789ABCDEF0";

std::string
sym_file(const std::string &name, const std::string &id = kId)
{
	return "MODULE Linux x86_64 " + id + " " + name +
	    "\nFILE 0 a.c\nFUNC 1000 10 0 crash_here\n"
	    "1000 10 7 0\n";
}

TEST(SymbolUploadDaemon, TextSymbolFilesAreConvertedAndCounted)
{
	upload_server s;
	ravlend_result r = s.run([&] {
		http_response resp =
		    s.upload("format=symbols", sym_file("libfoo.so"));
		EXPECT_EQ(resp.status, 200) << resp.body;
		EXPECT_EQ(s.archives_when(1), "anon|0|1|0|0|\n");
		EXPECT_EQ(
		    s.symbols(), "anon|libfoo.so|" + kId + "|libfoo.so.symb\n");
		std::string out =
		    s.anon + "/libfoo.so/" + kId + "/libfoo.so.symb";
		std::ifstream f(out, std::ios::binary);
		std::string head(4, '\0');
		f.read(&head[0], 4);
		EXPECT_EQ(head, "SYMB") << out;

		// The same file again counts one duplicate.
		resp = s.upload("format=symbols", sym_file("libfoo.so"));
		EXPECT_EQ(resp.status, 200) << resp.body;
		EXPECT_EQ(s.archives_when(2), "anon|0|1|0|0|\nanon|0|0|1|0|\n");

		// Names with quotes reach the listings escaped.
		resp =
		    s.upload("format=symbols&tag=beta", sym_file("we\"ird.so"));
		EXPECT_EQ(resp.status, 200) << resp.body;
		s.archives_when(3);

		const std::string size =
		    std::to_string(sym_file("libfoo.so").size());
		const struct {
			const char *what;
			std::string query,
			    reply; // '~' begins a regular expression
		} listings[] = {
		    {"two named values, in their order",
		        "{\"action\":\"symbols\",\"form\":{\"tags\":[\"anon\","
		        "\"beta\"],"
		        "\"values\":[\"file_size\",\"debug_file\"]}}",
		        "{\"status\":\"ok\",\"response\":{\"symbols\":[{"
		        "\"tag\":\"anon\",\"files\":"
		        "[{\"debug_file\":\"libfoo.so\",\"file_size\":\"" +
		            size +
		            "\"}]},"
		            "{\"tag\":\"beta\",\"files\":[{\"debug_file\":"
		            "\"we\\\"ird.so\",\"file_size\":\"" +
		            std::to_string(sym_file("we\"ird.so").size()) +
		            "\"}]}]}}"},
		    {"an unregistered tag",
		        "{\"action\":\"symbols\",\"form\":{\"tags\":[\"gamma\"]"
		        "}}",
		        "{\"error\":{\"message\":\"invalid tag "
		        "name\",\"code\":22}}"},
		    {"an unknown value",
		        "{\"action\":\"symbols\",\"form\":{\"values\":["
		        "\"size\"]}}",
		        "{\"error\":{\"message\":\"invalid symbol "
		        "value\",\"code\":22}}"},
		    {"only failed and queued archives: none",
		        "{\"action\":\"archives\",\"form\":{\"tags\":[\"anon\"]"
		        ","
		        "\"status\":[\"failed\",\"queued\"]}}",
		        "{\"status\":\"ok\",\"response\":{\"archives\":[{"
		        "\"tag\":\"anon\",\"files\":[]}]}}"},
		    {"an unknown status",
		        "{\"action\":\"archives\",\"form\":{\"status\":["
		        "\"done\"]}}",
		        "{\"error\":{\"message\":\"invalid archive "
		        "status\",\"code\":22}}"},
		    {"succeeded archives, newest first",
		        "{\"action\":\"archives\",\"form\":{\"tags\":[\"anon\"]"
		        "}}",
		        "~\\{\"status\":\"ok\",\"response\":\\{\"archives\":\\["
		        "\\{\"tag\":\"anon\",\"files\":"
		        "\\[\\{\"archive_id\":\"[0-9a-f-]{36}\",\"file_"
		        "size\":" +
		            size +
		            ",\"upload_time\":[0-9]+,\"status\":\"succeeded\","
		            "\"new_symbols\":0,"
		            "\"duplicate_symbols\":1,\"invalid_symbols\":0,"
		            "\"errors\":\\[\\]\\},"
		            "\\{\"archive_id\":\"[0-9a-f-]{36}\",.*\"new_"
		            "symbols\":1,.*\\}\\]\\}\\]\\}\\}"},
		    {"tags in registration order",
		        "{\"action\":\"tags\",\"form\":{}}",
		        "~\\{\"status\":\"ok\",\"response\":\\{\"tags\":\\[\\{"
		        "\"tag\":\"anon\","
		        "\"last_updated_time\":[1-9][0-9]*\\},\\{\"tag\":"
		        "\"beta\",\"last_updated_time\":"
		        "[1-9][0-9]*\\}\\]\\}\\}"},
		    {"the summary", "{\"action\":\"summary\",\"form\":{}}",
		        "~\\{\"status\":\"ok\",\"response\":\\{\"summary\":\\{"
		        "\"archives\":\\{\"count\":3,"
		        ".*\"symbols\":\\{\"count\":2,.*\"missing_symbols\":\\{"
		        "\"count\":0,"
		        "\"first_crash_time\":9223372036854775807,\"last_crash_"
		        "time\":0\\}\\}\\}\\}"},
		    {"no missing symbols",
		        "{\"action\":\"missing_symbols\",\"form\":{}}",
		        "{\"status\":\"ok\",\"response\":{\"missing_symbols\":["
		        "]}}"},
		    {"the compatibility list", "",
		        "~\\{\"symbol files\":\\[\\{\"debug "
		        "file\":\"we\\\\\"ird.so\",\"debug identifier\":\"" +
		            kId +
		            "\"\\},\\{\"debug "
		            "file\":\"libfoo.so\",.*\\],\"file count\":2,"
		            "\"last update\":[0-9]+\\}"},
		};
		for (const auto &l : listings) {
			http_client client(s.console_port, "", 60000);
			http_response got = client.request("POST",
			    "/api/symfile?universe=acme&project=proj", l.query,
			    l.query.empty()
			        ? ""
			        : "Content-Type: application/json\r\n");
			EXPECT_EQ(got.status, 200) << l.what;
			if (!l.reply.empty() && l.reply[0] == '~')
				EXPECT_TRUE(std::regex_match(
				    got.body, std::regex(l.reply.substr(1))))
				    << l.what << ": " << got.body;
			else
				EXPECT_EQ(got.body, l.reply) << l.what;
		}
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

struct member {
	std::string path, content;
	std::string symlink = "", hardlink = "";
};

// An archive written with libarchive: "zip", "tar" or "tar.gz".
std::string
archive_of(const std::string &kind, const std::vector<member> &members)
{
	std::string out;
	struct archive *a = archive_write_new();
	if (kind == "zip" || kind == "stored zip") {
		archive_write_set_format_zip(a);
		if (kind == "stored zip")
			archive_write_set_options(a, "zip:compression=store");
	} else {
		archive_write_set_format_pax_restricted(a);
		if (kind == "tar.gz")
			archive_write_add_filter_gzip(a);
	}
	archive_write_set_bytes_in_last_block(a, 1);
	archive_write_open(
	    a, &out, nullptr,
	    [](struct archive *, void *cl, const void *buf,
	        size_t n) -> la_ssize_t {
		    static_cast<std::string *>(cl)->append(
		        static_cast<const char *>(buf), n);
		    return (la_ssize_t)n;
	    },
	    nullptr);
	for (const member &m : members) {
		struct archive_entry *e = archive_entry_new();
		archive_entry_set_pathname(e, m.path.c_str());
		archive_entry_set_perm(e, 0644);
		if (!m.symlink.empty()) {
			archive_entry_set_filetype(e, AE_IFLNK);
			archive_entry_set_symlink(e, m.symlink.c_str());
		} else {
			archive_entry_set_filetype(e, AE_IFREG);
			if (!m.hardlink.empty())
				archive_entry_set_hardlink(
				    e, m.hardlink.c_str());
			else
				archive_entry_set_size(
				    e, (la_int64_t)m.content.size());
		}
		archive_write_header(a, e);
		if (m.symlink.empty() && m.hardlink.empty())
			archive_write_data(
			    a, m.content.data(), m.content.size());
		archive_entry_free(e);
	}
	archive_write_close(a);
	archive_write_free(a);
	return out;
}

const std::string kPdbId = "00000001000200030000000000000000a";

std::string
error_of(const http_response &resp)
{
	size_t at = resp.body.find("\"message\":\"");
	if (at == std::string::npos)
		return "";
	at += 11;
	return resp.body.substr(at, resp.body.find("\"}", at) - at);
}

// A PE image needs its PDB converted first; names from the upload never
// leave the store, and refusals leave a failed archive with their reason.
// The missing symbols of stored reports are a fact about them: a report
// whose three modules have no symbols lists them in api/symfile, and a
// restart right after (a stop, or a kill) lists them still.
TEST(SymbolUploadDaemon, MissingSymbolsOutliveARestart)
{
	upload_server s;
	s.rows += server_token_for_crashes();
	std::string modules, frames;
	for (int i = 0; i < 3; i++) {
		std::string n = std::to_string(i);
		modules += std::string(i > 0 ? "," : "") + "{\"start\":\"" +
		    std::to_string(4 + i) +
		    "00000\",\"size\":4096,\"debug_file\":\"lib" + n +
		    ".so\",\"debug_identifier\":\"AB1" + n + "\"}";
		frames += std::string(i > 0 ? "," : "") + "{\"address\":\"" +
		    std::to_string(4 + i) + "00104\"}";
	}
	const std::string report =
	    "{\"uuid\":\"123e4567-e89b-12d3-a456-426614174000\","
	    "\"timestamp\":1700000000,\"lang\":\"c\",\"langVersion\":\"1\","
	    "\"mainThread\":\"1\",\"symbolication\":\"minidump\","
	    "\"modules\":[" +
	    modules + "],\"threads\":{\"1\":{\"fault\":true,\"stack\":[" +
	    frames + "]}}}";
	auto listed = [&] {
		http_client c(s.console_port, "", 60000);
		std::string body =
		    c.request("POST", "/api/symfile?universe=acme&project=proj",
		         "{\"action\":\"missing_symbols\",\"form\":{}}",
		         "Content-Type: application/json\r\n")
		        .body;
		std::set<std::string> files;
		for (int i = 0; i < 3; i++)
			if (body.find("\"lib" + std::to_string(i) + ".so\"") !=
			    std::string::npos)
				files.insert("lib" + std::to_string(i) + ".so");
		return files;
	};
	const std::set<std::string> all = {"lib0.so", "lib1.so", "lib2.so"};
	for (int stop : {SIGTERM, SIGKILL}) {
		ravlend_result r = s.run(
		    [&] {
			    http_client c(s.port, "", 60000);
			    http_response resp = c.request("POST",
			        "/api/post?format=json&sync=1&token=" +
			            kTokenCrashes,
			        report);
			    EXPECT_EQ(resp.status, 200) << resp.body;
			    EXPECT_EQ(listed(), all);
		    },
		    stop);
		if (stop == SIGTERM) {
			EXPECT_EQ(r.status, 0) << r.err;
		}
		r = s.run([&] { EXPECT_EQ(listed(), all) << strsignal(stop); });
		EXPECT_EQ(r.status, 0) << r.err;
	}
}

// A PE image whose PDB's converted file cannot be looked at (a name that
// loops) is not refused as one whose PDB was never uploaded: 503, the
// server's failure (before: 400 "matching pdb is not uploaded"); once the
// name no longer loops, the PDB is truly absent and the upload refused.
TEST(SymbolUploadDaemon, APdbThatCannotBeLookedUpIsNoRefusal)
{
	upload_server s;
	const std::string pe = debug_file_builder::BuildPe({});
	ravlend_result r = s.run([&] {
		http_response resp =
		    s.upload("format=symbols&upload_file=app.dll", pe);
		ASSERT_EQ(resp.status, 400) << resp.body;
		// The folder of the PDB the image names.
		const std::string loop = s.anon + "/app.pdb";
		ASSERT_EQ(symlink("app.pdb", loop.c_str()), 0) << loop;
		resp = s.upload("format=symbols&upload_file=app.dll", pe);
		EXPECT_EQ(resp.status, 503) << resp.body;
		EXPECT_NE(
		    error_of(resp).find("matching pdb cannot be looked up"),
		    std::string::npos)
		    << resp.body;
		ASSERT_EQ(unlink(loop.c_str()), 0);
		resp = s.upload("format=symbols&upload_file=app.dll", pe);
		EXPECT_EQ(resp.status, 400) << resp.body;
		EXPECT_EQ(error_of(resp), "matching pdb is not uploaded");
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

TEST(SymbolUploadDaemon, WindowsUploadsAndRefusals)
{
	upload_server s;
	const std::string pdb = debug_file_builder::BuildPdb({});
	const std::string pe = debug_file_builder::BuildPe({});
	ravlend_result r = s.run([&] {
		http_response resp;
		EXPECT_EQ(s.upload_row(
		              "format=symbols&upload_file=app.dll", pe, &resp),
		    "anon|1|0|0|0|matching pdb is not uploaded|\n");
		EXPECT_EQ(resp.status, 400);
		EXPECT_EQ(error_of(resp), "matching pdb is not uploaded");

		EXPECT_EQ(s.upload_row(
		              "format=symbols&upload_file=App.PDB", pdb, &resp),
		    "anon|0|1|0|0|\n");
		EXPECT_EQ(resp.status, 200) << resp.body;
		std::ifstream converted(
		    s.anon + "/App.PDB/" + kPdbId + "/App.symb");
		EXPECT_TRUE(converted.good());

		EXPECT_EQ(s.upload_row(
		              "format=symbols&upload_file=App.dll", pe, &resp),
		    "anon|1|0|0|0|matching pdb is not uploaded|\n")
		    << "names differ in case";
		EXPECT_EQ(s.upload_row(
		              "format=symbols&upload_file=app.pdb", pdb, &resp),
		    "anon|0|1|0|0|\n");
		EXPECT_EQ(s.upload_row(
		              "format=symbols&upload_file=app.dll", pe, &resp),
		    "anon|0|1|0|0|\n");
		EXPECT_EQ(resp.status, 200) << resp.body;
		EXPECT_EQ(s.symbols(),
		    "anon|App.PDB|" + kPdbId +
		        "|App.symb\n"
		        "anon|app.pdb|" +
		        kPdbId +
		        "|app.symb\n"
		        "anon|app.dll|" +
		        kPdbId + "|app.symb\n");

		const struct {
			const char *what;
			std::string query, body, row, error;
		} refusals[] = {
		    {"a PDB without its name", "format=symbols", pdb,
		        "anon|1|0|0|0|pdb file name is not set by "
		        "upload_file|\n",
		        "debug_file must be set: the upload_file parameter is "
		        "missing"},
		    {"a PE image without its name", "format=symbols", pe,
		        "anon|1|0|0|0|exe/dll file name is not set by "
		        "upload_file|\n",
		        "code_file must be set: the upload_file parameter is "
		        "missing"},
		    {"a PDB with an empty name", "format=symbols&upload_file=",
		        pdb,
		        "anon|1|0|0|0|pdb file name is not set by "
		        "upload_file|\n",
		        "debug_file must be set: the upload_file parameter is "
		        "empty"},
		    {"a PDB named otherwise",
		        "format=symbols&upload_file=foo.dbg", pdb,
		        "anon|1|0|0|0|pdb file must end with .pdb|\n",
		        "debug_file must end with .pdb"},
		    {"an upload name that is a path",
		        "format=symbols&upload_file=..%2Fx.pdb", pdb,
		        "anon|1|0|0|0|upload_file is not a plain file name|\n",
		        "upload_file must be a plain file name"},
		    {"an option as upload name",
		        "format=symbols&upload_file=-r.pdb", pdb,
		        "anon|1|0|0|0|upload_file is not a plain file name|\n",
		        "upload_file must be a plain file name"},
		    {"a tag that is a path", "format=symbols&tag=a%2Fb",
		        sym_file("libx.so"), "a/b|1|0|0|0|invalid tag|\n",
		        "invalid tag"},
		    {"a MODULE name leading out of the store", "format=symbols",
		        sym_file("../../../x"),
		        "anon|1|0|0|0|invalid sym header|\n",
		        "invalid sym header"},
		    {"a MODULE identifier that is not hexadecimal",
		        "format=symbols",
		        sym_file(
		            "libx.so", "0123456789ABCDEF0123456789ABCDEF/"),
		        "anon|1|0|0|0|invalid sym header|\n",
		        "invalid sym header"},
		    {"a 32-character identifier", "format=symbols",
		        sym_file("libx.so", kId.substr(0, 32)),
		        "anon|1|0|0|0|invalid sym header|\n",
		        "invalid sym header"},
		};
		for (const auto &c : refusals) {
			EXPECT_EQ(s.upload_row(c.query, c.body, &resp), c.row)
			    << c.what;
			EXPECT_EQ(resp.status, 400) << c.what;
			EXPECT_EQ(error_of(resp), c.error)
			    << c.what << ": " << resp.body;
		}

		// PDB archives: a bare PDB or a text file is refused outright.
		resp = s.upload("format=pdb", pdb);
		EXPECT_EQ(error_of(resp), "pdb files must be in zip/tar/gzip");
		resp = s.upload("format=pdb", sym_file("libx.so"));
		EXPECT_EQ(error_of(resp), "unsupported file type");
		EXPECT_EQ(
		    s.upload_row("format=pdb&tag=win",
		        archive_of("zip", {{"sub/other.pdb", pdb}}), &resp),
		    "win|0|1|0|0|\n");
	});
	EXPECT_EQ(r.status, 0) << r.err;
	// Nothing was written outside the store.
	EXPECT_FALSE(std::filesystem::exists(s.project + "/minidump/x"));
	EXPECT_FALSE(std::filesystem::exists(s.dir.path + "/disk/acme/x"));
}

// Whose failure it is: an upload that is at fault is refused (400); the
// same uploads fail 503 when the store cannot take them (a tag directory
// it cannot write into), and nothing of theirs is converted.
TEST(SymbolUploadDaemon, RefusalsAreTheUploadsAndStoreFailuresTheServers)
{
	upload_server s;
	const std::string pdb = debug_file_builder::BuildPdb({});
	const std::string pe = debug_file_builder::BuildPe({});
	ravlend_result r = s.run([&] {
		// A regular file where the tag's directory would be.
		{
			std::ofstream blocker(s.project + "/minidump/blocked");
			blocker << "not a directory";
		}
		const struct {
			const char *what;
			std::string query, body;
			int status;
			std::string error;
		} cases[] = {
		    {"a tag longer than a directory name",
		        "format=symbols&tag=" + std::string(300, 't'),
		        sym_file("libx.so"), 400, "invalid tag"},
		    {"a PE image cut short", "format=symbols&upload_file=x.dll",
		        pe.substr(0, 80), 400,
		        "file may be corrupt or truncated"},
		    {"a PDB cut short", "format=symbols&upload_file=x.pdb",
		        pdb.substr(0, 64), 400,
		        "file may be corrupt or truncated"},
		    {"text symbols, the tag's directory a file",
		        "format=symbols&tag=blocked", sym_file("libx.so"), 503,
		        "failed to create temporary directory"},
		    {"a PDB, the tag's directory a file",
		        "format=symbols&tag=blocked&upload_file=x.pdb", pdb,
		        503, "failed to create temporary directory"},
		    {"an archive, the tag's directory a file",
		        "format=symbols&tag=blocked",
		        archive_of("zip", {{"a.sym", sym_file("a.so")}}), 503,
		        "failed to create temporary directory"},
		};
		for (const auto &c : cases) {
			http_response resp = s.upload(c.query, c.body);
			EXPECT_EQ(resp.status, c.status)
			    << c.what << ": " << resp.body;
			EXPECT_EQ(error_of(resp), c.error) << c.what;
		}
		EXPECT_EQ(s.symbols(), "") << "nothing converted";
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

TEST(SymbolUploadDaemon, HostileArchivesAreContained)
{
	upload_server s(
	    ", \"symbol_archive_limits\": {\"max_member_bytes\": 1048576, "
	    "\"max_members\": 6}");
	const std::string id2 = "1123456789ABCDEF0123456789ABCDEF0";
	ravlend_result r = s.run([&] {
		http_response resp;
		std::string row = s.upload_row("format=symbols",
		    archive_of("tar.gz",
		        {
		            {"good/a.sym", sym_file("a.so")},
		            {"README", "just text"},
		            {"../../escaped.sym", sym_file("e.so")},
		            {"/abs/y.sym", sym_file("y.so")},
		            {"link.sym", "", "/etc/passwd"},
		            {"hard.sym", "", "", "/etc/passwd"},
		            {"a/../b.sym", sym_file("b.so", id2)},
		            {"a/..",
		                "a file at the extraction directory's own "
		                "path"},
		        }),
		    &resp);
		EXPECT_EQ(resp.status, 200) << resp.body;
		EXPECT_EQ(row,
		    "anon|0|2|0|0|archive entry ../../escaped.sym violates "
		    "security rule|"
		    "archive entry /abs/y.sym violates security rule|"
		    "archive entry link.sym is a link; ignored|"
		    "archive entry hard.sym is a link; ignored|"
		    "archive entry a/.. violates security rule|\n");
		EXPECT_EQ(s.symbols(),
		    "anon|b.so|" + id2 +
		        "|b.so.symb\n"
		        "anon|a.so|" +
		        kId + "|a.so.symb\n");
		EXPECT_FALSE(
		    std::filesystem::exists(s.project + "/escaped.sym"));
		EXPECT_FALSE(std::filesystem::exists(
		    s.project + "/minidump/escaped.sym"));

		// A stored member with one byte of its data changed.
		std::string crc_damaged =
		    archive_of("stored zip", {{"a.sym", sym_file("a.so")}});
		size_t data = crc_damaged.find("crash_here");
		ASSERT_NE(data, std::string::npos);
		crc_damaged[data] = 'C';
		const struct {
			const char *what;
			std::string body, row, error;
		} failures[] = {
		    {"a member beyond the size cap (zip bomb)",
		        archive_of("zip",
		            {{"a.sym", sym_file("a.so")},
		                {"bomb.sym", std::string(2 << 20, '\0')}}),
		        "anon|1|0|1|0|archive member bomb.sym exceeds the "
		        "extraction limit|\n",
		        "archive exceeds the extraction limit"},
		    {"too many members",
		        archive_of("zip",
		            {{"1", "x"}, {"2", "x"}, {"3", "x"}, {"4", "x"},
		                {"5", "x"}, {"6", "x"}, {"7", "x"}}),
		        "anon|1|0|0|0|too many members in archive|\n",
		        "too many members in archive"},
		    {"nothing usable",
		        archive_of("zip",
		            {{"README", "text"}, {"Info.plist", "<plist/>"}}),
		        "anon|1|0|0|0|no symbol in archive|\n",
		        "no valid symbol in the archive"},
		    {"symbol files mixed with ELF files",
		        archive_of("tar",
		            {{"a.sym", sym_file("a.so")},
		                {"lib.so.1",
		                    std::string("\x7f"
		                                "ELF") +
		                        std::string(60, '\0')}}),
		        "anon|1|0|1|0|\n",
		        "sym, pdb, elf, dwarf mixed archive cannot be "
		        "processed\\u000a"},
		    {"not an archive", "garbage that no reader knows",
		        "anon|1|0|0|0|failed to open archive: "
		        "Unrecognized archive format|\n",
		        "failed to open archive: Unrecognized archive format"},
		    {"a bare ELF file",
		        std::string("\x7f"
		                    "ELF\x02\x01\x01") +
		            std::string(57, '\0'),
		        "anon|1|0|0|0|failed to open archive: "
		        "Unrecognized archive format|\n",
		        "failed to open archive: Unrecognized archive format"},
		    {"a bare SYMB file", "SYMB" + std::string(60, '\1'),
		        "anon|1|0|0|0|failed to open archive: "
		        "Unrecognized archive format|\n",
		        "failed to open archive: Unrecognized archive format"},
		    {"a member whose check sum is wrong", crc_damaged,
		        "anon|1|0|0|0|invalid archive member a.sym: ZIP bad "
		        "CRC*",
		        "no valid symbol in the archive: invalid archive "
		        "member a.sym: ZIP bad CRC*"},
		};
		// A trailing '*' compares only what comes before it.
		auto same = [](const std::string &got, const std::string &want) {
			if (!want.empty() && want.back() == '*')
				return got.rfind(want.substr(0, want.size() - 1),
				           0) == 0;
			return got == want;
		};
		for (const auto &c : failures) {
			std::string row =
			    s.upload_row("format=symbols", c.body, &resp);
			EXPECT_TRUE(same(row, c.row)) << c.what << ": " << row;
			EXPECT_EQ(resp.status, 400) << c.what;
			EXPECT_TRUE(same(error_of(resp), c.error))
			    << c.what << ": " << resp.body;
		}
		// Nothing of the failed archives is left in the tag directory.
		for (const auto &e :
		    std::filesystem::directory_iterator(s.anon))
			EXPECT_EQ(
			    e.path().filename().string().rfind("temp.", 0),
			    std::string::npos)
			    << e.path();
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// A program built here: its ELF file in an archive is identified and
// converted by symdump into a SYMB file under its identifier.
TEST(SymbolUploadDaemon, ElfFilesInArchivesAreConvertedBySymdump)
{
	upload_server s;
	std::string source = s.dir.file("prog.c",
	    "int helper(int x) { return x * 2; }\n"
	    "int main(int argc, char **argv) { (void)argv; return "
	    "helper(argc); }\n");
	std::string binary = s.dir.path + "/prog";
	shell_output("gcc -g -O0 -o '" + binary + "' '" + source + "' 2>&1");
	std::ifstream in(binary, std::ios::binary);
	std::string elf((std::istreambuf_iterator<char>(in)),
	    std::istreambuf_iterator<char>());
	ASSERT_GT(elf.size(), 4u);
	ravlend_result r = s.run([&] {
		http_response resp;
		EXPECT_EQ(s.upload_row("format=symbols",
		              archive_of("zip", {{"bin/prog", elf}}), &resp),
		    "anon|0|1|0|0|\n");
		EXPECT_EQ(resp.status, 200) << resp.body;
		std::string row = s.symbols();
		std::smatch m;
		ASSERT_TRUE(std::regex_match(row, m,
		    std::regex("anon\\|prog\\|([0-9A-F]{32}0)\\|"
		               "prog\\.symb\n")))
		    << row;
		std::ifstream symb(
		    s.anon + "/prog/" + m[1].str() + "/prog.symb",
		    std::ios::binary);
		std::string head(4, '\0');
		symb.read(&head[0], 4);
		EXPECT_EQ(head, "SYMB");

		// A separate debug file (objcopy --only-keep-debug) is not
		// converted: its code lies in its program, whose name crashes
		// give. Alone in its archive, the upload converts nothing.
		const std::string debug = s.dir.path + "/prog.debug";
		shell_output("objcopy --only-keep-debug '" + binary + "' '" +
		    debug + "' 2>&1");
		std::ifstream din(debug, std::ios::binary);
		std::string debug_bytes((std::istreambuf_iterator<char>(din)),
		    std::istreambuf_iterator<char>());
		ASSERT_GT(debug_bytes.size(), 4u);
		resp = s.upload("format=symbols",
		    archive_of("zip", {{"bin/prog.debug", debug_bytes}}));
		EXPECT_EQ(resp.status, 422) << resp.body;
		EXPECT_EQ(error_of(resp),
		    "conversion failed: symdump exited with status 1");
		EXPECT_EQ(s.symbols(), row) << "nothing recorded of it";
		// Beside its program, the program is converted.
		resp = s.upload("format=symbols",
		    archive_of("zip",
		        {{"bin/prog", elf}, {"bin/prog.debug", debug_bytes}}));
		EXPECT_EQ(resp.status, 200) << resp.body;
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// The whole content of a file, or "" when it cannot be read.
std::string
file_content(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string((std::istreambuf_iterator<char>(in)),
	    std::istreambuf_iterator<char>());
}

const std::string kMappingId = "123e4567-e89b-12d3-a456-426614174000";
const std::string kMapId = "00000000-0000-4000-8000-00000000abcd";

// A ProGuard mapping with one plain method and one inlined call chain.
const std::string kMapping = "com.example.Foo -> a.b:\n"
                             "    1:5:void run(int):10:14 -> a\n"
                             "    1:3:void inner():5:7 -> d\n"
                             "    1:3:void outer():30:30 -> d\n";

// A source map of two generated lines: column 0 of line 1 comes from
// src/app.ts 1:1 named greet, column 4 of line 2 from 2:5 named farewell.
const std::string kSourceMap =
    "{\"version\":3,\"file\":\"app.js\",\"sources\":[\"src/app.ts\"],"
    "\"names\":[\"greet\",\"farewell\"],\"mappings\":\"AAAAA;IACIC\"}";

// Line 1: greet's code at column 0, glue of no source at 6, greet's
// again at 10.
const std::string kGlueMapId = "7d3c1e2a-5b4f-4c6d-8e9f-0a1b2c3d4e5f";
const std::string kGlueMap =
    "{\"version\":3,\"sources\":[\"src/app.ts\"],\"names\":[\"greet\"],"
    "\"mappings\":\"AAAAA,M,IAAAA\"}";

// Every frame a ProGuard mapping makes of one obfuscated frame, as
// "name:line" joined by spaces.
std::string
proguard_frames(const std::string &path, const char *name, int32_t line)
{
	proguard_mapping *m = proguard_mapping_from_file(path.c_str());
	if (m == nullptr)
		return "<no mapping>";
	proguard_callstack_element in = {const_cast<char *>(name), line, true};
	proguard_deobfuscation_result *r = proguard_deobfuscate(m, &in);
	std::string out;
	for (size_t i = 0; r != nullptr && i < r->num_elements; i++)
		out += (i ? " " : "") + std::string(r->elements[i]->name) +
		    ":" + std::to_string(r->elements[i]->line);
	proguard_deobfuscation_result_destroy(r);
	proguard_mapping_destroy(m);
	return out;
}

// The original location of a generated one in a converted source map, as
// "file:line:column:name".
std::string
sourcemap_location(const std::string &path, uint64_t line, uint64_t column)
{
	rvl_sourcemap_mapping_t *m =
	    rvl_sourcemap_mapping_from_file(path.c_str());
	if (m == nullptr)
		return "<no mapping>";
	rvl_sourcemap_obfuscated_location_t at = {line, column};
	const rvl_sourcemap_original_location_t *o =
	    rvl_sourcemap_deobfuscate(m, &at);
	std::string out = o == nullptr ? "<none>"
	                               : std::string(o->file ? o->file : "") +
	        ":" + std::to_string(o->line) + ":" +
	        std::to_string(o->column) + ":" + (o->name ? o->name : "");
	rvl_sourcemap_mapping_destroy(m);
	return out;
}

// ProGuard mappings and source maps go under their symbolication
// identifier into the project's mapping directories, converted, where the
// deobfuscation caches look them up; refusals and failed conversions leave
// failed archives with their reasons.
TEST(SymbolUploadDaemon, DeobfuscationMappingUploads)
{
	upload_server s;
	const std::string proguard_root = s.project + "/proguard";
	const std::string sourcemap_root = s.project + "/sourcemap";
	ravlend_result r = s.run([&] {
		http_response resp;
		EXPECT_EQ(s.upload_row(
		              "format=proguard&symbolication_id=" + kMappingId,
		              kMapping, &resp),
		    "anon|0|0|0|0|\n")
		    << "a mapping is neither new nor a duplicate";
		EXPECT_EQ(resp.status, 200) << resp.body;
		const std::string mapping =
		    proguard_root + "/" + kMappingId + ".proguard";
		EXPECT_EQ(file_content(mapping), kMapping);
		EXPECT_EQ(proguard_frames(mapping, "a.b.a", 3),
		    "com.example.Foo.run:12");
		EXPECT_EQ(proguard_frames(mapping, "a.b.d", 2),
		    "com.example.Foo.inner:6 com.example.Foo.outer:30");

		EXPECT_EQ(
		    s.upload_row("format=sourcemap&symbolication_id=" + kMapId,
		        kSourceMap, &resp),
		    "anon|0|0|0|0|\n");
		EXPECT_EQ(resp.status, 200) << resp.body;
		const std::string map =
		    sourcemap_root + "/" + kMapId + ".sourcemap";
		EXPECT_EQ(
		    sourcemap_location(map, 1, 0), "src/app.ts:1:1:greet");
		EXPECT_EQ(
		    sourcemap_location(map, 2, 4), "src/app.ts:2:5:farewell");
		EXPECT_EQ(sourcemap_location(map, 2, 3), "<none>")
		    << "before the line's first segment";

		// One record each: the identifier, the debug file named after it
		// and the copy the converter read (gone with its temporary
		// directory).
		std::string rows = s.symbols();
		EXPECT_TRUE(std::regex_match(rows,
		    std::regex("anon\\|" + kMappingId + "\\.proguard\\|" +
		        kMappingId + "\\|" + proguard_root +
		        "/temp\\.[0-9]+\\.[0-9a-f]+/" + kMappingId +
		        "\nanon\\|" + kMapId + "\\.sourcemap\\|" + kMapId +
		        "\\|" + sourcemap_root + "/temp\\.[0-9]+\\.[0-9a-f]+/" +
		        kMapId + "\n")))
		    << rows;
		for (const std::string &root : {proguard_root, sourcemap_root})
			for (const auto &e :
			    std::filesystem::directory_iterator(root))
				EXPECT_EQ(e.path().filename().string().rfind(
				              "temp.", 0),
				    std::string::npos)
				    << e.path();

		// The listing shows them under the tag they were recorded with.
		http_client client(s.console_port, "", 60000);
		const std::string query =
		    "{\"action\":\"symbols\",\"form\":{\"tags\":[\"anon\"],"
		    "\"values\":[\"debug_file\",\"debug_identifier\"]}}";
		http_response listing = client.request("POST",
		    "/api/symfile?universe=acme&project=proj", query,
		    "Content-Type: application/json\r\n");
		EXPECT_EQ(listing.body,
		    "{\"status\":\"ok\",\"response\":{\"symbols\":[{\"tag\":"
		    "\"anon\",\"files\":[{\"debug_file\":\"" +
		        kMapId + ".sourcemap\",\"debug_identifier\":\"" +
		        kMapId + "\"},{\"debug_file\":\"" + kMappingId +
		        ".proguard\",\"debug_identifier\":\"" + kMappingId +
		        "\"}]}]}}")
		    << "newest first";

		const struct {
			const char *what;
			std::string query, body, row, error;
			int status;
		} cases[] = {
		    {"a mapping without its identifier", "format=proguard",
		        kMapping, "anon|1|0|0|0|symbolication_id is not set|\n",
		        "symbolication_id must be set", 400},
		    {"a source map without its identifier", "format=sourcemap",
		        kSourceMap,
		        "anon|1|0|0|0|symbolication_id is not set|\n",
		        "symbolication_id must be set", 400},
		    {"an identifier that is no UUID",
		        "format=proguard&symbolication_id=../../etc", kMapping,
		        "anon|1|0|0|0|symbolication_id value is incorrect|\n",
		        "symbolication_id value incorrect", 400},
		    {"an identifier with a misplaced dash",
		        "format=sourcemap&symbolication_id=123e4567e-89b-12d3-"
		        "a456-426614174000",
		        kSourceMap,
		        "anon|1|0|0|0|symbolication_id value is incorrect|\n",
		        "symbolication_id value incorrect", 400},
		    // The converters refuse what does not parse: the upload is
		    // taken, its conversion fails with its reason, which the
		    // synchronous reply waits for, and nothing is recorded.
		    {"a mapping that does not parse",
		        "format=proguard&symbolication_id=" + kMapId,
		        "com.example.Foo -> a.b:\n    not a member line\n",
		        "anon|1|0|0|0|conversion failed: proguard_convert exited "
		        "with status 1|\n",
		        "conversion failed: proguard_convert exited with status 1",
		        422},
		    {"a source map whose mappings do not decode",
		        "format=sourcemap&symbolication_id=" + kMappingId,
		        "{\"version\":3,\"sources\":[\"a.ts\"],\"names\":[],"
		        "\"mappings\":\"A!\"}",
		        "anon|1|0|0|0|conversion failed: sourcemap_convert "
		        "exited with status 1|\n",
		        "conversion failed: sourcemap_convert exited with status 1",
		        422},
		};
		for (const auto &c : cases) {
			EXPECT_EQ(s.upload_row(c.query, c.body, &resp), c.row)
			    << c.what;
			EXPECT_EQ(resp.status, c.status) << c.what;
			EXPECT_EQ(error_of(resp), c.error)
			    << c.what << ": " << resp.body;
		}
		EXPECT_FALSE(std::filesystem::exists(
		    proguard_root + "/" + kMapId + ".proguard"));
		EXPECT_FALSE(std::filesystem::exists(
		    sourcemap_root + "/" + kMappingId + ".sourcemap"));
		EXPECT_EQ(s.symbols(), rows) << "no record of the failures";

		// A mapping of exactly the ProGuard cache's entry limit is taken;
		// one byte more is refused before anything is recorded.
		const size_t limit = 33554432;
		std::string big = kMapping + "#";
		big.resize(limit - 1, 'x');
		big += '\n';
		EXPECT_EQ(
		    s.upload_row("format=proguard&symbolication_id=" + kMapId,
		        big, &resp),
		    "anon|0|0|0|0|\n");
		EXPECT_EQ(resp.status, 200) << resp.body;
		EXPECT_EQ(
		    proguard_frames(
		        proguard_root + "/" + kMapId + ".proguard", "a.b.a", 1),
		    "com.example.Foo.run:10");
		std::string before = s.archives();
		resp =
		    s.upload("format=proguard&symbolication_id=" + kMappingId,
		        big + "#");
		EXPECT_EQ(resp.status, 400);
		EXPECT_EQ(error_of(resp), "object size too big");
		EXPECT_EQ(s.archives(), before);

		// A one-field segment is generated code of no source: a
		// position in it is not named after the segment before.
		EXPECT_EQ(s.upload_row(
		              "format=sourcemap&symbolication_id=" + kGlueMapId,
		              kGlueMap, &resp),
		    "anon|0|0|0|0|\n");
		const std::string glue =
		    sourcemap_root + "/" + kGlueMapId + ".sourcemap";
		EXPECT_EQ(
		    sourcemap_location(glue, 1, 5), "src/app.ts:1:1:greet");
		EXPECT_EQ(sourcemap_location(glue, 1, 6), "<none>");
		EXPECT_EQ(sourcemap_location(glue, 1, 9), "<none>");
		EXPECT_EQ(
		    sourcemap_location(glue, 1, 12), "src/app.ts:1:1:greet");
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// A synchronous upload is answered once its conversion has ended: the
// archive row and the converted file are there when the reply comes. A
// conversion that converts nothing fails the reply (422) with the reason,
// which api/symfile also lists with the archive. A form-data upload waits
// the same way.
TEST(SymbolUploadDaemon, SyncRepliesWaitForTheConversion)
{
	upload_server s;
	const std::string proguard = s.project + "/proguard/";
	const std::string sourcemap = s.project + "/sourcemap/";
	const std::string boundary = "----sync-conversion";
	auto form = [&](const std::string &content) {
		return "--" + boundary +
		    "\r\nContent-Disposition: form-data; name=\"upload_file\"; "
		    "filename=\"app.js.map\"\r\n\r\n" +
		    content + "\r\n--" + boundary + "--\r\n";
	};
	const std::string mp =
	    "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";
	const std::string bad_map = "{\"version\":3,\"sources\":[\"a.ts\"],"
	                            "\"names\":[],\"mappings\":\"A!\"}";
	const std::string id3 = "00000000-0000-4000-8000-0000000000c3";
	const struct {
		const char *what;
		std::string query, body, headers;
		int status;
		std::string error, row, output;
	} rows[] = {
	    {"a mapping", "format=proguard&symbolication_id=" + kMappingId,
	        kMapping, "", 200, "", "anon|0|0|0|0|",
	        proguard + kMappingId + ".proguard"},
	    {"a mapping that does not parse",
	        "format=proguard&symbolication_id=" + kMapId,
	        "com.example.Foo -> a.b:\n    not a member line\n", "", 422,
	        "conversion failed: proguard_convert exited with status 1",
	        "anon|1|0|0|0|conversion failed: proguard_convert exited with "
	        "status 1|",
	        ""},
	    {"a text symbol file", "format=symbols", sym_file("libw.so"), "",
	        200, "", "anon|0|1|0|0|",
	        s.anon + "/libw.so/" + kId + "/libw.so.symb"},
	    {"a source map as a form",
	        "format=sourcemap&symbolication_id=" + kMapId,
	        form(kSourceMap), mp, 200, "", "anon|0|0|0|0|",
	        sourcemap + kMapId + ".sourcemap"},
	    {"a form whose source map does not decode",
	        "format=sourcemap&symbolication_id=" + id3, form(bad_map), mp,
	        422,
	        "conversion failed: sourcemap_convert exited with status 1",
	        "anon|1|0|0|0|conversion failed: sourcemap_convert exited "
	        "with status 1|",
	        ""},
	};
	ravlend_result r = s.run([&] {
		for (const auto &c : rows) {
			std::string before = s.archives();
			http_client client(s.port, "", 60000);
			http_response resp = client.request("POST",
			    "/api/post?sync=1&token=" + kTokenUpload + "&" +
			        c.query,
			    c.body, c.headers);
			EXPECT_EQ(resp.status, c.status)
			    << c.what << ": " << resp.body;
			EXPECT_EQ(error_of(resp), c.error) << c.what;
			// No waiting here: the reply came after the row.
			EXPECT_EQ(s.archives(), before + c.row + "\n") << c.what;
			if (!c.output.empty()) {
				EXPECT_TRUE(std::filesystem::exists(c.output))
				    << c.what;
			}
		}
		http_client client(s.console_port, "", 60000);
		http_response listing = client.request("POST",
		    "/api/symfile?universe=acme&project=proj",
		    "{\"action\":\"archives\",\"form\":{\"tags\":[\"anon\"],"
		    "\"status\":[\"failed\"]}}",
		    "Content-Type: application/json\r\n");
		EXPECT_EQ(listing.status, 200) << listing.body;
		for (const char *reason :
		    {"\"errors\":[\"conversion failed: proguard_convert exited "
		     "with status 1\"]",
		        "\"errors\":[\"conversion failed: sourcemap_convert "
		        "exited with status 1\"]"})
			EXPECT_NE(listing.body.find(reason), std::string::npos)
			    << listing.body;
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// An upload is accepted and stored whether or not a crash of the project
// missed it; one whose files stand for no missing symbol (another name, or
// the right name with another identifier, as symbols of a separate debug
// file get) says so in a note beside the usual members. An archive is
// judged file by file, and its note names at most eight of them.
TEST(SymbolUploadDaemon, UploadsThatNoCrashMissedSaySo)
{
	upload_server s;
	s.rows += server_token_for_crashes();
	// Identifiers as long as a build id's: "AB10" becomes AB1000…0.
	auto id = [](const std::string &head) {
		return head + std::string(kId.size() - head.size(), '0');
	};
	const std::string report =
	    "{\"uuid\":\"123e4567-e89b-12d3-a456-426614174001\","
	    "\"timestamp\":1700000000,\"lang\":\"c\",\"langVersion\":\"1\","
	    "\"mainThread\":\"1\",\"symbolication\":\"minidump\","
	    "\"modules\":[{\"start\":\"400000\",\"size\":4096,"
	    "\"debug_file\":\"prog\",\"debug_identifier\":\"" +
	    id("AB10") +
	    "\"},"
	    "{\"start\":\"500000\",\"size\":4096,"
	    "\"debug_file\":\"libpacked.so\",\"debug_identifier\":\"" +
	    id("AB11") +
	    "\"}],"
	    "\"threads\":{\"1\":{\"fault\":true,\"stack\":["
	    "{\"address\":\"400104\"},{\"address\":\"500104\"}]}}}";
	const std::string none = "no missing symbol of the project matches ";
	std::vector<member> packed = {
	    {"libpacked.so.sym", sym_file("libpacked.so", id("AB11"))}};
	for (int i = 0; i < 9; i++)
		packed.push_back({"lib" + std::to_string(i) + ".so.sym",
		    sym_file("lib" + std::to_string(i) + ".so",
		        id("AB2" + std::to_string(i)))});
	const struct {
		const char *what;
		std::string query, body, note;
		std::vector<std::string> stored; // name|identifier
	} rows[] = {
	    {"the missing file", "format=symbols", sym_file("prog", id("AB10")),
	        "", {"prog|" + id("AB10")}},
	    {"the same file again, once resolved", "format=symbols",
	        sym_file("prog", id("AB10")), "", {"prog|" + id("AB10")}},
	    {"its name with another identifier", "format=symbols",
	        sym_file("prog"), none + "prog with identifier " + kId,
	        {"prog|" + kId}},
	    {"its identifier under another name", "format=symbols",
	        sym_file("prog.debug", id("AB10")),
	        none + "prog.debug with identifier " + id("AB10"),
	        {"prog.debug|" + id("AB10")}},
	    {"another tag", "format=symbols&tag=release",
	        sym_file("libother.so"),
	        none + "libother.so with identifier " + kId,
	        {"libother.so|" + kId}},
	    {"a mapping, which no crash misses",
	        "format=proguard&symbolication_id=" + kMappingId, kMapping, "",
	        {}},
	    {"an archive of one missing file and nine others", "format=symbols",
	        archive_of("tar", packed), "",
	        {"libpacked.so|" + id("AB11"), "lib0.so|" + id("AB20"),
	            "lib8.so|" + id("AB28")}},
	};
	ravlend_result r = s.run([&] {
		http_client c(s.port, "", 60000);
		http_response crash = c.request("POST",
		    "/api/post?format=json&sync=1&token=" + kTokenCrashes,
		    report);
		ASSERT_EQ(crash.status, 200) << crash.body;
		for (const auto &row : rows) {
			http_response resp = s.upload(row.query, row.body);
			EXPECT_EQ(resp.status, 200)
			    << row.what << ": " << resp.body;
			EXPECT_EQ(
			    resp.body.rfind("{\"response\":\"ok\",\"_rxid\":"
			                    "\"",
			        0),
			    0u)
			    << row.what << ": " << resp.body;
			EXPECT_NE(
			    resp.body.find(",\"object\":\""), std::string::npos)
			    << row.what << ": " << resp.body;
			size_t at = resp.body.find("\"note\":\"");
			std::string note = at == std::string::npos
			    ? ""
			    : resp.body.substr(
			          at + 8, resp.body.find('"', at + 8) - at - 8);
			if (std::string(row.what).rfind("an archive", 0) == 0) {
				// Eight of the nine unknown files, then a count;
				// the missing one is not among them.
				EXPECT_EQ(note.rfind(none, 0), 0u) << note;
				EXPECT_EQ(note.find("libpacked.so"),
				    std::string::npos)
				    << note;
				size_t named = 0;
				for (size_t p =
				         note.find(" with identifier AB2");
				     p != std::string::npos;
				     p = note.find(
				         " with identifier AB2", p + 1))
					named++;
				EXPECT_EQ(named, 8u) << note;
				EXPECT_NE(note.find("; and 1 more"),
				    std::string::npos)
				    << note;
			} else {
				EXPECT_EQ(note, row.note) << row.what;
			}
			std::string symbols = s.symbols();
			for (const std::string &file : row.stored)
				EXPECT_NE(symbols.find("|" + file + "|"),
				    std::string::npos)
				    << row.what << ": " << symbols;
		}
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// A PE image and its PDB in one archive go under the PDB's name and the
// identifier both carry; an image whose PDB is not there fails to convert.
TEST(SymbolUploadDaemon, WindowsArchivesGiveThePdbIdentifier)
{
	upload_server s;
	debug_file_builder::PdbSpec pdb_spec;
	pdb_spec.dbi_age = 0x2f;
	const std::string pdb = debug_file_builder::BuildPdb(pdb_spec);
	debug_file_builder::PeSpec pe_spec;
	pe_spec.pdb_name = "C:\\build\\Lib.pdb";
	std::string pe = debug_file_builder::BuildPe(pe_spec);
	debug_file_builder::put32(pe, 0x240 + 20, 0x2f); // CodeView age
	const std::string id = "000000010002000300000000000000002f";
	ravlend_result r = s.run([&] {
		http_response resp;
		EXPECT_EQ(s.upload_row("format=pdb&tag=win",
		              archive_of("zip",
		                  {{"x64/Lib.pdb", pdb}, {"x64/Lib.dll", pe}}),
		              &resp),
		    "win|0|2|0|0|\n");
		EXPECT_EQ(resp.status, 200) << resp.body;
		// An archive's records are stored last member first.
		EXPECT_EQ(s.symbols(),
		    "win|Lib.dll|" + id + "|Lib.symb\nwin|Lib.pdb|" + id +
		        "|Lib.symb\n");
		const std::string symb =
		    s.project + "/minidump/win/Lib.pdb/" + id + "/Lib.symb";
		EXPECT_EQ(file_content(symb).substr(0, 4), "SYMB") << symb;

		// The same archive again: the PDB is a duplicate, the image is
		// counted new each time.
		EXPECT_EQ(s.upload_row("format=symbols&tag=win",
		              archive_of("tar.gz",
		                  {{"Lib.pdb", pdb}, {"Lib.dll", pe}}),
		              &resp),
		    "win|0|1|1|0|\n");

		// An image alone: its PDB is not in the store under its name.
		// Nothing converted, the synchronous reply says so.
		pe_spec.pdb_name = "Other.pdb";
		EXPECT_EQ(s.upload_row("format=symbols&tag=win",
		              archive_of("zip",
		                  {{"Other.exe",
		                      debug_file_builder::BuildPe(pe_spec)}}),
		              &resp),
		    "win|0|1|0|1|failed to convert Other.exe|\n");
		EXPECT_EQ(resp.status, 422) << resp.body;
		EXPECT_EQ(error_of(resp), "failed to convert Other.exe");
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// Mach-O files made by clang, ld64.lld, llvm-lipo and dsymutil: a thin
// and a fat binary give one symbol file per architecture under the UUIDs
// llvm-dwarfdump reads, and the fat binary's dSYM bundle counts as the
// same files again.
TEST(SymbolUploadDaemon, MachOUploadsGiveOneFilePerArchitecture)
{
	upload_server s;
	auto tool = [](const std::string &name) {
		std::string path = shell_output(
		    "command -v " + name + " || command -v " + name + "-14");
		return path.substr(0, path.find('\n'));
	};
	const std::string clang = tool("clang"), ld64 = tool("ld64.lld"),
	                  lipo = tool("llvm-lipo"), dsymutil = tool("dsymutil"),
	                  dwarfdump = tool("llvm-dwarfdump");
	if (clang.empty() || ld64.empty() || lipo.empty() || dsymutil.empty() ||
	    dwarfdump.empty())
		RVL_MISSING_TOOL("clang, ld64.lld, llvm-lipo, dsymutil or "
		                 "llvm-dwarfdump");
	const std::string d = s.dir.path + "/mac";
	s.dir.file("mac/b.c",
	    "int bfunc(int x) { return x * 2; }\n"
	    "int main(void) { return bfunc(3); }\n");
	for (const char *arch : {"x86_64", "arm64"})
		shell_output("cd '" + d + "' && " + clang + " -target " + arch +
		    "-apple-macosx11.0 -g -c b.c -o " + arch + ".o && " + ld64 +
		    " -arch " + arch +
		    " -platform_version macos 11.0 11.0 -e _main -o " + arch +
		    " " + arch + ".o && " + dsymutil + " " + arch + " -o " +
		    arch + ".dSYM 2>&1");
	shell_output("cd '" + d + "' && " + lipo +
	    " -create x86_64 arm64 -output Fat && " + lipo +
	    " -create x86_64.dSYM/Contents/Resources/DWARF/x86_64 "
	    "arm64.dSYM/Contents/Resources/DWARF/arm64 -output FatDwarf 2>&1");
	// llvm-dwarfdump's UUIDs in member order, dashes removed, plus "0".
	auto uuids = [&](const std::string &file) {
		std::string out = shell_output(
		    dwarfdump + " --uuid '" + d + "/" + file + "'");
		std::vector<std::string> ids;
		for (size_t at = out.find("UUID: "); at != std::string::npos;
		     at = out.find("UUID: ", at + 1)) {
			std::string id = out.substr(at + 6, 36);
			id.erase(
			    std::remove(id.begin(), id.end(), '-'), id.end());
			ids.push_back(id + "0");
		}
		return ids;
	};
	const std::vector<std::string> thin = uuids("x86_64"),
	                               fat = uuids("Fat");
	ASSERT_EQ(thin.size(), 1u);
	ASSERT_EQ(fat.size(), 2u);
	ASSERT_EQ(uuids("FatDwarf"), fat) << "dsymutil keeps the UUIDs";
	ravlend_result r = s.run([&] {
		http_response resp;
		EXPECT_EQ(s.upload_row("format=symbols&tag=mac",
		              archive_of("zip",
		                  {{"bin/Thin", file_content(d + "/x86_64")},
		                      {"bin/Fat", file_content(d + "/Fat")},
		                      {"bin/Info.plist", "<plist/>"}}),
		              &resp),
		    "mac|0|3|0|0|\n");
		EXPECT_EQ(resp.status, 200) << resp.body;
		// Last member first; the thin file is the fat one's first
		// architecture.
		EXPECT_EQ(thin[0], fat[0]);
		EXPECT_EQ(s.symbols(),
		    "mac|Fat|" + fat[1] + "|Fat.symb\nmac|Fat|" + fat[0] +
		        "|Fat.symb\nmac|Thin|" + thin[0] + "|Thin.symb\n");
		for (const std::string &path :
		    {"Thin/" + thin[0] + "/Thin.symb",
		        "Fat/" + fat[0] + "/Fat.symb",
		        "Fat/" + fat[1] + "/Fat.symb"}) {
			std::string symb =
			    file_content(s.project + "/minidump/mac/" + path);
			EXPECT_EQ(symb.substr(0, 4), "SYMB") << path;
			EXPECT_NE(symb.find("bfunc"), std::string::npos)
			    << path;
		}

		// The fat binary's dSYM bundle: the same two identifiers again.
		EXPECT_EQ(s.upload_row("format=symbols&tag=mac",
		              archive_of("tar.gz",
		                  {{"Fat.dSYM/Contents/Info.plist", "<plist/>"},
		                      {"Fat.dSYM/Contents/Resources/DWARF/Fat",
		                          file_content(d + "/FatDwarf")}}),
		              &resp),
		    "mac|0|0|2|0|\n");
		EXPECT_EQ(resp.status, 200) << resp.body;
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// Every path of the symbol store under a project's directory, relative to
// it, one a line in sorted order: the database, the three directories of
// symbol files, the archives' directory and the missing-symbol journals.
// The rest of the directory is the project's column database. A
// temporary file is left out: the archive's metadata is written to one and
// renamed over the old, so it is there only while a write is under way.
std::string
symbol_store_of(const std::string &dir)
{
	return shell_output("cd '" + dir +
	    "' 2>/dev/null && find . -mindepth 1 ! -name '*.tmp' | grep -E "
	    "'^\\./(symbols\\.db|minidump|proguard|sourcemap|symbols|"
	    "(private_)?missing_symbol_journal)([-/]|$)' | sort");
}

// The reply of one api/mox request on the administration listener.
std::string
mox(uint16_t port, const std::string &actions)
{
	http_client client(port, "", 180000);
	return client
	    .request("POST", "/api/mox", "{\"actions\":[" + actions + "]}")
	    .body;
}

// Polls until done() holds, for a minute at most.
bool
eventually(const std::function<bool()> &done)
{
	for (int i = 0; i < 600; i++) {
		if (done())
			return true;
		usleep(100000);
	}
	return done();
}

// A project made through api/mox gets its symbol store on the disk.
// Deleting the project keeps the store, uploaded symbols and archives
// included, as it keeps the crashes, set aside under "_deleted" at the
// disk's root: a project made again under the same name starts with an
// empty store, and its crashes are not symbolicated by the symbols
// uploaded before.
TEST(SymbolUploadDaemon, ProjectDeletionSetsItsSymbolStoreAside)
{
	upload_server s;
	const std::string store = s.dir.path + "/disk/acme/fresh";
	const std::string create =
	    "{\"action\":\"create\",\"type\":\"configuration/project\","
	    "\"object\":{\"universe\":1,\"name\":\"fresh\",\"owner\":1}}";
	const std::string remove =
	    "{\"action\":\"delete\",\"type\":\"configuration/project\","
	    "\"key\":{\"universe\":1,\"name\":\"fresh\"},\"cascade\":\"true\"}";
	auto project_id = [&] {
		std::string id = shell_output("sqlite3 '" + s.db +
		    "' \"SELECT pid FROM project WHERE name = 'fresh'\"");
		if (!id.empty())
			id.pop_back();
		return id;
	};
	auto token_for = [&](const std::string &project) {
		std::string reply = mox(s.admin_port,
		    "{\"action\":\"create\",\"type\":"
		    "\"configuration/"
		    "api_token\",\"object\":{\"id\":\"00\",\"project\":" +
		        project +
		        ",\"owner\":1,\"capabilities\":\"symbol:post "
		        "error:post query:post sync:post\"}}");
		std::smatch m;
		return std::regex_search(reply, m,
		           std::regex("\"id\" ?: ?\"([0-9a-f]{64})\""))
		    ? m[1].str()
		    : reply;
	};
	auto count = [&](const std::string &table) {
		return shell_output("sqlite3 -cmd '.timeout 10000' '" + store +
		    "/symbols.db' 'SELECT count(*) FROM " + table + "'");
	};
	// A crash in libfoo.so's crash_here, which its symbols name.
	const std::string report =
	    "{\"uuid\":\"123e4567-e89b-12d3-a456-426614174002\","
	    "\"timestamp\":1700000000,\"lang\":\"c\",\"langVersion\":\"1\","
	    "\"mainThread\":\"1\",\"symbolication\":\"minidump\","
	    "\"modules\":[{\"start\":\"400000\",\"size\":65536,"
	    "\"debug_file\":\"libfoo.so\",\"debug_identifier\":\"" +
	    kId +
	    "\"}],\"threads\":{\"1\":{\"fault\":true,\"stack\":["
	    "{\"address\":\"401004\"}]}}}";
	const std::string symb =
	    store + "/minidump/anon/libfoo.so/" + kId + "/libfoo.so.symb";
	ravlend_result r = s.run([&] {
		std::string reply = mox(s.admin_port, create);
		ASSERT_EQ(reply.find("\"code\":1"), std::string::npos) << reply;
		ASSERT_TRUE(eventually([&] {
			return access((store + "/symbols.db").c_str(), F_OK) ==
			    0;
		})) << reply;
		const std::string fresh_tree = symbol_store_of(store);
		for (const char *part : {"./symbols.db\n", "./minidump\n",
		         "./proguard\n", "./sourcemap\n"})
			EXPECT_NE(fresh_tree.find(part), std::string::npos)
			    << part << fresh_tree;

		std::string token = token_for(project_id());
		ASSERT_EQ(token.size(), 64u) << token;
		// The crash's fingerprint: its frame named after the module and
		// offset without symbols, after the function with them.
		auto crash = [&] {
			return submission_test::submit_sync(
			    s.port, token, "format=json", report)
			    .fingerprint;
		};
		const std::string unsymbolicated = crash();
		ASSERT_EQ(unsymbolicated.size(), 64u);
		http_client client(s.port, "", 60000);
		http_response resp = client.request("POST",
		    "/api/post?sync=1&format=symbols&token=" + token,
		    sym_file("libfoo.so"));
		EXPECT_EQ(resp.status, 200) << resp.body;
		EXPECT_TRUE(eventually([&] {
			return access(symb.c_str(), F_OK) == 0;
		})) << symbol_store_of(store);
		EXPECT_TRUE(eventually([&] {
			return count("symbol") == "1\n";
		})) << count("symbol");
		const std::string symbolicated = crash();
		ASSERT_EQ(symbolicated.size(), 64u);
		ASSERT_NE(symbolicated, unsymbolicated);
		const std::string kept_tree = symbol_store_of(store);

		reply = mox(s.admin_port, remove);
		ASSERT_EQ(reply.find("\"code\":1"), std::string::npos) << reply;
		ASSERT_TRUE(eventually([&] { return project_id().empty(); }));
		// Nothing of the store went: the symbol file, its record, the
		// archive and its row are under "_deleted".
		const std::string aside = shell_output("ls -d '" + s.dir.path +
		    "/disk/_deleted/acme/fresh.'*");
		ASSERT_EQ(std::count(aside.begin(), aside.end(), '\n'), 1)
		    << aside;
		const std::string kept = aside.substr(0, aside.size() - 1);
		EXPECT_EQ(symbol_store_of(kept), kept_tree);
		EXPECT_EQ(shell_output("sqlite3 '" + kept +
		              "/symbols.db' 'SELECT count(*) FROM symbol'"),
		    "1\n");
		EXPECT_EQ(shell_output("sqlite3 '" + kept +
		              "/symbols.db' 'SELECT count(*) FROM archive'"),
		    "1\n");
		EXPECT_EQ(access(store.c_str(), F_OK), -1);

		// The same name again: an empty store, no crash of before, and
		// a crash posted again is not symbolicated.
		reply = mox(s.admin_port, create);
		ASSERT_EQ(reply.find("\"code\":1"), std::string::npos) << reply;
		ASSERT_FALSE(project_id().empty()) << reply;
		ASSERT_TRUE(eventually([&] {
			return access((store + "/symbols.db").c_str(), F_OK) ==
			    0;
		})) << reply;
		EXPECT_EQ(symbol_store_of(store), fresh_tree);
		EXPECT_EQ(count("symbol"), "0\n");
		token = token_for(project_id());
		ASSERT_EQ(token.size(), 64u) << token;
		http_client q(s.console_port, "", 60000);
		http_response rows = q.request("POST",
		    "/api/query?universe=acme&project=fresh&token=" + token,
		    "{\"select\":[\"fingerprint\"]}");
		EXPECT_EQ(rows.status, 200) << rows.body;
		for (const std::string &fp : {unsymbolicated, symbolicated})
			EXPECT_EQ(rows.body.find(fp), std::string::npos)
			    << fp << ": " << rows.body;
		EXPECT_EQ(crash(), unsymbolicated);
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// A converter program the server cannot run is the server's fault: start-up
// warns, naming the program and the key that sets it, and an upload it
// would convert is answered 503 saying so, with the key (the path is the
// log's, not the clients').
TEST(SymbolUploadDaemon, ConvertersThatCannotRunAreTheServersFault)
{
	const std::string defaults = "/opt/vexlund/bin/symconvert";
	for (bool configured : {true, false}) {
		if (!configured && access(defaults.c_str(), F_OK) == 0)
			continue; // the host has the default programs
		upload_server s;
		const std::string missing = s.dir.path + "/missing";
		const std::string plain =
		    s.dir.file("not-a-program", "#!/bin/sh\nexit 0\n");
		if (configured)
			s.conf = default_config(s.dir,
			    ", \"symbol_converters\": {\"pdb\": \"" + missing +
			        "/symconvert\", \"proguard\": \"" + plain +
			        "\", \"symdump\": \"" SYMDUMP_PATH
			        "\", \"symdump_mac\": \"" SYMDUMP_PATH
			        "\"}, \"sourcemap\": {\"convert_path\": \"" +
			        missing + "/sourcemap_convert\"}");
		else
			s.conf = default_config(s.dir);
		const struct {
			const char *what;
			std::string query, body, program, why, key;
		} rows[] = {
		    {"text symbols", "format=symbols", sym_file("libfoo.so"),
		        configured ? missing + "/symconvert" : defaults,
		        "not found", "\"symbol_converters\" \"pdb\""},
		    {"a ProGuard mapping",
		        "format=proguard&symbolication_id=" + kMappingId,
		        kMapping,
		        configured ? plain
		                   : "/opt/vexlund/bin/proguard_convert",
		        configured ? "is not an executable file" : "not found",
		        "\"symbol_converters\" \"proguard\""},
		    {"a source map",
		        "format=sourcemap&symbolication_id=" + kMapId,
		        kSourceMap,
		        configured ? missing + "/sourcemap_convert"
		                   : "/opt/vexlund/bin/sourcemap_convert",
		        "not found", "\"sourcemap\" \"convert_path\""},
		};
		ravlend_result r = s.run([&] {
			for (const auto &row : rows) {
				http_response resp =
				    s.upload(row.query, row.body);
				EXPECT_EQ(resp.status, 503)
				    << row.what << ": " << resp.body;
				// The reply and the archive's record, which
				// every reader of the project lists, name the
				// key, not where the server looked.
				EXPECT_NE(
				    resp.body.find("conversion failed: the "
				                   "converter cannot be run (" +
				        row.why +
				        "); set the configuration key " +
				        std::regex_replace(
				            row.key, std::regex("\""), "\\\"") +
				        " to the program"),
				    std::string::npos)
				    << row.what << ": " << resp.body;
				EXPECT_EQ(resp.body.find(row.program),
				    std::string::npos)
				    << row.what << ": " << resp.body;
			}
			std::string records =
			    s.archives_when(sizeof rows / sizeof rows[0]);
			EXPECT_NE(records.find("set the configuration key"),
			    std::string::npos)
			    << records;
			for (const auto &row : rows)
				EXPECT_EQ(records.find(row.program),
				    std::string::npos)
				    << row.what << ": " << records;
		});
		// The operator's log has the path.
		for (const auto &row : rows)
			EXPECT_NE(
			    r.err.find("symbol converter " + row.program + " " +
			        row.why + ": set the configuration key " +
			        row.key + " to the program"),
			    std::string::npos)
			    << row.what << ": " << r.err;
		EXPECT_EQ(r.status, 0) << r.err;
		for (const auto &row : rows)
			EXPECT_NE(
			    r.err.find("symbol converter " + row.program + " " +
			        row.why +
			        ": the uploads it converts fail until the "
			        "configuration key " +
			        row.key + " names the program"),
			    std::string::npos)
			    << row.what << (configured ? "" : " (defaults)")
			    << ": " << r.err;
		// The programs that are there go unmentioned.
		if (configured) {
			EXPECT_EQ(r.err.find("symbol converter " SYMDUMP_PATH),
			    std::string::npos)
			    << r.err;
		}
	}
}

// Whose failure a conversion that converted nothing is: the upload's (422)
// only where the converter ran and refused it, by its exit status or by
// writing nothing; a converter ended by a signal (a fault of its own, its
// time limit, the memory killer) failed, and the upload is answered 503
// as any failure of the server's (before: 422, as if the upload were bad).
TEST(SymbolUploadDaemon, ConvertersEndedBySignalsAreTheServersFault)
{
	upload_server s;
	const std::string killed =
	    s.dir.file("killed", "#!/bin/sh\nkill -KILL $$\n");
	const std::string faulted =
	    s.dir.file("faulted", "#!/bin/sh\nkill -SEGV $$\n");
	const std::string refusing =
	    s.dir.file("refusing", "#!/bin/sh\nexit 3\n");
	const std::string silent = s.dir.file("silent", "#!/bin/sh\nexit 0\n");
	for (const std::string &p : {killed, faulted, refusing, silent})
		ASSERT_EQ(chmod(p.c_str(), 0755), 0) << p;
	struct row {
		const char *what;
		std::string pdb, proguard, sourcemap; // the converters
		std::string query, body;
		int status;
	};
	const row rows[] = {
	    {"text symbols, the converter killed", killed, refusing, refusing,
	        "format=symbols", sym_file("libk.so"), 503},
	    {"a ProGuard mapping, the converter faulting", refusing, faulted,
	        refusing, "format=proguard&symbolication_id=" + kMappingId,
	        kMapping, 503},
	    {"a source map, the converter killed", refusing, refusing, killed,
	        "format=sourcemap&symbolication_id=" + kMapId, kSourceMap, 503},
	    {"text symbols, the converter refusing them", refusing, killed,
	        killed, "format=symbols", sym_file("libr.so"), 422},
	    {"a ProGuard mapping, the converter refusing it", killed, refusing,
	        killed, "format=proguard&symbolication_id=" + kMappingId,
	        kMapping, 422},
	    {"text symbols, the converter writing nothing", silent, killed,
	        killed, "format=symbols", sym_file("libs.so"), 422},
	};
	for (const row &w : rows) {
		SCOPED_TRACE(w.what);
		s.conf = default_config(s.dir,
		    ", \"symbol_converters\": {\"pdb\": \"" + w.pdb +
		        "\", \"proguard\": \"" + w.proguard +
		        "\", \"symdump\": \"" SYMDUMP_PATH
		        "\", \"symdump_mac\": \"" SYMDUMP_PATH
		        "\"}, \"sourcemap\": {\"convert_path\": \"" +
		        w.sourcemap + "\"}");
		ravlend_result r = s.run([&] {
			http_response resp = s.upload(w.query, w.body);
			EXPECT_EQ(resp.status, w.status) << resp.body;
		});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(s.symbols(), "") << "nothing converted";
	}
}

} // namespace
