// The engine's small parts: memory builder, key/value lists and query
// strings, the multipart parser at every split, the error envelope.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <errno.h>

#include "base/error.h"
#include "http/kv_list.h"
#include "http/mem_builder.h"
#include "http/session.h"
#include "multipart/multipart.h"

TEST(MemBuilder, LimitCountsTheTerminator)
{
	rvl_mem_builder_t b;
	const char *data;
	size_t len;

	rvl_mem_builder_init(&b, 8);
	EXPECT_FALSE(rvl_mem_builder_append(&b, "abcdefgh", 8)); // 9 with NUL
	EXPECT_TRUE(rvl_mem_builder_append(&b, "abcd", 4));
	EXPECT_TRUE(rvl_mem_builder_append(&b, "efg", 3));
	EXPECT_FALSE(rvl_mem_builder_append(&b, "h", 1));
	_rvl_mem_builder_data_get(&b, &data, &len);
	EXPECT_STREQ(data, "abcdefg");
	EXPECT_EQ(len, 7u);
	rvl_mem_builder_reset(&b);
	_rvl_mem_builder_data_get(&b, &data, &len);
	EXPECT_EQ(data, nullptr);
	EXPECT_TRUE(rvl_mem_builder_append(&b, "", 0)); // empty, not null
	_rvl_mem_builder_data_get(&b, &data, &len);
	EXPECT_STREQ(data, "");
	rvl_mem_builder_deinit(&b);

	rvl_mem_builder_init(&b, 0); // no limit
	std::string big(1 << 20, 'x');
	EXPECT_TRUE(rvl_mem_builder_append(&b, big.data(), big.size()));
	rvl_mem_builder_deinit(&b);
}

// Whether a piece stays within the bound is told apart from whether it
// went in: a caller refuses a piece past the bound as the client's and a
// failed append within it as the server's (no memory). With memory to
// spare, append succeeds exactly where fits says so.
TEST(MemBuilder, FitsTellsThePiecesPastTheBound)
{
	const struct {
		size_t limit;
		std::string held; // appended first
		size_t length;
		bool fits;
	} cases[] = {
	    {8, "", 7, true},     // 8 with the terminator
	    {8, "", 8, false},    // 9 with it
	    {8, "abcd", 3, true}, // the terminator is counted once
	    {8, "abcd", 4, false},
	    {8, "abcdefg", 0, true}, // nothing more always fits
	    {0, "abc", 1 << 20, true},
	    {0, "abc", SIZE_MAX - 2, false}, // wraps: never fits
	    {65536, "", 65535, true},
	    {65536, "", 65536, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.limit) + " " + c.held + " " +
		    std::to_string(c.length));
		rvl_mem_builder_t b;
		rvl_mem_builder_init(&b, c.limit);
		if (!c.held.empty())
			ASSERT_TRUE(rvl_mem_builder_append(
			    &b, c.held.data(), c.held.size()));
		EXPECT_EQ(rvl_mem_builder_fits(&b, c.length), c.fits);
		if (c.length <= (1u << 20)) {
			std::string piece(c.length, 'x');
			EXPECT_EQ(rvl_mem_builder_append(
			              &b, piece.data(), piece.size()),
			    c.fits);
		}
		rvl_mem_builder_deinit(&b);
	}
}

