// Documents the server builds with the JSON library, each allocation of
// the library failing in turn: every builder either fails as the server's
// (out of memory) or gives the document it gives with memory to spare,
// never a crash and never a success short of a member.

#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include <json-c/json.h>

#include "../alloc_shim.h"
#include "base/cbuf.h"
#include "base/json_access.h"
#include "base/json_reader.h"
#include "http/service.h"
#include "integrations/watcher.h"
#include "rest/rest.h"
#include "tenancy/issue.h"
#include "tenancy/symsrv.h"

using namespace rvl_test;

namespace {

struct Built {
	bool ok = false;
	bool no_memory = false; // the failure is marked as memory's
	std::string document;
};

Built
from_error(bool ok, const std::string &out, const rvl_error_t &e)
{
	Built b;
	b.ok = ok;
	b.no_memory =
	    !ok && rvl_error_code(&e) == ENOMEM && !rvl_error_is_client(&e);
	b.document = ok ? out : "";
	return b;
}

// A document read (NULL where the reading failed, no_memory saying why)
// written out again; the document is released.
Built
written(json_object *doc, bool no_memory)
{
	Built b;
	const char *t = doc != nullptr
	    ? rvl_json_text(doc, JSON_C_TO_STRING_PLAIN, nullptr)
	    : nullptr;
	b.ok = t != nullptr;
	b.no_memory = no_memory || (doc != nullptr && !b.ok);
	if (b.ok)
		b.document = t;
	json_object_put(doc);
	return b;
}

std::string
text_of(json_object *o)
{
	const char *t =
	    json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
	return t != nullptr ? t : "(none)";
}

rvl_issue_ticket
ticket(const char *watcher, const char *metadata,
    std::vector<rvl_issue_user> users)
{
	rvl_issue_ticket t = {};
	t.has_watcher = t.has_id = t.has_url = true;
	t.watcher = watcher;
	t.id = "PRJ-7";
	t.url = "https://tracker.example/PRJ-7";
	t.metadata = metadata;
	t.state = (rvl_issue_ticket_state_t)0;
	t.users = std::move(users);
	return t;
}

struct Row {
	const char *name;
	std::function<Built()> build;
};

const Row rows[] = {
    {"a stored document read back",
        [] {
	        const std::string text =
	            R"({"a":1,"b":[1,2,{"c":"three"}],"d":{"e":null,"f":"g"}})";
	        bool no_memory = false;
	        json_object *doc =
	            rvl_json_parse_text(text.data(), text.size(), &no_memory);
	        return written(doc, no_memory);
        }},
    {"a request's body",
        [] {
	        const std::string body =
	            R"({"action":"extract","form":{"ids":[1,2,3],"to":"x"}} )";
	        bool no_memory = false;
	        json_object *doc =
	            rvl_rest_json_parse(body.data(), body.size(), &no_memory);
	        return written(doc, no_memory);
        }},
    {"a /mox request",
        [] {
	        const std::string body =
	            R"({"actions":[{"action":"modify","type":"users",)"
	            R"("key":{"uid":3},"values":{"email":"a@b.c","role":"admin"}}]})";
	        char why[128] = "";
	        json_object *doc = rvl_json_parse_len_why(
	            body.data(), body.size(), why, sizeof why);
	        const char *t = doc != nullptr
	            ? rvl_json_text(doc, JSON_C_TO_STRING_PLAIN, nullptr)
	            : nullptr;
	        Built b;
	        b.ok = t != nullptr;
	        b.no_memory = doc != nullptr ||
	            std::string(why).find("out of memory") != std::string::npos;
	        if (b.ok)
		        b.document = t;
	        json_object_put(doc);
	        return b;
        }},
    {"the symbol server's settings",
        [] {
	        std::string out;
	        rvl_error_t e = {};
	        bool ok = rvl_symsrv_settings_text(&out, "https://sym.example",
	            "/var/sym", R"("settings":{"a":[1,2]},"timeout":5)", &e);
	        return from_error(ok, out, e);
        }},
    {"a ticket synchronisation's payload",
        [] {
	        std::string out;
	        Built b;
	        b.ok = rvl_watcher_ticket_sync_payload(&out,
	            R"({"project":"P","labels":["a","b"]})", "proj", "uni",
	            "jira", "0123abcd");
	        b.no_memory = !b.ok;
	        b.document = b.ok ? out : "";
	        return b;
        }},
    {"an issue's tickets",
        [] {
	        rvl_issue_t issue{};
	        char fp[] = "00ff";
	        issue.fingerprint = fp;
	        issue.tickets.push_back(ticket("jira", R"({"k":[1,2],"m":"n"})",
	            {{7, "ann", "ann@example.com"},
	                {0, "", "bo@example.com"}}));
	        issue.tickets.push_back(ticket("gh", "", {}));
	        rvl_cbuf_t *cb = rvl_cbuf_create(64);
	        Built b;
	        b.ok = cb != nullptr &&
	            rvl_issue_render(&cb, &issue, RVL_ISSUE_RENDER_FORMAT_JSON);
	        b.no_memory = !b.ok;
	        size_t n = 0;
	        const char *m =
	            cb != nullptr ? rvl_cbuf_memory(cb, &n) : nullptr;
	        if (b.ok && m != nullptr)
		        b.document.assign(m, n);
	        rvl_cbuf_destroy(cb);
	        return b;
        }},
};

TEST(JsonMemory, BuildersFailWholeOrNotAtAll)
{
	AllocShim shim;
	RVL_ALLOC_SHIM_OR_RERUN(shim);
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		Built whole = row.build();
		ASSERT_TRUE(whole.ok);
		ASSERT_FALSE(whole.document.empty());
		long failures = 0;
		for (long k = 1; k < 10000; k++) {
			shim.arm(k, "libjson-c");
			Built b = row.build();
			bool reached = shim.passed() != 0;
			shim.arm(0, nullptr);
			if (!reached) {
				EXPECT_TRUE(b.ok);
				EXPECT_EQ(b.document, whole.document);
				break;
			}
			failures++;
			if (b.ok)
				EXPECT_EQ(b.document, whole.document)
				    << "allocation " << k << " failed";
			else
				EXPECT_TRUE(b.no_memory)
				    << "allocation " << k << " failed";
		}
		EXPECT_GT(failures, 3);
	}
}

