// The server's JSON reader and report skimmer against the JSON library's
// tokener, in one run (bench/json/run.sh builds it twice, on this tree and
// on an earlier one, and runs both pinned):
// - documents built whole by the reader and by the tokener (one tokener,
//   reset between documents, as a server would keep one), on JSON reports
//   of the ingest benchmark's shape (bench/ingest/post.lua) of 4 KiB,
//   32 KiB and 100 KB;
// - the skim alone: the report checked without building anything;
// - the allocations of a 4 KiB report's JSON work (the skim of the
//   report, then the three documents the adapter reads: the view of the
//   indexed members, the main thread's name and the report's attributes),
//   counted by this program's own malloc, calloc and realloc.
// Every way of reading must agree on every document (checked first).
//
// Built standalone: the reader and the skimmer are its only server
// sources, with the server's buffer from server/tests/base/cbuf_alone.cc.
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <json-c/json.h>

#include <algorithm>
#include <string>
#include <vector>

#include "adapters/json/json_skim.h"
#include "base/cbuf.h"
#include "base/json_reader.h"

// The server's buffer, as base/cbuf.cc makes and grows it (one calloc, then
// a realloc doubling the block).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Allocation calls, counted while `counting`.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
static bool counting;
static long allocations;

extern "C" void *
malloc(size_t n)
{
	allocations += counting;
	return __libc_malloc(n);
}

extern "C" void *
calloc(size_t n, size_t size)
{
	allocations += counting;
	return __libc_calloc(n, size);
}

extern "C" void *
realloc(void *p, size_t n)
{
	allocations += counting;
	return __libc_realloc(p, n);
}
#define COUNTS_ALLOCATIONS 1
#endif

namespace {

// A report of about `size` bytes, as bench/ingest/post.lua writes them.
std::string
report(size_t size)
{
	int threads = size >= 8192 ? 8 : (size >= 2048 ? 4 : 1);
	std::vector<std::vector<std::string>> stacks(threads);
	size_t total = 330;
	int t = 0, i = 1;
	while (total < size) {
		char f[256];
		snprintf(f, sizeof f,
		    "{\"funcName\":\"app::module_%d::function_%d_%d\","
		    "\"library\":\"libapp.so\",\"sourceCode\":\"src/"
		    "module_%d.cc\","
		    "\"line\":%d}",
		    i % 7, t + 1, i, i % 7, i * 13);
		stacks[t].push_back(f);
		total += strlen(f) + 1;
		t = (t + 1) % threads;
		if (t == 0)
			i++;
	}
	auto join = [](const std::vector<std::string> &v) {
		std::string s;
		for (const std::string &f : v)
			s += (s.empty() ? "" : ",") + f;
		return s;
	};
	std::string r =
	    "{\"uuid\":\"00000001-0000-4000-8000-000000000001\",\"timestamp\":"
	    "1700000001,\"lang\":\"c\",\"langVersion\":\"11\",\"agent\":"
	    "\"bench\",\"agentVersion\":\"1\",\"mainThread\":\"1\",\"threads\":"
	    "{\"1\":{\"name\":\"main\",\"stack\":[{\"funcName\":\"crash_site_"
	    "1\"}";
	std::string main = join(stacks[0]);
	r += (main.empty() ? "" : "," + main) + "]}";
	for (int k = 1; k < threads; k++) {
		std::string s = join(stacks[k]);
		r += ",\"" + std::to_string(k + 1) + "\":{\"name\":\"worker-" +
		    std::to_string(k + 1) + "\",\"stack\":[" +
		    (s.empty() ? "{\"funcName\":\"idle\"}" : s) + "]}";
	}
	r += "},\"classifiers\":[\"segv\"],\"attributes\":{\"hostname\":"
	     "\"bench-host\"}}";
	return r;
}

double
now()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

json_tokener *tok;

json_object *
by_tokener(const std::string &doc)
{
	json_tokener_reset(tok);
	return json_tokener_parse_ex(tok, doc.data(), (int)doc.size());
}

json_object *
by_reader(const std::string &doc)
{
	rvl_json_reader reader;
	return reader.read(doc.data(), doc.size());
}

bool
skim(const std::string &doc)
{
	json_skimmer sk(doc.data(), doc.size());
	json_span out;
	return sk.document(
	    [&](json_span, int level) { return sk.value(level + 1, nullptr); },
	    &out);
}

#ifdef COUNTS_ALLOCATIONS
// The documents the adapter reads of a report besides its skim.
std::vector<std::string>
report_reads(const std::string &r)
{
	auto member = [&](const char *name) {
		std::string key = std::string("\"") + name + "\":";
		size_t at = r.find(key);
		if (at == std::string::npos)
			return std::string();
		at += key.size();
		// The value runs to its end; a byte of the object follows it.
		json_skimmer sk(r.data() + at, r.size() - at);
		json_span v;
		if (!sk.value(1, &v))
			return std::string();
		return std::string(v.begin, v.end);
	};
	std::string view = "{";
	for (const char *name : {"uuid", "timestamp", "lang", "langVersion",
	         "mainThread", "classifiers", "attributes"}) {
		if (view.size() > 1)
			view += ",";
		view += std::string("\"") + name + "\":" + member(name);
	}
	view += "}";
	return {view, member("mainThread") + ",", member("attributes") + ","};
}
#endif

// Median seconds of one pass of f over `reps` repetitions, of `rounds`.
template <class F>
double
timed(F &&f, int reps, int rounds)
{
	std::vector<double> t;
	for (int r = 0; r < rounds; r++) {
		double start = now();
		for (int i = 0; i < reps; i++)
			f();
		t.push_back((now() - start) / reps);
	}
	std::sort(t.begin(), t.end());
	return t[t.size() / 2];
}

} // namespace