// Bodies arrive in many small pieces: the block grows in steps of its
// own, and every piece lands in place up to the limit, whatever the limit.
TEST(MemBuilder, PiecesAccumulateUpToAnyLimit)
{
	for (size_t limit : {size_t(8), size_t(64), size_t(65), size_t(1000),
	         size_t(4096), size_t(0)}) {
		SCOPED_TRACE(limit);
		rvl_mem_builder_t b;
		rvl_mem_builder_init(&b, limit);
		std::string expect;
		const size_t pieces = limit == 0 ? 3000 : limit;
		for (size_t i = 0; i < pieces; i++) {
			char c = (char)('a' + i % 26);
			if (limit != 0 && expect.size() + 2 > limit) {
				EXPECT_FALSE(rvl_mem_builder_append(&b, &c, 1));
				break;
			}
			ASSERT_TRUE(rvl_mem_builder_append(&b, &c, 1));
			expect += c;
		}
		// A larger piece after many small ones.
		std::string tail(limit == 0 ? 70000 : 3, 'z');
		bool fits =
		    limit == 0 || expect.size() + tail.size() + 1 <= limit;
		EXPECT_EQ(
		    rvl_mem_builder_append(&b, tail.data(), tail.size()), fits);
		if (fits)
			expect += tail;
		const char *data;
		size_t len;
		_rvl_mem_builder_data_get(&b, &data, &len);
		ASSERT_NE(data, nullptr);
		EXPECT_EQ(len, expect.size());
		EXPECT_EQ(std::string(data, len), expect);
		EXPECT_EQ(data[len], '\0');
		if (limit != 0) {
			EXPECT_EQ(len, limit - 1);
		}
		rvl_mem_builder_deinit(&b);
	}
}

// A connection's builders are reset after every request and reused: a
// small block is kept (the next request allocates nothing), one grown past
// the bound is freed, and whatever came before, the next content reads
// exactly as appended.
TEST(MemBuilder, ReuseAfterResetKeepsOnlySmallBlocks)
{
	rvl_mem_builder_t b;
	rvl_mem_builder_init(&b, 0);
	const size_t keep = RVL_MEM_BUILDER_KEEP;
	// Sizes of successive requests: small, at the bound, past it, huge,
	// then small again after the huge one.
	for (size_t size : {size_t(5), keep - 1, keep, keep + 1,
	         size_t(1) << 20, size_t(7), size_t(0)}) {
		SCOPED_TRACE(size);
		std::string text(size, 'a');
		for (size_t i = 0; i < size; i++)
			text[i] = (char)('a' + (i * 7 + size) % 26);
		// In two pieces, as a body arrives.
		ASSERT_TRUE(rvl_mem_builder_append(&b, text.data(), size / 2));
		ASSERT_TRUE(rvl_mem_builder_append(
		    &b, text.data() + size / 2, size - size / 2));
		const char *data;
		size_t len;
		_rvl_mem_builder_data_get(&b, &data, &len);
		ASSERT_NE(data, nullptr);
		EXPECT_EQ(std::string(data, len), text);
		EXPECT_EQ(data[len], '\0');
		const char *block = b.mem;
		rvl_mem_builder_reset(&b);
		_rvl_mem_builder_data_get(&b, &data, &len);
		EXPECT_EQ(data, nullptr);
		EXPECT_EQ(len, 0u);
		// Kept only while its block is within the bound.
		EXPECT_LE(b.capacity, keep);
		if (size + 1 <= keep) {
			EXPECT_EQ(b.mem, block);
		} else {
			EXPECT_EQ(b.mem, nullptr);
		}
	}
	// A limit still holds on a kept block larger than the limit allows
	// for the next content.
	rvl_mem_builder_t small;
	rvl_mem_builder_init(&small, 8);
	EXPECT_TRUE(rvl_mem_builder_append(&small, "abcdefg", 7));
	rvl_mem_builder_reset(&small);
	EXPECT_FALSE(rvl_mem_builder_append(&small, "abcdefgh", 8));
	EXPECT_TRUE(rvl_mem_builder_append(&small, "xyz", 3));
	rvl_mem_builder_deinit(&small);
	rvl_mem_builder_deinit(&b);
}