// The own-endpoint registry: an announcement memory runs out for fails,
// and the registry is then never read short of it.
TEST(JsonMemory, EndpointRegistryIsNeverReadShort)
{
	AllocShim shim;
	RVL_ALLOC_SHIM_OR_RERUN(shim);
	// The registry is made at the first use, with memory to spare.
	json_object_put(rvl_service_endpoints_to_json());
	std::vector<int64_t> announced;
	bool failed = false;
	long reached = 0;
	for (long k = 1; k < 60; k++) {
		int64_t id = 1000 + k;
		std::string name = k % 2 == 0 ? "post" : "api";
		shim.arm(k % 7 + 1, "libjson-c");
		bool set =
		    rvl_service_endpoint_set(name.c_str(), id, 8080, "http");
		reached += shim.passed() != 0;
		shim.arm(0, nullptr);
		if (set)
			announced.push_back(id);
		else
			failed = true;
		json_object *doc = rvl_service_endpoints_to_json();
		if (failed) {
			// Short of an announcement: none to read.
			EXPECT_EQ(doc, nullptr) << text_of(doc);
			json_object_put(doc);
			continue;
		}
		ASSERT_NE(doc, nullptr);
		std::string text = text_of(doc);
		for (int64_t a : announced)
			EXPECT_NE(text.find("\"id\":" + std::to_string(a)),
			    std::string::npos)
			    << a << " in " << text;
		json_object_put(doc);
	}
	EXPECT_GT(reached, 3);
	EXPECT_TRUE(failed);
}

