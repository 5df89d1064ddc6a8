/*
 * Builds small vkif files in memory, damages some of them, and checks what the parser, the chain
 * iterator and the attachment extractor make of them. For the section table, parse feeds the bytes
 * buffer by buffer and read_section drains what the parser offers, so that a run becomes one
 * transcript ending in DONE, READ or an error. Equal transcripts at different cuts show that
 * buffering does not change the result. Chained sections are read from the whole file at once:
 * walk lists them and extract unpacks the first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vkif/vkif_parser.h"
#include "vkif_snapshot.h"
#include "vkif_writer.h"
#include "vostrak/vkif.h"

namespace {

// Bit n of the mask selects section id n; the ids here are 0, 1, 2, 4 and 5, so the mask is 0x37.
constexpr uint64_t kStringSections = 1u << VKIF_SECTION_SIGNATURE_JSON |
    1u << VKIF_SECTION_SYMBOLS | 1u << VKIF_SECTION_CLASSIFIERS |
    1u << VKIF_SECTION_TAGS | 1u << VKIF_SECTION_KV_STRINGS;

// Reads one selected section to its end, into a transcript.
void
read_section(struct vkif_parser *p, uint16_t id, std::string &out)
{
	// A false return means the end of the section or of the current buffer; parse finds out which
	// by calling vkif_parser_next again. The strings are copied at once because parse frees the
	// buffer before supplying the next.
	const char *a, *b;
	uint8_t fault;
	switch (id) {
	case VKIF_SECTION_SIGNATURE_JSON:
		while (vkif_parser_json_signature(p, &a))
			out += "sig:" + std::string(a) + "\n";
		break;
	case VKIF_SECTION_SYMBOLS:
		while (vkif_parser_symbol(p, &a, &fault))
			out += "sym:" + std::string(a) + "/" +
			    std::to_string(fault) + "\n";
		break;
	case VKIF_SECTION_CLASSIFIERS:
		while (vkif_parser_classifier(p, &a))
			out += "cls:" + std::string(a) + "\n";
		break;
	case VKIF_SECTION_TAGS:
		while (vkif_parser_tag(p, &a))
			out += "tag:" + std::string(a) + "\n";
		break;
	case VKIF_SECTION_KV_STRINGS:
		while (vkif_parser_kv_string(p, &a, &b))
			out += "kv:" + std::string(a) + "=" + std::string(b) +
			    "\n";
		break;
	default:
		// Not read: a sound parser never hands it out.
		out += "unselected:" + std::to_string(id) + "\n";
	}
}

// Parses a file fed in buffers cut at the given offsets. Each buffer is its
// own heap block, released before the next is supplied, so a read past a
// buffer or a pointer kept into an old one is caught by the sanitizers.
std::string
parse(const std::string &file, const std::vector<size_t> &cuts,
    uint64_t mask = kStringSections)
{
	// The parser gets the header apart from the stream, which still carries the header's bytes. A
	// file shorter than the header leaves the rest of h zero.
	vkif_header_t h = {};
	memcpy(&h, file.data(), std::min(sizeof(h), file.size()));
	struct vkif_parser p;
	vkif_parser_init(&p, &h, mask);
	std::string out;
	const vkif_section_t *last = NULL;
	size_t from = 0;
	// Cuts must ascend and stay within the file, since n is an unsigned difference. Equal cuts, or
	// one at either end of the file, feed an empty buffer: {0} gives buffers of 0 and file.size()
	// bytes.
	std::vector<size_t> ends = cuts;
	ends.push_back(file.size());
	for (size_t to : ends) {
		size_t n = to - from;
		char *buf = (char *)malloc(n + 1);
		memcpy(buf, file.data() + from, n);
		from = to;
		vkif_parser_use(&p, buf, n);
		uint16_t id;
		int calls = 0;
		while (vkif_parser_next(&p, &id)) {
			if (++calls > 10000) {
				ADD_FAILURE() << "the parser hands out section "
				              << id << " forever";
				break;
			}
			// A section cut by a buffer end is offered again with the next buffer; comparing with
			// the last one keeps its heading from appearing twice.
			if (p.section != last) {
				out += "[" + std::to_string(id) + "]\n";
				last = p.section;
			}
			read_section(&p, id, out);
		}
		free(buf);
		if (p.st == VKIF_PARSER_STATE_ERROR)
			break;
	}
	const char *message;
	// READ means that the parser still waits for bytes, so a truncated file can end there without
	// an error.
	switch (vkif_parser_state(&p, &message)) {
	case VKIF_PARSER_STATE_DONE:
		out += "DONE";
		break;
	case VKIF_PARSER_STATE_READ:
		out += "READ";
		break;
	case VKIF_PARSER_STATE_ERROR:
		out += std::string("ERROR ") + message;
		break;
	}
	vkif_parser_deinit(&p);
	vkif_parser_deinit(&p); // a second release is harmless
	return out;
}

// Holds the edge cases of the string sections: an empty name, classifier and value, which must
// come out as empty strings and not end the reading, and an address with all bits set. The label,
// integer, metadata and attachment must leave no trace in the transcript.
vkif_test::Writer
sample_file()
{
	vkif_test::Writer w;
	w.signature("{\"frame\":[\"crash\"]}")
	    .signature("second")
	    .symbol(1, 1, "crash_handler")
	    .symbol(2, 0, "main")
	    .symbol(0xffffffffffffffffull, 0, "")
	    .classifier("segv")
	    .classifier("")
	    .label("skipped", "label data")
	    .tag("nightly")
	    .kv("vostrak.version", "3.1")
	    .kv("empty", "")
	    .kv("host", "build-7")
	    .kv_int("skipped", 4)
	    .message(VKIF_SECTION_METADATA, vkif_test::metadata_message(),
	        VKIF_COMPRESSION_BZIP2)
	    .attach("/etc/hosts", "", "127.0.0.1 localhost\n",
	        VKIF_COMPRESSION_NONE);
	return w;
}

// The headings jump from [2] to [4] because unselected sections are not even announced. Symbol
// addresses are not part of a transcript; the digit after the slash is the fault flag.
const char kSampleTranscript[] =
    "[0]\nsig:{\"frame\":[\"crash\"]}\nsig:second\n"
    "[1]\nsym:crash_handler/1\nsym:main/0\nsym:/0\n"
    "[2]\ncls:segv\ncls:\n"
    "[4]\ntag:nightly\n"
    "[5]\nkv:vostrak.version=3.1\nkv:empty=\nkv:host=build-7\n"
    "DONE";

class VkifParser : public testing::Test {
protected:
	void
	SetUp() override
	{
		// Runs before each test, because some tests replace the library's settings with their own.
		ASSERT_TRUE(vkif_test::init());
	}
};

TEST_F(VkifParser, ReadsTheSelectedStringSectionsAndSkipsTheRest)
{
	std::string file = sample_file().bytes();
	EXPECT_EQ(parse(file, {}), kSampleTranscript);
	// Buffers of one byte each.
	std::vector<size_t> every;
	for (size_t i = 1; i < file.size(); i++)
		every.push_back(i);
	EXPECT_EQ(parse(file, every), kSampleTranscript);
}

TEST_F(VkifParser, ReadsWhatTheSnapshotWriterWritesInEveryCompression)
{
	for (vkif_compression_t c : {VKIF_COMPRESSION_NONE,
	         VKIF_COMPRESSION_BZIP2, VKIF_COMPRESSION_SNAPPY}) {
		SCOPED_TRACE(c);
		// Only the compression differs from the current settings, and the library must take it
		// before the snapshot is serialized.
		vkif_config_t conf = *vkif_config_get();
		conf.compression = c;
		ASSERT_TRUE(vkif_init(&conf, vkif_mem()));
		std::string file =
		    vkif_test::serialized([](vkif_handle_t *h, vexlund_t *vx) {
			    vkif_test::sample_snapshot(h, vx, "");
		    });
		ASSERT_FALSE(file.empty());
		const std::string expected =
		    "[0]\nsig:{\"frame\":[\"crash_here\",\"helper\"]}\n"
		    "[1]\nsym:crash_here/1\nsym:helper/1\nsym:worker/0\n"
		    "[2]\ncls:segv\n[4]\ntag:nightly\n[5]\nkv:region=west\n"
		    "DONE";
		EXPECT_EQ(parse(file, {}), expected);
		std::vector<size_t> every;
		// Cuts at 1, 8, 15 and so on move by one byte against eight-byte fields each time, so all
		// alignments are met with far fewer buffers than one per byte.
		for (size_t i = 1; i < file.size(); i += 7)
			every.push_back(i);
		EXPECT_EQ(parse(file, every), expected);
	}
}

TEST_F(VkifParser, EverySplitIntoTwoOrThreeBuffersGivesTheSameResult)
{
	// Only the table's payloads matter to the parser; the chain is cut off
	// to keep the pairs few.
	vkif_test::Writer w = sample_file();
	std::string file = w.bytes().substr(0, w.chain_offset(0));
	for (size_t i = 0; i <= file.size(); i++)
		ASSERT_EQ(parse(file, {i}), kSampleTranscript)
		    << "split at " << i;
	// Starts two bytes before the end of the header, whose fields the parser already has from
	// vkif_parser_init. With i equal to j the middle buffer is empty.
	for (size_t i = VKIF_HEADER_SIZE - 2; i <= file.size(); i++)
		for (size_t j = i; j <= file.size(); j++)
			ASSERT_EQ(parse(file, {i, j}), kSampleTranscript)
			    << "split at " << i << " and " << j;
}

TEST_F(VkifParser, AnEmptySelectedSectionIsReturnedAndYieldsNothing)
{
	vkif_test::Writer w;
	w.tag("only");
	std::string file = w.bytes();
	// Selected sections without data still get their headings; with only the tags selected, those
	// headings go too.
	EXPECT_EQ(parse(file, {}), "[0]\n[1]\n[2]\n[4]\ntag:only\n[5]\nDONE");
	EXPECT_EQ(
	    parse(file, {}, 1u << VKIF_SECTION_TAGS), "[4]\ntag:only\nDONE");
}

TEST_F(VkifParser, HostileTablesEndInErrorsAtEverySplit)
{
	struct Case {
		const char *what;
		std::string file;
		const char *want;
	};
	std::vector<Case> cases;
	{
		// The classifier's terminator is missing: the string would run
		// into the tags.
		vkif_test::Writer w;
		// section() stores the payload as given, without the terminator. The tag behind it holds
		// the next zero byte, which the parser must not run on to.
		w.section(VKIF_SECTION_CLASSIFIERS, VKIF_SECTION_CLASSIFIERS, 0,
		    0, "segv");
		w.tag("next");
		cases.push_back({"unterminated string", w.bytes(),
		    "[0]\n[1]\n[2]\nERROR unterminated string"});
	}
	{
		vkif_test::Writer w;
		// A symbol record is an eight-byte address, a fault byte and a terminated name. Five bytes
		// end inside the address; the nine of the next case leave no room for even an empty name's
		// terminator. The explicit lengths keep the zero bytes in the strings.
		w.section(VKIF_SECTION_SYMBOLS, VKIF_SECTION_SYMBOLS, 0, 0,
		    std::string("\x01\x00\x00\x00\x00", 5));
		w.tag("next");
		cases.push_back({"symbol header cut by the section end",
		    w.bytes(), "[0]\n[1]\nERROR truncated symbol record"});
	}
	{
		vkif_test::Writer w;
		w.section(VKIF_SECTION_SYMBOLS, VKIF_SECTION_SYMBOLS, 0, 0,
		    std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x01", 9));
		cases.push_back({"symbol without a name", w.bytes(),
		    "[0]\n[1]\nERROR truncated symbol record"});
	}
	{
		vkif_test::Writer w;
		w.kv("a", "b");
		// One whole pair and a lone key: 2 + 2 + 7 = 11 bytes. The pair must still be returned
		// before the error.
		w.section(VKIF_SECTION_KV_STRINGS, VKIF_SECTION_KV_STRINGS, 0,
		    0, std::string("a\0b\0lonely\0", 11));
		cases.push_back({"key without value", w.bytes(),
		    "[0]\n[1]\n[2]\n[4]\n[5]\nkv:a=b\nERROR key without "
		    "value"});
	}
	for (const Case &c : cases) {
		// A record cut by a buffer end must wait for more bytes, while one cut by the section end
		// must fail, so the error may not depend on the split.
		for (size_t i = 0; i <= c.file.size(); i++)
			ASSERT_EQ(parse(c.file, {i}), c.want)
			    << c.what << ", split at " << i;
	}
}

TEST_F(VkifParser, SkipsTableIdsOfSixtyFourAndAbove)
{
	// Id 64 would select bit 0 (the signature): a caller that reads only
	// the ids it knows would be handed it forever.
	vkif_test::Writer w;
	w.signature("sig");
	w.section(VKIF_SECTION_LABELS, 64, 0, 0, std::string("abc\0", 4));
	w.section(VKIF_SECTION_KV_INTS, 0xffff, 0, 0, "xyz");
	w.tag("after");
	std::string file = w.bytes();
	// Had either odd id been handed out, read_section would have left an "unselected:" line in the
	// transcript.
	for (size_t i = 0; i <= file.size(); i++)
		ASSERT_EQ(parse(file, {i}),
		    "[0]\nsig:sig\n[1]\n[2]\n[4]\ntag:after\n[5]\nDONE")
		    << "split at " << i;
}

TEST_F(VkifParser, AFileShorterThanItsTableStopsWithoutReadingPastIt)
{
	std::string file = sample_file().bytes();
	vkif_header_t h;
	memcpy(&h, file.data(), sizeof(h));
	// Three bytes past the start of the tags leaves "nig" of "nightly", a string that must not be
	// returned.
	size_t tags_at = h.section_table[VKIF_SECTION_TAGS].start_byte;
	for (size_t cut :
	    {size_t{100}, size_t{VKIF_HEADER_SIZE}, tags_at + 3}) {
		std::string out = parse(file.substr(0, cut), {});
		EXPECT_EQ(out.substr(out.size() - 4), "READ")
		    << cut << ": " << out;
	}
	// A length far past the end, and one that fills 64 bits.
	for (uint64_t len : {uint64_t{1} << 40, UINT64_MAX}) {
		vkif_header_t bad = h;
		bad.section_table[VKIF_SECTION_CLASSIFIERS].len = len;
		std::string f = file;
		memcpy(f.data(), &bad, sizeof(bad));
		EXPECT_EQ(parse(f, {400}).substr(0, 4), "[0]\n");
		// The tags lie behind the classifiers, whose claimed length outlasts the file, so skipping
		// never gets to them and not even "[4]" appears.
		EXPECT_EQ(parse(f, {}, 1u << VKIF_SECTION_TAGS), "READ");
	}
}

// --- chained sections ---

struct Chain {
	std::vector<std::string> entries; // "id@offset+length"
	bool ok;
	std::string error;
};

Chain
walk(const std::string &file)
{
	// A heap block of exactly the file's size lets the sanitizers catch a read past its end.
	char *copy = (char *)malloc(file.size());
	memcpy(copy, file.data(), file.size());
	struct vkif_chain_iterator it;
	vkif_chain_iterator_init(&it, copy, file.size());
	Chain c;
	const vkif_section_t *s;
	uint64_t off, len;
	for (int guard = 0; vkif_chain_iterator_next(&it, &s, &off, &len);
	     guard++) {
		c.entries.push_back(std::to_string(s->id) + "@" +
		    std::to_string(off) + "+" + std::to_string(len));
		if (guard > 100) {
			ADD_FAILURE() << "chain walk does not end";
			break;
		}
	}
	rvl_error_t e = {};
	// The iterator returns false both at the end of the chain and at a bad link; only this call
	// tells them apart.
	c.ok = vkif_chain_iterator_ok(&it, &e);
	c.error = c.ok ? "" : rvl_error_message(&e);
	free(copy);
	return c;
}

// In a chained section start_byte holds the offset of the next section's header, not of its own
// data, so writing it redirects the chain.
void
set_link(std::string &file, uint64_t entry_offset, uint64_t next)
{
	memcpy(
	    file.data() + entry_offset + offsetof(vkif_section_t, start_byte),
	    &next, sizeof(next));
}

TEST_F(VkifParser, WalksTheChainAndRefusesLinksOutsideTheFileOrBackwards)
{
	vkif_test::Writer w = sample_file();
	w.attach("/tmp/b", "b.link", "bee", VKIF_COMPRESSION_SNAPPY)
	    .logs({"one"}, VKIF_COMPRESSION_BZIP2);
	const std::string file = w.bytes();
	const uint64_t first = w.chain_offset(0), second = w.chain_offset(1),
	               third = w.chain_offset(2);

	Chain good = walk(file);
	ASSERT_EQ(good.entries.size(), 3u);
	// The offset reported is that of the section's header; the comparison stops before the length.
	EXPECT_EQ(good.entries[0].substr(0, 2 + std::to_string(first).size()),
	    "0@" + std::to_string(first));
	EXPECT_EQ(good.entries[2].substr(0, 1), "1");
	EXPECT_TRUE(good.ok) << good.error;

	// A link is checked when it is followed, so the damaged entry itself is still returned and
	// counted. With 10 bytes left the next header does not fit; with 20 it does, and its data
	// fails instead. A link 5 bytes into the second entry goes forward but still overlaps it, so a
	// rising offset alone is not enough. Entry 0 stands for the chain start in the file header.
	struct Case {
		const char *what;
		uint64_t entry, next;
		size_t returned;
		const char *error;
	} cases[] = {
	    {"link past the end", first, file.size() + 1, 1,
	        "section header truncated"},
	    {"header cut by the end", first, file.size() - 10, 1,
	        "section header truncated"},
	    {"header at the very end", first, file.size() - 20, 1,
	        "section data truncated"},
	    {"link to itself", first, first, 1,
	        "chained section does not follow the previous one"},
	    {"link back to the first", third, first, 3,
	        "chained section does not follow the previous one"},
	    {"link into the previous data", second, second + 5, 2,
	        "chained section does not follow the previous one"},
	    {"chain starting inside the header", 0, 0, 0,
	        "chained section does not follow the previous one"},
	};
	for (const Case &c : cases) {
		std::string f = file;
		if (c.entry == 0) {
			uint64_t start = 100;
			memcpy(f.data() + offsetof(vkif_header_t, chain_start),
			    &start, 8);
		} else {
			set_link(f, c.entry, c.next);
		}
		Chain got = walk(f);
		EXPECT_EQ(got.entries.size(), c.returned) << c.what;
		EXPECT_FALSE(got.ok) << c.what;
		EXPECT_EQ(got.error, c.error) << c.what;
	}

	// A length that would wrap the end-of-data sum.
	std::string f = file;
	// Added to a data offset of 1000, this length wraps to 989, which a plain comparison with the
	// file size would accept.
	uint64_t huge = UINT64_MAX - 10;
	memcpy(f.data() + second + offsetof(vkif_section_t, len), &huge, 8);
	Chain wrapped = walk(f);
	EXPECT_EQ(wrapped.entries.size(), 1u);
	EXPECT_EQ(wrapped.error, "section data truncated");

	EXPECT_EQ(
	    walk(file.substr(0, 100)).error, "file shorter than its header");
	// A file without chained sections is a valid, empty chain.
	EXPECT_TRUE(walk(vkif_test::Writer().bytes()).ok);
}

// --- attached files ---

struct Extracted {
	bool ok;
	std::string error;
	int errnum;
	std::string name;
	std::string data;
};

Extracted
extract(const std::string &file, uint32_t flags = VKIF_ATTACHMENT_F_COPY_NAME)
{
	struct vkif_chain_iterator it;
	vkif_chain_iterator_init(&it, file.data(), file.size());
	const vkif_section_t *s;
	uint64_t off, len;
	Extracted x = {};
	if (!vkif_chain_iterator_next(&it, &s, &off, &len)) {
		ADD_FAILURE() << "no chained section";
		return x;
	}
	struct vkif_attachment a = {};
	a.flags = flags;
	void *buf = NULL;
	bool needs_free = false;
	size_t data_at = 0;
	rvl_error_t e = {};
	// The data starts at data_at within buf, and the caller releases buf only when needs_free is
	// set, through the library's allocator. The copied name is a separate allocation released with
	// free().
	x.ok =
	    vkif_section_extract_file(s, &a, &buf, &needs_free, &data_at, &e);
	if (!x.ok) {
		x.error = rvl_error_message(&e);
		x.errnum = rvl_error_code(&e);
		return x;
	}
	if (a.name != NULL)
		x.name = std::string(a.name, a.name_len);
	free(a.name);
	x.data.assign((const char *)buf + data_at, a.data_len);
	if (needs_free)
		vkif_mem()->free(buf);
	// Without a buffer handle the payload is released at once.
	struct vkif_attachment b = {};
	EXPECT_TRUE(vkif_section_extract_file(s, &b, NULL, NULL, NULL, &e));
	EXPECT_EQ(b.name, nullptr);
	EXPECT_EQ(b.data_len, a.data_len);
	return x;
}

std::string
file_record(const std::string &name, const std::string &link, size_t meta,
    uint64_t size, const std::string &data)
{
	std::string r =
	    name + std::string(1, '\0') + link + std::string(1, '\0');
	vostrak_file_metadata_t md = {};
	md.size = size;
	r.append((const char *)&md, sizeof(md));
	// Cuts or pads the metadata to meta bytes: 55 is one too few for the extractor, 56 is
	// accepted.
	r.resize(r.size() - sizeof(md) + meta);
	return r + data;
}

TEST_F(VkifParser, ExtractsAttachedFilesInEveryCompression)
{
	for (vkif_compression_t c : {VKIF_COMPRESSION_NONE,
	         VKIF_COMPRESSION_BZIP2, VKIF_COMPRESSION_SNAPPY}) {
		vkif_test::Writer w;
		w.attach("/etc/app.conf", "", "key=value\n", c);
		Extracted x = extract(w.bytes());
		ASSERT_TRUE(x.ok) << c << ": " << x.error;
		EXPECT_EQ(x.name, "/etc/app.conf");
		EXPECT_EQ(x.data, "key=value\n");
	}
	vkif_test::Writer w;
	w.attach("/a", "", "", VKIF_COMPRESSION_NONE);
	// Without the copy flag no name is returned, and a file of no bytes is still a success.
	Extracted x = extract(w.bytes(), 0);
	ASSERT_TRUE(x.ok) << x.error;
	EXPECT_EQ(x.name, "");
	EXPECT_EQ(x.data, "");
}

TEST_F(VkifParser, RefusesMalformedAttachedFiles)
{
	// On Linux, 2 is ENOENT, for a section that yields no payload of the wanted kind, and 22 is
	// EINVAL, for a payload that breaks the record's layout. The size 2^64 - 1 would wrap if it
	// were added to an offset before the comparison.
	struct Case {
		const char *what;
		uint16_t id;
		uint8_t compression;
		std::string payload;
		const char *error;
		int errnum;
	} cases[] = {
	    {"logs section", VKIF_SECTION_CHAIN_LOGS, 0,
	        file_record("n", "", 56, 0, ""), "wrong section id", 2},
	    {"empty", VKIF_SECTION_CHAIN_FILE, 0, "", "empty section", 2},
	    {"broken bzip2", VKIF_SECTION_CHAIN_FILE, 1, "BZh9 no",
	        "empty section", 2},
	    {"name without terminator", VKIF_SECTION_CHAIN_FILE, 0,
	        "/etc/hosts", "invalid name string", 22},
	    {"link without terminator", VKIF_SECTION_CHAIN_FILE, 0,
	        std::string("/etc/hosts\0link", 15), "invalid link string", 22},
	    {"55 metadata bytes", VKIF_SECTION_CHAIN_FILE, 0,
	        file_record("n", "", 55, 0, ""), "invalid metadata length", 22},
	    {"size beyond the data", VKIF_SECTION_CHAIN_FILE, 0,
	        file_record("n", "", 56, 5, "four"), "invalid file size", 22},
	    {"size of 2^64 - 1", VKIF_SECTION_CHAIN_FILE, 0,
	        file_record("n", "", 56, UINT64_MAX, "four"),
	        "invalid file size", 22},
	};
	for (const Case &c : cases) {
		vkif_test::Writer w;
		// chained() stores the payload under the given compression without compressing it, which
		// is how the broken bzip2 stream gets in.
		w.chained(c.id, c.compression, 0, c.payload);
		Extracted x = extract(w.bytes());
		EXPECT_FALSE(x.ok) << c.what;
		EXPECT_EQ(x.error, c.error) << c.what;
		EXPECT_EQ(x.errnum, c.errnum) << c.what;
	}
}

TEST_F(VkifParser, AnAttachedFileThatDecompressesPastTheLimitIsRefused)
{
	ASSERT_TRUE(vkif_test::init(1 << 20, true));
	for (vkif_compression_t c :
	    {VKIF_COMPRESSION_BZIP2, VKIF_COMPRESSION_SNAPPY}) {
		vkif_test::Writer w;
		w.attach("/dev/zero", "", std::string(2 << 20, '\0'), c);
		std::string file = w.bytes();
		// The stored section is far below the 1 MiB limit, so the refusal must come from the 2 MiB
		// it expands to. It is reported like a failed decompression.
		EXPECT_LT(file.size(), 120000u);
		Extracted x = extract(file);
		EXPECT_FALSE(x.ok) << c;
		EXPECT_EQ(x.error, "empty section") << c;
	}
}

} // namespace