TEST(KvList, OrderDuplicatesAndCaseInsensitiveLookup)
{
	rvl_httpd_kv_list_t *l = rvl_httpd_kv_list_create();
	for (int i = 0; i < 25; i++) // past the initial ten
		ASSERT_TRUE(rvl_httpd_kv_list_append(
		    l, ("k" + std::to_string(i)).c_str(), "v"));
	ASSERT_TRUE(rvl_httpd_kv_list_append(l, "Token", "first"));
	ASSERT_TRUE(rvl_httpd_kv_list_append(l, "TOKEN", "second"));
	EXPECT_STREQ(rvl_httpd_kv_list_lookup(l, "token"), "first");
	EXPECT_EQ(rvl_httpd_kv_list_lookup(l, "missing"), nullptr);
	rvl_httpd_kv_list_iterator_t it;
	rvl_httpd_kv_pair_t p;
	rvl_httpd_kv_list_iterator_init(&it, l);
	size_t n = 0;
	while (rvl_httpd_kv_list_iterator_next(&it, &p) ==
	    RVL_HTTPD_KV_LIST_ITER_OK)
		n++;
	EXPECT_EQ(n, 27u);
	EXPECT_EQ(rvl_httpd_kv_list_iterator_next(&it, &p),
	    RVL_HTTPD_KV_LIST_ITER_ERROR);
	rvl_httpd_kv_list_clear(l);
	EXPECT_EQ(rvl_httpd_kv_list_length(l), 0u);
	rvl_httpd_kv_list_destroy(l);
}

// A list serves one request after another on a connection: every text
// stays where it was stored until the list is cleared (handlers keep the
// pointers they looked up), texts end at their first NUL, and clearing
// leaves nothing of a large request on the heap.
TEST(KvList, ReusedListsKeepTextsInPlaceAndShrinkWhenCleared)
{
	struct request {
		const char *what;
		size_t pairs, key_size, value_size;
	} requests[] = {
	    {"a few headers", 4, 12, 20},
	    {"more pairs than the list holds", 200, 6, 3},
	    {"values past the list's own text", 5, 10, 900},
	    {"one value larger than a text block", 2, 8, 20000},
	    {"an empty key and value", 1, 0, 0},
	    {"a few headers again", 4, 12, 20},
	};
	rvl_httpd_kv_list_t *l = rvl_httpd_kv_list_create();
	ASSERT_NE(l, nullptr);
	for (const auto &r : requests) {
		SCOPED_TRACE(r.what);
		std::vector<std::pair<std::string, std::string>> sent;
		std::vector<const char *> stored;
		for (size_t i = 0; i < r.pairs; i++) {
			std::string k(r.key_size, 'k'), v(r.value_size, 'v');
			if (!k.empty())
				k += std::to_string(i);
			if (!v.empty())
				v += std::to_string(i);
			ASSERT_TRUE(rvl_httpd_kv_list_append_len(
			    l, k.data(), k.size(), v.data(), v.size()));
			sent.emplace_back(k, v);
			stored.push_back(l->kvs[i].value);
		}
		ASSERT_EQ(rvl_httpd_kv_list_length(l), r.pairs);
		for (size_t i = 0; i < r.pairs; i++) {
			EXPECT_EQ(l->kvs[i].key, sent[i].first);
			EXPECT_EQ(l->kvs[i].value, sent[i].second);
			// Where it was when it was appended.
			EXPECT_EQ(l->kvs[i].value, stored[i]);
		}
		rvl_httpd_kv_list_clear(l);
		EXPECT_EQ(rvl_httpd_kv_list_length(l), 0u);
		EXPECT_EQ(rvl_httpd_kv_list_lookup(l, sent[0].first.c_str()),
		    nullptr);
		// Up to a few dozen pairs' room is kept; no text block is.
		EXPECT_LE(rvl_httpd_kv_list_heap_bytes(l),
		    RVL_HTTPD_KV_KEEP_PAIRS * sizeof(rvl_httpd_kv_t));
	}
	// A key or value holding a NUL ends there, as the C text it becomes.
	const char key[] = {'H', 'o', 's', 't', '\0', 'x'};
	const char value[] = {'a', '\0', 'b'};
	ASSERT_TRUE(rvl_httpd_kv_list_append_len(
	    l, key, sizeof key, value, sizeof value));
	EXPECT_STREQ(rvl_httpd_kv_list_lookup(l, "host"), "a");
	rvl_httpd_kv_list_destroy(l);
}