int
main(int argc, char **argv)
{
	if (argc == 5 && strcmp(argv[1], "once") == 0) {
		// `once WAY SIZE N`: WAY (tokener, reader or skim) N times
		// over the report of SIZE bytes, and nothing else but making
		// it: run under callgrind with two N, the difference gives a
		// document's instructions, whatever the machine's load.
		tok = json_tokener_new();
		std::string doc = report((size_t)atol(argv[3]));
		long n = atol(argv[4]);
		for (long i = 0; i < n; i++) {
			if (strcmp(argv[2], "tokener") == 0)
				json_object_put(by_tokener(doc));
			else if (strcmp(argv[2], "reader") == 0)
				json_object_put(by_reader(doc));
			else
				(void)skim(doc);
		}
		json_tokener_free(tok);
		return 0;
	}
	bool smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
	const char *label = argc > 2 ? argv[2] : "this tree";
	tok = json_tokener_new();
	const size_t sizes[] = {4096, 32768, 100000};
	printf("%s\n", label);
	printf("| report | tokener MB/s | reader MB/s | reader / tokener | "
	       "skim MB/s |\n|---|---|---|---|---|\n");
	for (size_t size : sizes) {
		std::string doc = report(size);
		// Every way agrees first.
		json_object *a = by_tokener(doc), *b = by_reader(doc);
		if (a == nullptr || b == nullptr || !json_object_equal(a, b) ||
		    !skim(doc)) {
			fprintf(stderr, "the ways of reading disagree at %zu\n",
			    size);
			return 1;
		}
		json_object_put(a);
		json_object_put(b);
		int reps =
		    smoke ? 3 : (int)(200 * 1000 * 1000 / doc.size() / 20);
		int rounds = smoke ? 1 : 7;
		double t_tok = timed(
		    [&] { json_object_put(by_tokener(doc)); }, reps, rounds);
		double t_rd = timed(
		    [&] { json_object_put(by_reader(doc)); }, reps, rounds);
		double t_sk = timed([&] { (void)skim(doc); }, reps * 4, rounds);
		double mb = (double)doc.size() / 1e6;
		printf("| %zu B | %.0f | %.0f | %.2fx | %.0f |\n", doc.size(),
		    mb / t_tok, mb / t_rd, t_tok / t_rd, mb / t_sk);
	}
#ifdef COUNTS_ALLOCATIONS
	std::string r = report(4096);
	std::vector<std::string> reads = report_reads(r);
	auto one_report = [&] {
		(void)skim(r);
		for (const std::string &d : reads)
			json_object_put(by_reader(d));
	};
	one_report(); // warm
	counting = true;
	allocations = 0;
	one_report();
	long all = allocations;
	allocations = 0;
	(void)skim(r);
	long skimmed = allocations;
	allocations = 0;
	for (const std::string &d : reads) {
		json_object *o = by_reader(d);
		counting = false;
		json_object_put(o);
		counting = true;
	}
	long readers = allocations;
	counting = false;
	// What the library's builders alone make of the same documents.
	long built = 0;
	for (const std::string &d : reads) {
		json_object *o = by_tokener(d);
		json_object *copy = nullptr;
		counting = true;
		allocations = 0;
		json_object_deep_copy(o, &copy, nullptr);
		counting = false;
		built += allocations;
		json_object_put(copy);
		json_object_put(o);
	}
	printf("\nallocations of a %zu-byte report's JSON work: %ld (the skim "
	       "%ld; three documents read %ld, of which a deep copy of them "
	       "makes %ld)\n",
	    r.size(), all, skimmed, readers, built);
#endif
	json_tokener_free(tok);
	return 0;
}