// The server's JSON reader with each allocation failing in turn (its own
// and the library's builders'): the whole document, or none and memory's
// failure said, never a document short of a member or a piece of a text.
TEST(JsonMemory, ReaderGivesTheWholeDocumentOrNone)
{
	AllocShim shim;
	RVL_ALLOC_SHIM_OR_RERUN(shim);
	std::string keys = "{";
	for (int i = 0; i < 40; i++)
		keys += (i > 0 ? ",\"key" : "\"key") + std::to_string(i) +
		    "\":" + std::to_string(i * 1000003);
	keys += "}";
	const std::string docs[] = {
	    keys,
	    R"([[1,[2,[3,[4,"five"]]]],{"a":[[],[[]],{"b":[1.5,-2e3]}]}])",
	    "{\"long\":\"" + std::string(3000, 'x') + "\\u00e9\\n" +
	        std::string(5000, 'y') + "\",\"k\\u0041\":'" +
	        std::string(700, 'z') + "'}",
	    R"({"n":[0,-1,9223372036854775807,18446744073709551615,)"
	    R"(99999999999999999999,3.25,-0.5e3,1E+2,NaN,-Infinity,true,null]})",
	};
	for (const std::string &doc : docs) {
		SCOPED_TRACE(doc.substr(0, 60));
		std::string whole;
		{
			rvl_json_reader reader;
			json_object *o = reader.read(doc.data(), doc.size());
			ASSERT_NE(o, nullptr);
			whole = text_of(o);
			json_object_put(o);
		}
		long failures = 0;
		for (long k = 1; k < 100000; k++) {
			rvl_json_reader reader;
			shim.arm(k, nullptr);
			json_object *o = reader.read(doc.data(), doc.size());
			bool no_memory = reader.no_memory();
			enum json_tokener_error e = reader.error();
			bool reached = shim.passed() != 0;
			shim.arm(0, nullptr);
			if (o != nullptr) {
				EXPECT_FALSE(no_memory);
				EXPECT_EQ(text_of(o), whole)
				    << "allocation " << k << " failed";
				json_object_put(o);
			} else {
				EXPECT_TRUE(no_memory)
				    << "allocation " << k << " failed: "
				    << json_tokener_error_desc(e);
			}
			if (!reached) {
				EXPECT_NE(o, nullptr);
				break;
			}
			failures++;
		}
		EXPECT_GT(failures, 5);
	}
}

#if defined(ALLOC_SHIM_PATH) && defined(RVL_SOURCE_DIR)
// Without sanitizers every allocation can fail, the JSON library's copies
// of keys too: a program built here reads a document with keys while each
// allocation fails in turn (json_reader_fault_program.cc). The reader never
// crashes and never reads short; the library's tokener, in the same
// program, does both (a key it could not copy is taken for a text).
TEST(JsonMemory, ReaderNeverCrashesWithoutSanitizers)
{
	char dir[] = "/tmp/rvl-json-fault-XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	const std::string src = RVL_SOURCE_DIR;
	const std::string program = std::string(dir) + "/fault";
	const std::string build = "g++ -std=c++20 -O1 -I'" + src +
	    "/server/src' -o '" + program + "' '" + src +
	    "/server/tests/base/json_reader_fault_program.cc' '" + src +
	    "/server/tests/base/cbuf_alone.cc' '" + src +
	    "/server/src/base/json_reader.cc' -ljson-c -ldl";
	ASSERT_EQ(system(build.c_str()), 0) << build;
	auto run = [&](const char *mode) {
		// The program's environment without the sanitizer's preload.
		std::string command = "env -u LD_PRELOAD LD_PRELOAD='" +
		    std::string(ALLOC_SHIM_PATH) + "' '" + program + "' " +
		    mode;
		FILE *p = popen(command.c_str(), "r");
		std::string out;
		char line[256];
		while (p != nullptr && fgets(line, sizeof line, p) != nullptr)
			out += line;
		int status = p != nullptr ? pclose(p) : -1;
		EXPECT_EQ(status, 0) << command;
		long counts[4] = {-1, -1, -1, -1};
		EXPECT_EQ(sscanf(out.c_str(),
		              "crashes %ld short %ld none %ld whole %ld",
		              &counts[0], &counts[1], &counts[2], &counts[3]),
		    4)
		    << out;
		return std::vector<long>(counts, counts + 4);
	};
	std::vector<long> reader = run("reader");
	EXPECT_EQ(reader[0], 0) << "crashes";
	EXPECT_EQ(reader[1], 0) << "documents read short";
	EXPECT_GT(reader[2], 50) << "reads that failed";
	// The library's own tokener in the same program, for comparison
	// (json-c 0.16 crashes on a key it could not copy and reads some
	// documents short): a figure, not a check of another library.
	std::vector<long> tokener = run("tokener");
	printf("FIGURES failing each allocation in turn: reader %ld crashes, "
	       "%ld short; json-c's tokener %ld crashes, %ld short\n",
	    reader[0], reader[1], tokener[0], tokener[1]);
	system(("rm -rf '" + std::string(dir) + "'").c_str());
}
#endif

} // namespace