TEST(QueryString, PiecesUntilTheFirstWithoutEquals)
{
	struct {
		const char *text;
		std::vector<std::pair<std::string, std::string>> pairs;
	} cases[] = {
	    {"a=1&flag&b=2", {{"a", "1"}}},
	    {"a=%41%20b&c=  d", {{"a", "A b"}, {"c", ""}}}, // blanks split too
	    {"x=1&&y=2", {{"x", "1"}}},
	    {"k=", {{"k", ""}}},
	    {"=v", {{"", "v"}}},
	    {"", {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		rvl_httpd_kv_list_t *l = rvl_httpd_kv_list_create();
		EXPECT_TRUE(
		    rvl_httpd_query_string_parse(l, c.text, strlen(c.text)));
		ASSERT_EQ(l->length, c.pairs.size());
		for (size_t i = 0; i < c.pairs.size(); i++) {
			EXPECT_EQ(l->kvs[i].key, c.pairs[i].first);
			EXPECT_EQ(l->kvs[i].value, c.pairs[i].second);
		}
		rvl_httpd_kv_list_destroy(l);
	}
}

// Queries are decoded in a copy on the stack up to a bound and on the heap
// past it: the same pairs on both sides of it, and a query holding a NUL
// ends there on both.
TEST(QueryString, LongAndShortQueriesGiveTheSamePairs)
{
	for (size_t size : {size_t(20), size_t(1022), size_t(1023),
	         size_t(1024), size_t(5000)}) {
		SCOPED_TRACE(size);
		std::string value(size - 8, 'v');
		std::string text = "a=" + value + "&b=%41";
		ASSERT_EQ(text.size(), size);
		for (bool nul : {false, true}) {
			std::string t = text;
			if (nul)
				t[4] = '\0';
			rvl_httpd_kv_list_t *l = rvl_httpd_kv_list_create();
			EXPECT_TRUE(
			    rvl_httpd_query_string_parse(l, t.data(), t.size()));
			ASSERT_EQ(l->length, nul ? 1u : 2u);
			EXPECT_EQ(l->kvs[0].key, std::string("a"));
			EXPECT_EQ(l->kvs[0].value, nul ? value.substr(0, 2) : value);
			if (!nul)
				EXPECT_STREQ(l->kvs[1].value, "A");
			rvl_httpd_kv_list_destroy(l);
		}
	}
}

namespace {

// Records every callback as text, so results of different splits compare.
struct recorder {
	std::string log;
	int stop_after = -1; // stop on this callback number
	int calls = 0;
};

int
rec_data(rvl_multipart_parser_t *p, const char *tag, const char *at, size_t n)
{
	auto *r = static_cast<recorder *>(rvl_multipart_parser_get_data(p));
	// Consecutive pieces of one kind join up.
	std::string t = std::string("<") + tag + ">";
	if (r->log.size() < t.size() ||
	    r->log.compare(r->log.size() - t.size(), t.size(), t) != 0) {
		r->log += std::string("{") + tag + "}";
	} else {
		r->log.resize(r->log.size() - t.size());
	}
	r->log.append(at, n);
	r->log += t;
	return ++r->calls == r->stop_after;
}

int
rec_note(rvl_multipart_parser_t *p, const char *tag)
{
	auto *r = static_cast<recorder *>(rvl_multipart_parser_get_data(p));
	r->log += std::string("|") + tag + "|";
	return ++r->calls == r->stop_after;
}

const rvl_multipart_settings rec_settings = {
    [](rvl_multipart_parser_t *p, const char *a, size_t n) {
	    return rec_data(p, "f", a, n);
    },
    [](rvl_multipart_parser_t *p, const char *a, size_t n) {
	    return rec_data(p, "v", a, n);
    },
    [](rvl_multipart_parser_t *p, const char *a, size_t n) {
	    return rec_data(p, "d", a, n);
    },
    [](rvl_multipart_parser_t *p) { return rec_note(p, "begin"); },
    [](rvl_multipart_parser_t *p) { return rec_note(p, "headers"); },
    [](rvl_multipart_parser_t *p) { return rec_note(p, "end"); },
    [](rvl_multipart_parser_t *p) { return rec_note(p, "body_end"); },
    64,
};

// Feeds the body in pieces cut at the given positions; returns the log,
// or "ERROR@n" when the parser refused at input position n.
std::string
feed(const std::string &body, const std::vector<size_t> &cuts,
    const char *boundary = "--b0und")
{
	recorder r;
	rvl_multipart_parser_t *p =
	    rvl_multipart_parser_init(boundary, &rec_settings);
	rvl_multipart_parser_set_data(p, &r);
	size_t at = 0;
	std::vector<size_t> ends = cuts;
	ends.push_back(body.size());
	for (size_t end : ends) {
		size_t n =
		    rvl_multipart_parser_execute(p, body.data() + at, end - at);
		if (n != end - at) {
			rvl_multipart_parser_free(p);
			return "ERROR@" + std::to_string(at + n);
		}
		at = end;
	}
	if (!rvl_multipart_parser_done(p))
		r.log += "|unfinished|";
	rvl_multipart_parser_free(p);
	return r.log;
}

// Data that looks like the delimiter's beginning at every length.
const std::string corpus =
    "preamble --b0und not yet\r\n--b0un\r\n"
    "--b0und\r\n"
    "Content-Disposition: form-data; name=\"a\"\r\n"
    "X-Empty:\r\n"
    "\r\n"
    "\r\r\n\r\n-\r\n--\r\n--b\r\n--b0\r\n--b0u\r\n--b0un\r\n--b0unX"
    "\r\n--b0und  \r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "\r\n--b0und\r\n"
    "A: b\r\n"
    "\r\n"
    "\r\n"
    "\r\n--b0und--\r\nepilogue \r\n--b0und\r\n";

const std::string expected =
    "|begin|{f}Content-Disposition<f>{v}form-data; name=\"a\"<v>{f}X-Empty<f>"
    "{v}<v>|headers|{d}\r\r\n\r\n-\r\n--\r\n--b\r\n--b0\r\n--b0u\r\n--b0un\r\n"
    "--b0unX<d>|end||begin|{f}Content-Type<f>{v}application/octet-stream<v>"
    "|headers||end||begin|{f}A<f>{v}b<v>|headers|{d}\r\n<d>|end||body_end|";

} // namespace

TEST(Multipart, SameResultAtEverySplit)
{
	ASSERT_EQ(feed(corpus, {}), expected);
	for (size_t i = 0; i <= corpus.size(); i++) {
		SCOPED_TRACE(i);
		ASSERT_EQ(feed(corpus, {i}), expected);
	}
	for (size_t i = 0; i + 7 <= corpus.size(); i += 3) {
		SCOPED_TRACE(i);
		ASSERT_EQ(feed(corpus, {i, i + 1, i + 7}), expected);
	}
	std::vector<size_t> every;
	for (size_t i = 1; i < corpus.size(); i++)
		every.push_back(i);
	EXPECT_EQ(feed(corpus, every), expected);
}

TEST(Multipart, RefusesMalformedInput)
{
	struct {
		const char *name;
		std::string body;
	} cases[] = {
	    {"junk after boundary", "--b0und\r\nA: b\r\n\r\nx\r\n--b0undjunk"},
	    {"header without colon", "--b0und\r\nnocolon\r\n\r\n"},
	    {"bare LF in header", "--b0und\r\nA: b\n\r\n"},
	    {"folded header", "--b0und\r\n A: b\r\n\r\n"},
	    {"headers over the bound",
	        "--b0und\r\nA: " + std::string(100, 'x') + "\r\n\r\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(feed(c.body, {}).compare(0, 6, "ERROR@"), 0);
		for (size_t i = 0; i <= c.body.size(); i++)
			EXPECT_EQ(feed(c.body, {i}).compare(0, 6, "ERROR@"), 0)
			    << i;
	}
	rvl_multipart_settings s = rec_settings;
	EXPECT_EQ(rvl_multipart_parser_init("", &s), nullptr);
	EXPECT_EQ(rvl_multipart_parser_init(std::string(300, 'b').c_str(), &s),
	    nullptr);
}

TEST(Multipart, LongestBoundary)
{
	std::string b = "--" + std::string(RVL_MULTIPART_MAX_BOUNDARY - 2, 'q');
	std::string body = b + "\r\nA: 1\r\n\r\nxyz\r\n" + b + "--";
	EXPECT_EQ(feed(body, {}, b.c_str()),
	    "|begin|{f}A<f>{v}1<v>|headers|{d}xyz<d>|end||body_end|");
	for (size_t i = 0; i <= body.size(); i++)
		ASSERT_EQ(feed(body, {i}, b.c_str()), feed(body, {}, b.c_str()))
		    << i;
}

TEST(Multipart, CallbackStopEndsTheParse)
{
	for (int stop = 1; stop <= 6; stop++) {
		recorder r;
		r.stop_after = stop;
		rvl_multipart_parser_t *p =
		    rvl_multipart_parser_init("--b0und", &rec_settings);
		rvl_multipart_parser_set_data(p, &r);
		size_t n = rvl_multipart_parser_execute(
		    p, corpus.data(), corpus.size());
		EXPECT_LT(n, corpus.size()) << stop;
		EXPECT_EQ(rvl_multipart_parser_execute(p, "x", 1), 0u);
		rvl_multipart_parser_free(p);
	}
}

namespace {

// A session record just complete enough for the error operations.
struct error_session {
	rvl_httpd_session_t s = {};
	error_session()
	{
		s.response_body_buffer = rvl_cbuf_create(64);
		s.response.status_code = 200;
	}
	~error_session() { rvl_cbuf_destroy(s.response_body_buffer); }
	std::string
	body()
	{
		return std::string(
		    rvl_cbuf_memory(s.response_body_buffer, nullptr),
		    rvl_cbuf_length(s.response_body_buffer));
	}
};

} // namespace

TEST(JsonErrors, CodesMapToStatusesAndTexts)
{
	struct {
		unsigned int code;
		unsigned int status;
		const char *text;
	} cases[] = {
	    {0, 200, "unknown error"},
	    {1, 403, "unknown error"},
	    {2, 404, "unknown error"},
	    {3, 404, "unknown error"},
	    {4, 404, "no such object"},
	    {5, 403, "invalid token"},
	    {6, 403, "access denied"},
	    {7, 410, "deleted object"},
	    {8, 403, "unknown error"},
	    {9, 429, "limited exceeded"},
	    {10, 200, "unknown error"},
	    {32768, 400, "malformed request"},
	    {32769, 400, "empty body"},
	    {32770, 400, "unknown error"},
	    {32771, 400, "unknown error"},
	    {32772, 200, "unknown error"},
	    {32773, 400, "unknown error"},
	    {64512, 400, "unknown error"},
	    {65535, 400, "unknown error"},
	    {65536, 500, "internal error"},
	    {65537, 503, "status not available"},
	    {65538, 503, "out of memory"},
	    {65539, 503, "timed out"},
	    {65540, 200, "unknown error"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.code);
		error_session e;
		int n = rvl_httpd_response_error(&e.s.response, c.code);
		EXPECT_EQ(e.s.response.status_code, c.status);
		std::string want =
		    "{\"error\":{\"code\":" + std::to_string(c.code) +
		    ", \"message\":\"" + c.text + "\"}}";
		EXPECT_EQ(e.body(), want);
		EXPECT_EQ(n, (int)want.size());
	}
}

TEST(JsonErrors, MessagesAreEscapedAndBounded)
{
	{
		error_session e;
		rvl_httpd_response_error_invalid_param(
		    &e.s.response, "a\"b\\c\n");
		EXPECT_EQ(e.body(),
		    "{\"error\":{\"code\":32771, \"message\":"
		    "\"invalid parameter 'a\\\"b\\\\c\\u000a'\"}}");
	}
	{
		error_session e;
		std::string m4095(4095, 'm');
		EXPECT_GT(rvl_httpd_response_error_fmt(
		              &e.s.response, 6, "%s", m4095.c_str()),
		    0);
		EXPECT_NE(e.body().find(std::string(4094, 'm') + "\""),
		    std::string::npos);
		EXPECT_EQ(
		    e.body().find(std::string(4095, 'm')), std::string::npos);
	}
	{
		error_session e;
		std::string m4096(4096, 'm');
		EXPECT_EQ(rvl_httpd_response_error_fmt(
		              &e.s.response, 6, "%s", m4096.c_str()),
		    -1);
		EXPECT_EQ(
		    rvl_httpd_response_error_fmt(&e.s.response, 6, "%s", ""),
		    -1);
		EXPECT_EQ(
		    e.s.response.status_code, 200u); // neither status nor body
		EXPECT_EQ(e.body(), "");
	}
	{
		// While a response is written, only the status changes.
		error_session e;
		rvl_cbuf_freeze(e.s.response_body_buffer);
		EXPECT_EQ(rvl_httpd_response_error(&e.s.response, 65539), 0);
		EXPECT_EQ(e.s.response.status_code, 503u);
		rvl_cbuf_unfreeze(e.s.response_body_buffer);
		EXPECT_EQ(e.body(), "");
	}
	{
		error_session e;
		rvl_error_t err = {};
		rvl_error_set(&err, "disk on fire", 0);
		rvl_httpd_response_error_errno(
		    &e.s.response, &err, RVL_HTTPD_E_INTERNAL_ERROR);
		EXPECT_EQ(e.body(),
		    "{\"error\":{\"code\":65537, \"message\":\"disk on "
		    "fire\"}}");
		EXPECT_EQ(e.s.response.status_code, 503u);
	}
	// Whose failure it is decides the status: the request's only when the
	// refusing code marked it so; every other one is the server's,
	// whatever its number and whether or not it is marked as storage.
	const int numbers[] = {0, EIO, EINVAL, ENAMETOOLONG, EEXIST, ENOENT,
	    EACCES, EPERM, EMSGSIZE, ENOSPC, EDQUOT, ENOMEM, EMFILE, 503};
	for (int n : numbers)
		for (int mark : {0, 1, 2}) { // none, storage, client
			error_session e;
			rvl_error_t err = {};
			rvl_error_set(&err, "failed", n);
			if (mark == 1)
				rvl_error_storage(&err);
			if (mark == 2)
				rvl_error_client(&err);
			rvl_httpd_response_error_errno(&e.s.response, &err,
			    mark == 2 ? RVL_HTTPD_E_MALFORMED_REQ
			              : RVL_HTTPD_E_INTERNAL_ERROR);
			unsigned want = mark != 2
			    ? (n == ENOSPC || n == EDQUOT ? 507u : 503u)
			    : n == EMSGSIZE ? 413u
			    : n == EEXIST   ? 409u
			                    : 400u;
			EXPECT_EQ(e.s.response.status_code, want)
			    << "errno " << n << " mark " << mark;
		}
	{
		// A new set takes both marks off.
		rvl_error_t err = {};
		rvl_error_client_set(&err, "bad", EINVAL);
		EXPECT_TRUE(rvl_error_is_client(&err));
		rvl_error_storage_set(&err, "disk", EIO);
		EXPECT_FALSE(rvl_error_is_client(&err));
		EXPECT_TRUE(rvl_error_is_storage(&err));
		rvl_error_printf(&err, EIO, "%s", "x");
		EXPECT_FALSE(rvl_error_is_storage(&err));
		EXPECT_FALSE(rvl_error_is_client(&err));
	}
}

TEST(Responses, ReasonsAndStatusSetter)
{
	EXPECT_STREQ(rvl_httpd_status_reason(200), "OK");
	EXPECT_STREQ(rvl_httpd_status_reason(414), "Request-URI Too Large");
	EXPECT_STREQ(rvl_httpd_status_reason(504), "Gateway Time-out");
	EXPECT_STREQ(rvl_httpd_status_reason(429), "UNKNOWN");
	rvl_httpd_response_t r = {};
	r.status_code = 200;
	EXPECT_FALSE(rvl_httpd_response_status_code_set(&r, 0));
	EXPECT_FALSE(rvl_httpd_response_status_code_set(&r, 1000));
	EXPECT_TRUE(rvl_httpd_response_status_code_set(&r, 999));
	EXPECT_EQ(rvl_httpd_response_status_code_get(&r), 999u);
}

namespace {

std::string
temp_file(const std::string &text)
{
	char path[] = "/tmp/ravlen-mime-XXXXXX";
	int fd = mkstemp(path);
	if (fd < 0)
		return "";
	if (write(fd, text.data(), text.size()) != (ssize_t)text.size())
		path[0] = '\0';
	close(fd);
	return path;
}

} // namespace

// The MIME table as a mime.types file gives it, looked up by the text
// after a name's last dot.
TEST(MimeTypes, FileLinesAndLookups)
{
	const std::string path = temp_file(
	    "# comment\ttxt\n"
	    "text/plain\ttxt text\n"
	    "text/x-second\ttxt tex\n"           // txt keeps its first type
	    "\tnoise/leading\tlead\n"            // starts with a tab
	    "noise/notab ntab\n"                 // has no tab
	    "application/gzip\t\t\tgz\n"         // several tabs
	    "image/png\tpng  after-two-blanks\n" // two blanks end the list
	    "application/x-dmp\tdmp \n"          // a trailing blank
	    "application/json\tjson");           // the last line: no newline
	ASSERT_FALSE(path.empty());
	// The unterminated last line fails the load; what came before stays.
	EXPECT_FALSE(rvl_httpd_mimetypes_load(path.c_str()));
	unlink(path.c_str());

	struct {
		const char *name, *type;
	} cases[] = {
	    {"notes.txt", "text/plain"},
	    {"notes.text", "text/plain"},
	    {"notes.tex", "text/x-second"},
	    {"a.tar.gz", "application/gzip"}, // the last dot counts
	    {"gz", "application/gzip"},       // no dot: the whole name
	    {"a.png", "image/png"},
	    {"dmp", "application/x-dmp"},
	    {"a.PNG", "application/octet-stream"}, // case-sensitive
	    {"after-two-blanks", "application/octet-stream"},
	    {"x.lead", "application/octet-stream"},
	    {"x.ntab", "application/octet-stream"},
	    {"x.json", "application/octet-stream"},
	    {"x.", "application/octet-stream"},
	    {"x.unknown", "application/octet-stream"},
	};
	for (const auto &c : cases)
		EXPECT_STREQ(rvl_httpd_mimetype_get(c.name), c.type) << c.name;

	// A line longer than 4095 characters, or a file that is not there.
	const std::string long_line =
	    temp_file("application/x-long\t" + std::string(4100, 'l') + "\n");
	ASSERT_FALSE(long_line.empty());
	EXPECT_FALSE(rvl_httpd_mimetypes_load(long_line.c_str()));
	unlink(long_line.c_str());
	EXPECT_FALSE(rvl_httpd_mimetypes_load("/nonexistent/mime.types"));
	const std::string longest = temp_file("application/x-longest\t" +
	    std::string(4095 - 22, 'k') + "\napplication/x-next\tnext\n");
	ASSERT_FALSE(longest.empty());
	EXPECT_TRUE(rvl_httpd_mimetypes_load(longest.c_str()));
	unlink(longest.c_str());
	EXPECT_STREQ(rvl_httpd_mimetype_get("a.next"), "application/x-next");
}
