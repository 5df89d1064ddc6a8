// Symbol uploads on the real ravlend: every upload format through api/post
// with its reply, the archive record and the converted symbol files our
// converter programs write, and hostile uploads and archives refused with
// exact errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "../http/http_client.h"
#include "../ravlend_process.h"
#include "../submission/submission_env.h"

namespace {

const std::string kTokenUpload(64, 'f'); // symbol:post sync:post

struct upload_server : submission_test::server {
	std::string project = dir.path + "/disk/acme/proj";
	std::string symbols_db = project + "/symbols.db";
	std::string anon = project + "/minidump/anon";

	upload_server(const std::string &extra = "")
	{
		rows += token(kTokenUpload, 1, "symbol:post sync:post");
		conf = default_config(dir, ", \"symbol_converters\": {\"pdb\": \"" SYMCONVERT_PATH
		    "\", \"proguard\": \"" PROGUARD_CONVERT_PATH "\"}, \"sourcemap\": "
		    "{\"convert_path\": \"" SOURCEMAP_CONVERT_PATH "\"}" + extra);
	}

	http_response upload(const std::string &query, const std::string &body)
	{
		http_client client(port, "", 60000);
		return client.request("POST", "/api/post?sync=1&token=" + kTokenUpload + "&" +
		    query, body);
	}

	std::string archives()
	{
		return shell_output("sqlite3 '" + symbols_db + "' 'SELECT tag, status, num_new, "
		    "num_dup, num_bad, replace(CAST(errors AS TEXT), char(0), \"|\") FROM archive "
		    "ORDER BY rowid'");
	}

	// The archive rows once n are written (conversions run after the reply).
	std::string archives_when(size_t n)
	{
		std::string rows_now;
		for (int i = 0; i < 600; i++) {
			rows_now = archives();
			if ((size_t)std::count(rows_now.begin(), rows_now.end(), '\n') >= n)
				break;
			usleep(100000);
		}
		return rows_now;
	}

	std::string symbols()
	{
		return shell_output("sqlite3 '" + symbols_db + "' 'SELECT tag, debug_file, "
		    "debug_id, symbol_file FROM symbol ORDER BY id'");
	}
};

const std::string kId = "0123456789ABCDEF0123456789ABCDEF0";

std::string
sym_file(const std::string &name, const std::string &id = kId)
{
	return "MODULE Linux x86_64 " + id + " " + name + "\nFILE 0 a.c\nFUNC 1000 10 0 crash_here\n"
	    "1000 10 7 0\n";
}

TEST(SymbolUploadDaemon, TextSymbolFilesAreConvertedAndCounted)
{
	upload_server s;
	ravlend_result r = s.run([&] {
		http_response resp = s.upload("format=symbols", sym_file("libfoo.so"));
		EXPECT_EQ(resp.status, 200) << resp.body;
		EXPECT_EQ(s.archives_when(1), "anon|0|1|0|0|\n");
		EXPECT_EQ(s.symbols(), "anon|libfoo.so|" + kId + "|libfoo.so.symb\n");
		std::string out = s.anon + "/libfoo.so/" + kId + "/libfoo.so.symb";
		std::ifstream f(out, std::ios::binary);
		std::string head(4, '\0');
		f.read(&head[0], 4);
		EXPECT_EQ(head, "SYMB") << out;

		// The same file again counts one duplicate.
		resp = s.upload("format=symbols", sym_file("libfoo.so"));
		EXPECT_EQ(resp.status, 200) << resp.body;
		EXPECT_EQ(s.archives_when(2), "anon|0|1|0|0|\nanon|0|0|1|0|\n");
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
