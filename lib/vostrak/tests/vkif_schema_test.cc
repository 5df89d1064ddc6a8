// Files from the test-side writer, with every section kind in each
// compression, read back along the container layout.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "vkif_writer.h"
#include "vostrak/stat.h"
#include "vostrak/vkif.h"

namespace {

// Takes any string, so it reads records out of a whole file and also out of a decoded payload, as
// the chain walk does for file metadata. The bytes are copied because records sit at arbitrary
// offsets: a symbol record, for instance, starts wherever the previous text ended, which need not
// suit the alignment of T.
template <typename T>
T
record_at(const std::string &file, uint64_t offset)
{
	T r;
	EXPECT_LE(offset + sizeof(T), file.size());
	std::memcpy(&r, file.data() + offset, sizeof(T));
	return r;
}

// Runs the library's transform over one stored payload and returns the result as a string, so
// callers need not manage the buffer. olen is the expected decoded size; it stays 0 where the
// container records none, and thread blobs pass the length from their extent. An empty result
// counts as a failure, so this is for payloads that hold something.
std::string
decoded(
    const vkif_section_t &sd, const char *data, uint64_t len, uint64_t olen = 0)
{
	void *out = nullptr;
	uint64_t n = vkif_transform_buffer(&sd, data, len, &out, olen);
	EXPECT_NE(n, 0u) << "section " << sd.id;
	std::string s(static_cast<const char *>(out), n);
	// The transform may hand back the input pointer itself, which belongs to the caller's string.
	// Only a separate buffer may be freed, and only after the copy above.
	if (out != data)
		free(out);
	return s;
}

// The message is a tree of stack objects that point at one another, so it has to be packed before
// returning. The tid is derived as 100 + id, which lets check_thread_section verify a thread from
// the decoded message alone. The register's set field is left untouched on purpose for the default
// value to be checked.
std::string
summary_message(uint64_t id)
{
	SummaryThread__Frame__GpReg reg;
	summary_thread__frame__gp_reg__init(&reg);
	reg.name = const_cast<char *>("rip");
	reg.value = 0x401000;
	SummaryThread__Frame__GpReg *regs[] = {&reg};
	SummaryThread__Frame f;
	summary_thread__frame__init(&f);
	f.basename = const_cast<char *>("app");
	f.path = const_cast<char *>("main.c");
	f.line_num = 12;
	f.n_regs = 1;
	f.regs = regs;
	SummaryThread__Frame *frames[] = {&f};
	SummaryThread t;
	summary_thread__init(&t);
	t.id = id;
	t.tid = 100 + id;
	t.n_frames = 1;
	t.frames = frames;
	return vkif_test::pack(&t.base);
}

// Carries the same id and tid rule as the summary message, so one check serves both. The variable
// gets no error and no error_set, and the reader side expects both to come back absent.
std::string
verbose_message(uint64_t id)
{
	Variable v;
	variable__init(&v);
	v.id = 9;
	v.name_id = 1;
	VerboseThread__Frame f;
	verbose_thread__frame__init(&f);
	f.id = 5;
	Variable *vars[] = {&v};
	f.n_variables = 1;
	f.variables = vars;
	VerboseThread__Frame *frames[] = {&f};
	VerboseThread t;
	verbose_thread__init(&t);
	t.id = id;
	t.tid = 100 + id;
	t.n_frames = 1;
	t.frames = frames;
	return vkif_test::pack(&t.base);
}

std::string
globals_message()
{
	GlobalList__ObjectFile o;
	global_list__object_file__init(&o);
	o.name = const_cast<char *>("libapp.so");
	GlobalList__ObjectFile *objs[] = {&o};
	GlobalList g;
	global_list__init(&g);
	g.n_objects = 1;
	g.objects = objs;
	return vkif_test::pack(&g.base);
}

std::string
memmap_message()
{
	VariableData d;
	variable_data__init(&d);
	d.id = 1;
	d.address = 0x1000;
	uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	// Protobuf-c binary fields take the length first and the pointer second. The array lives on
	// the stack, which is enough because packing copies the bytes.
	d.buffer = {sizeof(bytes), bytes};
	VariableData *map[] = {&d};
	Memmap m;
	memmap__init(&m);
	m.n_map = 1;
	m.map = map;
	return vkif_test::pack(&m.base);
}

std::string
annotations_message()
{
	Annotations__Annotation a;
	annotations__annotation__init(&a);
	a.id = 3;
	a.type = 3;
	a.json = const_cast<char *>("{\"k\":1}");
	Annotations__Annotation *set[] = {&a};
	Annotations m;
	annotations__init(&m);
	m.n_set = 1;
	m.set = set;
	return vkif_test::pack(&m.base);
}

class VkifContainer : public testing::TestWithParam<vkif_compression_t> {
protected:
	void
	SetUp() override
	{
		// A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
		// library that did not initialise.
		ASSERT_TRUE(vkif_test::init());
	}
};

// Walks a thread section: header, extents, then blobs in extent order.
void
check_thread_section(const std::string &file, const vkif_section_t &sd,
    bool verbose, bool globals)
{
	// Extents inside a thread section count from the start of that section, unlike the start_byte
	// values of the section table, which count from the start of the file.
	const char *base = file.data() + sd.start_byte;
	auto h = record_at<vkif_vx_section_header_t>(file, sd.start_byte);
	uint64_t n = h.n_fault_threads + h.n_other_threads;
	ASSERT_EQ(n, 2u);
	// With two threads the header is 24 + 64 = 88 bytes, and 108 when the 20-byte entry for the
	// globals follows the extents.
	EXPECT_EQ(h.header_len, 24 + 32 * n + (globals ? 20 : 0));
	uint64_t expected_start = h.header_len;
	for (uint64_t i = 0; i < n; i++) {
		auto e = record_at<vkif_vx_section_t>(
		    file, sd.start_byte + 24 + 32 * i);
		EXPECT_EQ(e.start_byte, expected_start);
		// Summary blobs are stored as they are, whatever compression the test runs with, so both
		// lengths have to agree.
		if (!verbose) {
			EXPECT_EQ(e.uncompressed_len, e.len);
		}
		std::string blob =
		    decoded(sd, base + e.start_byte, e.len, e.uncompressed_len);
		EXPECT_EQ(blob.size(), e.uncompressed_len);
		const uint8_t *b =
		    reinterpret_cast<const uint8_t *>(blob.data());
		if (verbose) {
			VerboseThread *t =
			    verbose_thread__unpack(nullptr, blob.size(), b);
			// The ASSERT macros return from this helper only, which is why it returns void; the
			// calling test carries on with its next step.
			ASSERT_NE(t, nullptr);
			EXPECT_EQ(t->tid, 100 + t->id);
			ASSERT_EQ(t->n_frames, 1u);
			EXPECT_EQ(t->frames[0]->variables[0]->id, 9u);
			EXPECT_FALSE(t->frames[0]->variables[0]->error_set);
			EXPECT_EQ(t->frames[0]->variables[0]->error, nullptr);
			verbose_thread__free_unpacked(t, nullptr);
		} else {
			SummaryThread *t =
			    summary_thread__unpack(nullptr, blob.size(), b);
			ASSERT_NE(t, nullptr);
			EXPECT_EQ(t->tid, 100 + t->id);
			EXPECT_STREQ(t->frames[0]->path, "main.c");
			// The register's "set" flag defaults to true when not written.
			EXPECT_TRUE(t->frames[0]->regs[0]->set);
			summary_thread__free_unpacked(t, nullptr);
		}
		// Advances by the stored length, not the decoded one, because the blobs lie back to back
		// in their stored form.
		expected_start += e.len;
	}
	// The entry for the globals comes right behind the last extent, at 24 + 32 * 2 = 88, and its
	// start is again relative to the section. Its blob must follow the last thread blob and end
	// exactly where the section ends.
	if (globals) {
		auto g = record_at<vkif_section_t>(
		    file, sd.start_byte + 24 + 32 * n);
		EXPECT_EQ(g.id, VKIF_SECTION_VERBOSE_GLOBAL);
		EXPECT_EQ(g.start_byte, expected_start);
		EXPECT_EQ(
		    h.header_len + (expected_start - h.header_len) + g.len,
		    sd.len);
		std::string blob =
		    decoded(sd, base + g.start_byte, g.len, g.len);
		GlobalList *gl = global_list__unpack(nullptr, blob.size(),
		    reinterpret_cast<const uint8_t *>(blob.data()));
		ASSERT_NE(gl, nullptr);
		EXPECT_STREQ(gl->objects[0]->name, "libapp.so");
		global_list__free_unpacked(gl, nullptr);
	}
}

TEST_P(VkifContainer, EverySectionKindReadsBackAlongTheLayout)
{
	const vkif_compression_t c = GetParam();
	vkif_test::Writer w;
	// Fills every slot of the section table, since the loop below expects a length above zero in
	// each. The summary threads take no compression argument.
	w.signature("{\"frame\":[\"crash\",\"main\"]}")
	    .symbol(1, 1, "crash")
	    .symbol(2, 0, "main")
	    .classifier("segv")
	    .label("team", "core")
	    .tag("nightly")
	    .kv("vostrak.version", "3.1")
	    .kv_int("retries", -2)
	    .message(VKIF_SECTION_METADATA, vkif_test::metadata_message(), c)
	    .message(VKIF_SECTION_MEMMAP, memmap_message(), c)
	    .summary_thread(1, true, summary_message(1))
	    .summary_thread(2, false, summary_message(2))
	    .verbose_thread(1, true, verbose_message(1), c)
	    .verbose_thread(2, false, verbose_message(2), c)
	    .verbose_globals(globals_message(), c)
	    .message(VKIF_SECTION_ANNOTATIONS, annotations_message(), c)
	    .attach("/etc/app.conf", "", "key=value\n", c)
	    .attach("/var/run/app.pid", "app.pid.1", "4242\n", c)
	    .logs({"started", "captured"}, c);
	const std::string file = w.bytes();
	auto h = record_at<vkif_header_t>(file, 0);
	EXPECT_EQ(std::memcmp(h.magic, "JOXE", 4), 0);
	EXPECT_EQ(h.version, 2);

	// Payloads follow the header back to back in table order.
	uint64_t at = VKIF_HEADER_SIZE;
	for (unsigned i = 0; i < VKIF_SECTION_MAX; i++) {
		EXPECT_EQ(h.section_table[i].id, i);
		EXPECT_EQ(h.section_table[i].start_byte, at);
		EXPECT_GT(h.section_table[i].len, 0u) << vkif_section_name(i);
		at += h.section_table[i].len;
	}
	// The chain begins directly behind the last table payload, with no padding between them.
	EXPECT_EQ(h.chain_start, at);

	const vkif_section_t &sig =
	    h.section_table[VKIF_SECTION_SIGNATURE_JSON];
	// The explicit length of 27 keeps the terminator in the comparison: 26 characters of JSON and
	// one NUL.
	EXPECT_EQ(file.substr(sig.start_byte, sig.len),
	    std::string("{\"frame\":[\"crash\",\"main\"]}\0", 27));
	const vkif_section_t &syms = h.section_table[VKIF_SECTION_SYMBOLS];
	auto sh = record_at<vkif_symbol_header_t>(file, syms.start_byte);
	EXPECT_EQ(sh.id, 1u);
	EXPECT_EQ(sh.fault, 1);
	// The text starts 9 bytes into the record, after the 8-byte id and the fault byte, and ends
	// with its own NUL.
	EXPECT_STREQ(file.data() + syms.start_byte + 9, "crash");

	const vkif_section_t &md = h.section_table[VKIF_SECTION_METADATA];
	EXPECT_EQ(md.compression, c);
	vostrak_stat_t st;
	ASSERT_TRUE(vkif_deserialize_stat(
	    &st, &md, file.data() + md.start_byte, md.len));
	EXPECT_EQ(st.cpu.procs_blocked, 1050u);

	const vkif_section_t &mm = h.section_table[VKIF_SECTION_MEMMAP];
	std::string mmb = decoded(mm, file.data() + mm.start_byte, mm.len);
	Memmap *map = memmap__unpack(
	    nullptr, mmb.size(), reinterpret_cast<const uint8_t *>(mmb.data()));
	ASSERT_NE(map, nullptr);
	EXPECT_EQ(map->map[0]->buffer.len, 8u);
	memmap__free_unpacked(map, nullptr);

	const vkif_section_t &an = h.section_table[VKIF_SECTION_ANNOTATIONS];
	std::string anb = decoded(an, file.data() + an.start_byte, an.len);
	Annotations *a = annotations__unpack(
	    nullptr, anb.size(), reinterpret_cast<const uint8_t *>(anb.data()));
	ASSERT_NE(a, nullptr);
	EXPECT_STREQ(a->set[0]->json, "{\"k\":1}");
	annotations__free_unpacked(a, nullptr);

	EXPECT_EQ(h.section_table[VKIF_SECTION_VX_SUMMARY].compression, 0);
	check_thread_section(
	    file, h.section_table[VKIF_SECTION_VX_SUMMARY], false, false);
	check_thread_section(
	    file, h.section_table[VKIF_SECTION_VX_VERBOSE], true, true);

	// The chain: two files, then the logs; each link points at the next.
	uint64_t off = h.chain_start;
	int seen = 0;
	while (off != 0) {
		// A chain entry has the same 20-byte form as a table entry, but its payload follows it
		// directly and start_byte holds the file offset of the next entry, with 0 ending the
		// chain.
		auto e = record_at<vkif_section_t>(file, off);
		EXPECT_EQ(e.compression, c);
		std::string payload = decoded(e, file.data() + off + 20, e.len);
		if (seen < 2) {
			EXPECT_EQ(e.id, VKIF_SECTION_CHAIN_FILE);
			// A file payload is name, NUL, link, NUL, 56 bytes of metadata, then the content. For
			// /var/run/app.pid the name ends at 16 and the link at 26, the metadata starts at 27,
			// and 27 + 56 + 5 content bytes give 88.
			size_t name_end = payload.find('\0');
			size_t link_end = payload.find('\0', name_end + 1);
			auto fm = record_at<vostrak_file_metadata_t>(
			    payload, link_end + 1);
			EXPECT_EQ(payload.size(), link_end + 1 + 56 + fm.size);
			if (seen == 0) {
				EXPECT_EQ(
				    link_end, name_end + 1); // no link: one NUL
			}
		} else {
			EXPECT_EQ(e.id, VKIF_SECTION_CHAIN_LOGS);
			Logs *l = logs__unpack(nullptr, payload.size(),
			    reinterpret_cast<const uint8_t *>(payload.data()));
			ASSERT_NE(l, nullptr);
			ASSERT_EQ(l->n_set, 2u);
			EXPECT_STREQ(l->set[1]->text, "captured");
			logs__free_unpacked(l, nullptr);
			EXPECT_EQ(e.start_byte, 0u);
			EXPECT_EQ(off + 20 + e.len, file.size());
		}
		off = e.start_byte;
		seen++;
	}
	// Without this count a chain that ended early would pass, as the checks inside the loop would
	// just not run.
	EXPECT_EQ(seen, 3);
}

INSTANTIATE_TEST_SUITE_P(Compressions, VkifContainer,
    testing::Values(VKIF_COMPRESSION_NONE, VKIF_COMPRESSION_BZIP2,
        VKIF_COMPRESSION_SNAPPY));

TEST(VkifLayout, AFileWithNoSectionsIsTheHeaderAlone)
{
	vkif_test::Writer w;
	std::string file = w.bytes();
	// Empty sections still get their id and a start right behind the header, but a length of 0,
	// and a chain_start of 0 says there is no chain.
	ASSERT_EQ(file.size(), 330u);
	auto h = record_at<vkif_header_t>(file, 0);
	for (unsigned i = 0; i < VKIF_SECTION_MAX; i++) {
		EXPECT_EQ(h.section_table[i].id, i);
		EXPECT_EQ(h.section_table[i].start_byte, 330u);
		EXPECT_EQ(h.section_table[i].len, 0u);
	}
	EXPECT_EQ(h.chain_start, 0u);
}

TEST(VkifSchema, AnUnknownMetadataFieldIsCarriedAsUnrecognised)
{
	std::string enc = vkif_test::metadata_message();
	// The key is 51 << 3 with wire type 0, which is 408. As a varint that is 0x98 (low seven bits
	// 24, plus the continuation bit) and then 0x03. Appending works because an encoded message is
	// just a sequence of fields.
	enc += std::string("\x98\x03\x05", 3); // field 51, varint 5
	Metadata *m = metadata__unpack(
	    nullptr, enc.size(), reinterpret_cast<const uint8_t *>(enc.data()));
	ASSERT_NE(m, nullptr);
	ASSERT_EQ(m->base.n_unknown_fields, 1u);
	EXPECT_EQ(m->base.unknown_fields[0].tag, 51u);
	metadata__free_unpacked(m, nullptr);
}

} // namespace
