// The writer and the reader: a snapshot written in every compression reads
// back field for field, with shared value nodes still shared; the writer's
// options and omissions; and files the reader refuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vkif.pb-c.h"
#include "vkif_snapshot.h"
#include "vkif_writer.h"
#include "vostrak/mm.h"
#include "vostrak/reader.h"
#include "vostrak/writer.h"

namespace {

// Messages the library logged since the last clear. Both init and the damaged-file loop empty it,
// so that a match cannot come from an earlier step.
std::vector<std::string> logged;

void
record_log(unsigned int, const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	logged.push_back(buf);
}

// Configures the whole library, not one handle, so a test that loops over compressions calls it
// again for each one. It also drops the messages collected so far.
bool
init(vkif_compression_t c)
{
	vkif_config_t conf = {};
	conf.max_variable_depth = 8;
	conf.max_string_length = 128;
	conf.log_level = VOSTRAK_ERR;
	conf.compression = c;
	conf.log = record_log;
	// The plain C allocator is used throughout, which is what lets the tests release library
	// results with free and build model parts with calloc and strdup.
	const vkif_malloc_t m = {
	    [](const char *s) { return strdup(s); }, malloc, realloc, free};
	logged.clear();
	return vkif_init(&conf, &m);
}

// Matches any part of a message, so the expected texts can leave out whatever the library puts
// around them.
bool
logged_containing(const std::string &text)
{
	for (const std::string &l : logged)
		if (l.find(text) != std::string::npos)
			return true;
	return false;
}

// Walks the threads of one list in order, and in each the frames from the innermost outwards. A
// frame without a symbol shows as "-", so it still takes its place in the comparison.
std::vector<std::string>
symbols_of(const vexlund_t &vx, bool fault)
{
	std::vector<std::string> out;
	for (vostrak_thread_t *t = fault ? vx.thread.fault : vx.thread.other;
	     t != nullptr; t = t->linkage)
		for (frame_t *f = t->vexlund; f != nullptr; f = f->linkage)
			out.push_back(f->symbol ? f->symbol : "-");
	return out;
}

std::vector<variable_t *>
variables_of(frame_t *f)
{
	std::vector<variable_t *> out;
	for (variable_t *v = f->variables; v != nullptr; v = v->linkage)
		out.push_back(v);
	return out;
}

// Returns null when the thread has fewer frames than asked for.
frame_t *
frame_at(vostrak_thread_t *t, size_t i)
{
	frame_t *f = t->vexlund;
	while (f != nullptr && i-- > 0)
		f = f->linkage;
	return f;
}

// Gives each test its own directory. write and put both number their files from the same counter
// and leave the newest name in path, so a second file never overwrites the first, and a test can
// open path right after writing.
class VkifSnapshot : public testing::Test {
protected:
	void
	SetUp() override
	{
		// mkdtemp replaces the X characters in place, so it needs a writable array and not a
		// literal.
		char tmpl[] = "/tmp/vkif_snapshot_XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
	}
	void
	TearDown() override
	{
		std::string cmd = "rm -rf '" + dir + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
		// The log lines of a read belong to the library and not to the model, so releasing the
		// model leaves them behind. They are dropped here for the next test to start with none.
		vostrak_array_t *logs = vostrak_deserialized_logs_get();
		vostrak_array_free(logs, free);
	}
	// Writes a model built by `build` into a new file; its bytes.
	template <typename F>
	std::string
	write(F build, unsigned flags = 0, bool *ok = nullptr)
	{
		path = dir + "/snap" + std::to_string(++n) + ".vkif";
		vkif_handle_t *h =
		    vkif_handle_create(path.c_str(), false, false, -1);
		EXPECT_NE(h, nullptr);
		vexlund_t vx = {};
		build(h, &vx);
		bool written = vkif_serialize(h, &vx, flags);
		// A caller that passes ok wants to judge the result itself; otherwise a failed write fails
		// the test.
		if (ok != nullptr)
			*ok = written;
		else
			EXPECT_TRUE(written);
		vexlund_deinit(&vx);
		// The handle is destroyed before the file is read back, so the bytes are those of a
		// finished and closed file.
		vkif_handle_destroy(h);
		std::ifstream in(path, std::ios::binary);
		std::stringstream s;
		s << in.rdbuf();
		return s.str();
	}
	std::string
	put(const std::string &bytes)
	{
		path = dir + "/put" + std::to_string(++n) + ".vkif";
		// The stream is a temporary that is destroyed at the end of the statement, so the file is
		// flushed and closed before its name is returned.
		std::ofstream(path, std::ios::binary) << bytes;
		return path;
	}
	std::string dir, path;
	int n = 0;
};

// A read model with the handle that holds its shared nodes.
struct Read {
	explicit Read(const std::string &path, bool map = true)
	{
		h = vkif_handle_create(path.c_str(), map, true, -1);
		// A handle that could not be created leaves ok false without any attempt to read.
		ok = h != nullptr && vkif_deserialize(h, &vx);
	}
	// The model is released first because its variables refer to nodes held by the handle.
	~Read()
	{
		vexlund_deinit(&vx);
		vkif_handle_destroy(h);
	}
	vkif_handle_t *h = nullptr;
	vexlund_t vx = {};
	bool ok = false;
};

TEST_F(VkifSnapshot, RoundTripInEveryCompression)
{
	const std::string attached = dir + "/attached.txt";
	// These 4 bytes are the size the sample declares for its second attached file, whose content
	// comes from disk.
	std::ofstream(attached) << "disk";
	for (vkif_compression_t c : {VKIF_COMPRESSION_NONE,
	         VKIF_COMPRESSION_BZIP2, VKIF_COMPRESSION_SNAPPY}) {
		SCOPED_TRACE(c);
		ASSERT_TRUE(init(c));
		// The texts are separated by NULs. The leading NUL and the doubled one at the end enclose
		// empty texts, which must not turn up as lines: two are expected back.
		char log_text[] = "\0first line\0second line\0";
		// The library's ring is pointed at this local array. It is emptied again straight after
		// the write, since the array does not outlive the iteration.
		ring_buffer_t *ring = vostrak_logs_get();
		*ring = {sizeof log_text, log_text, log_text + sizeof log_text,
		    log_text};
		write([&](vkif_handle_t *h, vexlund_t *vx) {
			vkif_test::sample_snapshot(h, vx, attached);
		});
		*ring = {};
		const std::string file = path;
		// The same file is read once mapped and once through plain reads, and both have to give
		// the same model.
		for (bool map : {true, false}) {
			Read r(file, map);
			ASSERT_TRUE(r.ok) << testing::PrintToString(logged);
			const vexlund_t &vx = r.vx;
			const vkif_header_t &hd = r.h->header;
			EXPECT_EQ(
			    hd.section_table[VKIF_SECTION_METADATA].compression,
			    c);
			EXPECT_EQ(hd.section_table[VKIF_SECTION_VX_SUMMARY]
			              .compression,
			    VKIF_COMPRESSION_NONE);

			EXPECT_EQ(vx.time, 1700000500);
			EXPECT_EQ(vx.priority, 3u);
			EXPECT_EQ(vx.quality.score, 77u);
			// The sample stores i * 3 in each byte, so index 5 holds 15.
			EXPECT_EQ(vx.uuid[5], 15);
			EXPECT_EQ(vx.pid, 4242);
			EXPECT_STREQ(vx.path, "/opt/app/bin/app");
			EXPECT_STREQ(vx.application_name, "app");
			EXPECT_EQ(vx.max_variable_depth, 4u);
			EXPECT_EQ(vx.st.state, PMODULE_STATUS_TRACED);
			EXPECT_EQ(vx.st.vm.rss, 123456u);
			EXPECT_STREQ(vx.st.uname.machine, "x86_64");
			// The sample sets the fault on the snapshot itself; after reading it is found in the
			// process status.
			EXPECT_TRUE(vx.st.fault.set);
			EXPECT_EQ(vx.st.fault.address, 0xdeadu);
			ASSERT_EQ(vx.pmap.num, 1u);
			EXPECT_STREQ(
			    static_cast<pmap_entry_t *>(vx.pmap.data[0])->path,
			    "/opt/app/bin/app");

			// Threads in list order, frames innermost first.
			ASSERT_EQ(vx.thread.n_fault, 1u);
			ASSERT_EQ(vx.thread.n_other, 1u);
			vostrak_thread_t *ft = vx.thread.fault;
			EXPECT_EQ(ft->tid, 4242);
			EXPECT_EQ(ft->id, 10u);
			EXPECT_STREQ(ft->st.name, "main");
			EXPECT_EQ(ft->st.state, PMODULE_STATUS_SLEEPING);
			EXPECT_EQ(vx.thread.other->tid, 4243);
			EXPECT_EQ(vx.thread.other->st.name, nullptr);
			EXPECT_EQ(symbols_of(vx, true),
			    (std::vector<std::string>{
			        "crash_here", "helper", "helper"}));
			EXPECT_EQ(symbols_of(vx, false),
			    (std::vector<std::string>{"worker", "crash_here"}));
			frame_t *f0 = frame_at(ft, 0), *f1 = frame_at(ft, 1),
			        *f2 = frame_at(ft, 2);
			EXPECT_EQ(f0->flags, VOSTRAK_FRAME_FAULT);
			EXPECT_EQ(f1->flags, VOSTRAK_FRAME_INLINE);
			EXPECT_EQ(f2->flags, VOSTRAK_FRAME_GUESSED);
			EXPECT_STREQ(f0->path, "app.c");
			EXPECT_STREQ(f0->directory, "/src");
			EXPECT_EQ(f0->line, 42u);
			EXPECT_EQ(f0->decl_line, 40u);
			EXPECT_STREQ(f0->basename, "app");
			EXPECT_STREQ(f0->instruction, "mov (%rax),%eax");
			EXPECT_EQ(f0->si.num, 11);
			EXPECT_EQ(f0->si.addr, 0xdeadu);
			// Only the innermost frame was given a signal, so the next one must read back as zero
			// and not inherit it.
			EXPECT_EQ(f1->si.num, 0);
			EXPECT_EQ(f0->registers.ip, 0x401000u + 11 * 0x10);
			EXPECT_EQ(f0->resolver.address, f0->registers.ip);
			EXPECT_STREQ(
			    f0->registers.gps[VOSTRAK_REGISTER_EFLAGS].name,
			    "eflags");
			// Registers hold id * 1000 + index. The frame has id 11 and rbx is index 3, giving
			// 11003.
			EXPECT_EQ(f0->registers.gps[VOSTRAK_REGISTER_RBX].value,
			    11u * 1000 + 3);
			EXPECT_FALSE(
			    f0->registers.gps[VOSTRAK_REGISTER_RSI].set);
			// Only the 24 general registers are carried.
			EXPECT_EQ(f0->registers.gps[VOSTRAK_REGISTER_FP].name,
			    nullptr);

			// Frame variables; one node for the two ints at one address,
			// the member owned by its structure.
			std::vector<variable_t *> v0 = variables_of(f0),
			                          v2 = variables_of(f2);
			ASSERT_EQ(v0.size(), 3u);
			ASSERT_EQ(v2.size(), 2u);
			EXPECT_EQ(f0->n_variables, 3u);
			EXPECT_EQ(variables_of(f1).size(), 0u);
			EXPECT_STREQ(v0[0]->name, "count");
			// Compares pointers, not values: count and alias were written from one node and must
			// come back as one node, though they belong to different frames.
			EXPECT_EQ(v0[0]->node, v2[0]->node);
			EXPECT_STREQ(v0[0]->node->type, "int");
			EXPECT_EQ(v0[0]->node->value.value.ll, 7);
			EXPECT_EQ(v0[0]->node->address, 0x5000u);
			// The sample sets RESOLVED alone. In the frame flagged as faulting the FAULT bit is
			// there as well after reading, while alias, which shares the node but sits in another
			// frame, does not get it. The state thus belongs to the variable and not to the node.
			EXPECT_EQ(v0[0]->state,
			    VOSTRAK_VARIABLE_RESOLVED | VOSTRAK_VARIABLE_FAULT);
			EXPECT_EQ(v2[0]->state, VOSTRAK_VARIABLE_RESOLVED);
			EXPECT_EQ(v0[2]->owner, v0[1]);
			EXPECT_EQ(v0[2]->offset, 8);
			EXPECT_EQ(v0[2]->node->value.value.ll, -9);
			EXPECT_EQ(v0[1]->node->value.vx_type, VOSTRAK_VX_TUPLE);
			EXPECT_STREQ(v2[1]->error, "optimized out");
			// The register value lies at address 0 and so outside the memory map, yet its node has
			// to survive the trip with value and error text.
			EXPECT_EQ(v2[1]->node->value.value.ull, 99u);
			EXPECT_EQ(v2[1]->node->address, 0u);

			// Thread-local and global variables by object and unit.
			global_variable_iterator_t it;
			global_variable_iterator_result_t res;
			// Null filters let everything through.
			global_variable_iterator_init(
			    &it, &ft->variables, nullptr, nullptr);
			ASSERT_TRUE(global_variable_iterator_next(&it, &res));
			EXPECT_STREQ(res.variable->name, "tls");
			EXPECT_STREQ(res.obj_name, "libc.so.6");
			EXPECT_STREQ(res.cu_name, "tls.c");
			EXPECT_EQ(vx.variables.n_variable, 2u);
			EXPECT_EQ(vx.variables.n_cu, 2u);
			// The filters need only part of a name. Both globals are in app, but just g2 is in
			// b.c, so the iterator yields it and then ends.
			global_variable_iterator_init(
			    &it, &vx.variables, "ap", "b.");
			ASSERT_TRUE(global_variable_iterator_next(&it, &res));
			EXPECT_STREQ(res.variable->name, "g2");
			EXPECT_EQ(res.variable->node->value.value.ll, 2);
			EXPECT_FALSE(global_variable_iterator_next(&it, &res));

			// Attributes, classifiers and labels with their references.
			ASSERT_EQ(vx.kv_strings.num, 1u);
			EXPECT_STREQ(
			    static_cast<kv_t *>(vx.kv_strings.data[0])->value.s,
			    "west");
			ASSERT_EQ(vx.kv_ints.num, 1u);
			EXPECT_EQ(
			    static_cast<kv_t *>(vx.kv_ints.data[0])->value.i,
			    3u);
			// The byte total is rebuilt while reading and counts the terminators: 7 + 5 = 12.
			EXPECT_EQ(vx.kvs_len, sizeof "region" + sizeof "west");
			ASSERT_EQ(vx.tags.num, 1u);
			ASSERT_EQ(vx.classifiers.num, 1u);
			auto *cl =
			    static_cast<classifier_t *>(vx.classifiers.data[0]);
			EXPECT_STREQ(cl->name, "segv");
			ASSERT_EQ(cl->objects.num, 1u);
			// Object ids survive unchanged, so the reference still names the innermost frame, and
			// the label's 10 still names its thread.
			EXPECT_EQ(cl->objects.data[0], 11u);
			ASSERT_EQ(vx.labels.num, 1u);
			auto *lb = static_cast<label_t *>(vx.labels.data[0]);
			// The 3 bytes are "ab" and its NUL, which is what lets the next check treat the data
			// as a C string.
			EXPECT_EQ(lb->dlen, 3u);
			EXPECT_STREQ(reinterpret_cast<char *>(lb->data), "ab");
			ASSERT_EQ(lb->objects.num, 1u);
			EXPECT_EQ(lb->objects.data[0], 10u);
			ASSERT_EQ(vx.annotations.num, 1u);
			EXPECT_STREQ(
			    static_cast<annotation_t *>(vx.annotations.data[0])
			        ->json,
			    "{\"note\":1}");
			ASSERT_NE(vx.sig, nullptr);
			EXPECT_STREQ(vx.sig->json,
			    "{\"frame\":[\"crash_here\",\"helper\"]}");
			EXPECT_STREQ(vx.sig->key, "k1");
			EXPECT_EQ(vx.sig->sha256[31], 0xa0 + 31);

			// Both attached files, one read from disk, then the log.
			ASSERT_EQ(vx.attached_files.num, 2u);
			auto *af0 = static_cast<vostrak_file_t *>(
			    vx.attached_files.data[0]);
			auto *af1 = static_cast<vostrak_file_t *>(
			    vx.attached_files.data[1]);
			EXPECT_STREQ(af0->name, "/var/log/app.log");
			EXPECT_EQ(af0->link, nullptr);
			// The declared size of 5 does not count a terminator, so the text is built with an
			// explicit length.
			EXPECT_EQ(
			    std::string(reinterpret_cast<char *>(af0->data), 5),
			    "hello");
			EXPECT_STREQ(af1->link, "target.txt");
			EXPECT_EQ(
			    std::string(reinterpret_cast<char *>(af1->data), 4),
			    "disk");
			vostrak_array_t *logs = vostrak_deserialized_logs_get();
			ASSERT_EQ(logs->num, 2u);
			EXPECT_STREQ(
			    static_cast<char *>(logs->data[0]), "first line");
			EXPECT_STREQ(
			    static_cast<char *>(logs->data[1]), "second line");
			// Emptied after every read because the list outlives the model; the next round again
			// expects exactly two lines.
			vostrak_array_free(logs, free);
		}
	}
}

// The SYMBOLS payload of a file: per record its id, fault byte and text.
struct SymbolRecord {
	uint64_t id;
	uint8_t fault;
	std::string text;
};
std::vector<SymbolRecord>
symbol_records(const std::string &file)
{
	vkif_header_t h;
	std::memcpy(&h, file.data(), sizeof h);
	const vkif_section_t &sd = h.section_table[VKIF_SECTION_SYMBOLS];
	std::vector<SymbolRecord> out;
	// Records have no count or length of their own. The walk goes from text to text until the
	// section's length is used up, and "crash_here", for example, takes 9 + 10 + 1 = 20 bytes.
	size_t at = sd.start_byte, end = sd.start_byte + sd.len;
	while (at < end) {
		vkif_symbol_header_t sh;
		std::memcpy(&sh, file.data() + at, sizeof sh);
		at += sizeof sh;
		std::string text(file.c_str() + at);
		at += text.size() + 1;
		out.push_back({sh.id, sh.fault, text});
	}
	return out;
}

// Single sections of a mapped file, in every compression: the model's
// arrays, symbol records, and the decompressed protobuf payloads, one per
// thread for the thread sections.
TEST_F(VkifSnapshot, SectionsOnDemandFromAMappedFile)
{
	// Accepts null and gives an empty list, so a section that was refused fails on the size check
	// instead of being dereferenced.
	auto chunks = [](vostrak_array_t *a) {
		std::vector<vkif_ffi_data_t *> out;
		for (size_t i = 0; a != nullptr && i < a->num; i++)
			out.push_back(
			    static_cast<vkif_ffi_data_t *>(a->data[i]));
		return out;
	};
	// vostrak_array_free handles the elements and the storage but not the array object, which is
	// freed separately. This is for arrays made for the caller, not for those of the model.
	auto release = [](vostrak_array_t *a, void (*fr)(void *)) {
		vostrak_array_free(a, fr);
		free(a);
	};
	// A chunk owns a decompressed copy in buf, so that buffer goes before the chunk itself.
	auto release_chunk = [](void *e) {
		free(static_cast<vkif_ffi_data_t *>(e)->buf);
		free(e);
	};
	for (vkif_compression_t c : {VKIF_COMPRESSION_NONE,
	         VKIF_COMPRESSION_BZIP2, VKIF_COMPRESSION_SNAPPY}) {
		SCOPED_TRACE(c);
		ASSERT_TRUE(init(c));
		write([&](vkif_handle_t *h, vexlund_t *vx) {
			vkif_test::sample_snapshot(h, vx, "");
		});
		{
			// Only mapped handles, and only the twelve table entries.
			vkif_handle_t *plain =
			    vkif_handle_create(path.c_str(), false, true, -1);
			ASSERT_NE(plain, nullptr);
			EXPECT_EQ(vkif_section_get(plain, VKIF_SECTION_TAGS),
			    nullptr);
			EXPECT_TRUE(logged_containing(
			    "Cannot retrieve section from NULL vexlund."));
			vkif_handle_destroy(plain);
		}
		vkif_handle_t *h =
		    vkif_handle_create(path.c_str(), true, true, -1);
		ASSERT_NE(h, nullptr);
		// VKIF_SECTION_MAX is one past the last valid id, the nearest value that must be refused.
		EXPECT_EQ(vkif_section_get(h, VKIF_SECTION_MAX), nullptr);
		EXPECT_TRUE(logged_containing(
		    "Cannot retrieve section: invalid section id."));
		// The model that belongs to a mapped handle. Comparing addresses with its members below
		// shows which sections are handed out without a copy.
		vexlund_t *model = h->map.vx;

		vostrak_array_t *sig =
		    vkif_section_get(h, VKIF_SECTION_SIGNATURE_JSON);
		ASSERT_NE(sig, nullptr);
		ASSERT_EQ(sig->num, 1u);
		EXPECT_STREQ(static_cast<char *>(sig->data[0]),
		    "{\"frame\":[\"crash_here\",\"helper\"]}");
		release(sig, nullptr);

		vostrak_array_t *syms =
		    vkif_section_get(h, VKIF_SECTION_SYMBOLS);
		ASSERT_NE(syms, nullptr);
		std::map<std::string, bool> fault;
		for (size_t i = 0; i < syms->num; i++) {
			auto *s = static_cast<vkif_symbol_t *>(syms->data[i]);
			fault[s->sym] = s->h.fault != 0;
		}
		// crash_here also occurs in the other thread, but the faulting thread entered it first.
		// worker occurs only in the other thread, so its flag is false.
		EXPECT_TRUE(fault.at("crash_here"));
		EXPECT_TRUE(fault.at("helper"));
		EXPECT_FALSE(fault.at("worker"));
		// Each symbol record owns its text, so both are freed. The signature above was released
		// without an element function.
		release(syms, [](void *e) {
			free(static_cast<vkif_symbol_t *>(e)->sym);
			free(e);
		});

		// The model's own arrays, kept by the handle.
		vostrak_array_t *a =
		    vkif_section_get(h, VKIF_SECTION_CLASSIFIERS);
		// Equal pointers mean the array is still in use by the handle, so none of the five checked
		// this way is passed to release.
		ASSERT_EQ(a, &model->classifiers);
		ASSERT_EQ(a->num, 1u);
		EXPECT_STREQ(
		    static_cast<classifier_t *>(a->data[0])->name, "segv");
		a = vkif_section_get(h, VKIF_SECTION_LABELS);
		ASSERT_EQ(a, &model->labels);
		ASSERT_EQ(a->num, 1u);
		EXPECT_STREQ(static_cast<label_t *>(a->data[0])->name, "owner");
		a = vkif_section_get(h, VKIF_SECTION_TAGS);
		ASSERT_EQ(a, &model->tags);
		ASSERT_EQ(a->num, 1u);
		EXPECT_STREQ(static_cast<char *>(a->data[0]), "nightly");
		a = vkif_section_get(h, VKIF_SECTION_KV_STRINGS);
		ASSERT_EQ(a, &model->kv_strings);
		ASSERT_EQ(a->num, 1u);
		EXPECT_STREQ(static_cast<kv_t *>(a->data[0])->value.s, "west");
		a = vkif_section_get(h, VKIF_SECTION_KV_INTS);
		ASSERT_EQ(a, &model->kv_ints);
		ASSERT_EQ(a->num, 1u);
		EXPECT_EQ(static_cast<kv_t *>(a->data[0])->value.i, 3u);

		// Whole protobuf payloads, decompressed.
		a = vkif_section_get(h, VKIF_SECTION_METADATA);
		ASSERT_EQ(chunks(a).size(), 1u);
		Metadata *md = metadata__unpack(
		    nullptr, chunks(a)[0]->len, chunks(a)[0]->buf);
		ASSERT_NE(md, nullptr);
		EXPECT_EQ(md->pid, 4242u);
		metadata__free_unpacked(md, nullptr);
		release(a, release_chunk);
		a = vkif_section_get(h, VKIF_SECTION_MEMMAP);
		ASSERT_EQ(chunks(a).size(), 1u);
		Memmap *mm = memmap__unpack(
		    nullptr, chunks(a)[0]->len, chunks(a)[0]->buf);
		ASSERT_NE(mm, nullptr);
		memmap__free_unpacked(mm, nullptr);
		release(a, release_chunk);
		a = vkif_section_get(h, VKIF_SECTION_ANNOTATIONS);
		ASSERT_EQ(chunks(a).size(), 1u);
		Annotations *an = annotations__unpack(
		    nullptr, chunks(a)[0]->len, chunks(a)[0]->buf);
		ASSERT_NE(an, nullptr);
		ASSERT_EQ(an->n_set, 1u);
		EXPECT_STREQ(an->set[0]->json, "{\"note\":1}");
		annotations__free_unpacked(an, nullptr);
		release(a, release_chunk);

		// One chunk per thread, fault threads marked; the verbose
		// section ends with the global variables.
		a = vkif_section_get(h, VKIF_SECTION_VX_SUMMARY);
		// The tid and the fault mark come from different places, the decoded message and the
		// chunk. Comparing them as pairs shows that the mark sits on the right thread.
		std::vector<std::pair<uint64_t, bool>> threads;
		for (vkif_ffi_data_t *d : chunks(a)) {
			SummaryThread *t =
			    summary_thread__unpack(nullptr, d->len, d->buf);
			ASSERT_NE(t, nullptr);
			threads.push_back({t->tid, d->fault});
			summary_thread__free_unpacked(t, nullptr);
		}
		EXPECT_EQ(threads,
		    (std::vector<std::pair<uint64_t, bool>>{
		        {4242, true}, {4243, false}}));
		release(a, release_chunk);
		a = vkif_section_get(h, VKIF_SECTION_VX_VERBOSE);
		std::vector<vkif_ffi_data_t *> v = chunks(a);
		// Two threads and then the globals; the last chunk is a different message type and must be
		// decoded as such.
		ASSERT_EQ(v.size(), 3u);
		threads.clear();
		for (size_t i = 0; i < 2; i++) {
			VerboseThread *t = verbose_thread__unpack(
			    nullptr, v[i]->len, v[i]->buf);
			ASSERT_NE(t, nullptr);
			threads.push_back({t->tid, v[i]->fault});
			verbose_thread__free_unpacked(t, nullptr);
		}
		EXPECT_EQ(threads,
		    (std::vector<std::pair<uint64_t, bool>>{
		        {4242, true}, {4243, false}}));
		GlobalList *g =
		    global_list__unpack(nullptr, v[2]->len, v[2]->buf);
		ASSERT_NE(g, nullptr);
		EXPECT_FALSE(v[2]->fault);
		EXPECT_EQ(g->n_objects, 1u);
		global_list__free_unpacked(g, nullptr);
		release(a, release_chunk);
		vkif_handle_destroy(h);
	}
	{
		// An entry that claims another section's id is refused.
		std::string bytes = write([&](vkif_handle_t *h, vexlund_t *vx) {
			vkif_test::sample_snapshot(h, vx, "");
		});
		// Finds the id of the TAGS entry inside the file: the start of the table, plus the entries
		// before it, plus the place of the id in an entry.
		size_t tags = offsetof(vkif_header_t, section_table) +
		    VKIF_SECTION_TAGS * sizeof(vkif_section_t) +
		    offsetof(vkif_section_t, id);
		// The slot still has its own position and length and only the id disagrees, so a refusal
		// can come from nothing but that check.
		bytes[tags] = VKIF_SECTION_METADATA;
		vkif_handle_t *h =
		    vkif_handle_create(put(bytes).c_str(), true, true, -1);
		ASSERT_NE(h, nullptr);
		EXPECT_EQ(vkif_section_get(h, VKIF_SECTION_TAGS), nullptr);
		EXPECT_TRUE(
		    logged_containing("Invalid section passed to read TAGS"));
		vkif_handle_destroy(h);
	}
	// An empty section gives none.
	ASSERT_TRUE(init(VKIF_COMPRESSION_NONE));
	// A build that does nothing gives a file whose table entries have length 0.
	write([](vkif_handle_t *, vexlund_t *) {});
	vkif_handle_t *h = vkif_handle_create(path.c_str(), true, true, -1);
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(h->header.section_table[VKIF_SECTION_TAGS].len, 0u);
	EXPECT_EQ(vkif_section_get(h, VKIF_SECTION_TAGS), nullptr);
	vkif_handle_destroy(h);
}

TEST_F(VkifSnapshot, SymbolsAreSharedAndKeepTheirFirstFaultFlag)
{
	ASSERT_TRUE(init(VKIF_COMPRESSION_NONE));
	std::string file = write([](vkif_handle_t *h, vexlund_t *vx) {
		vkif_test::sample_snapshot(h, vx, "");
	});
	// The fault list comes first: crash_here is entered by the faulting
	// thread and helper's two frames share one record.
	std::vector<SymbolRecord> syms = symbol_records(file);
	// Five frames give three records: crash_here, helper, helper, worker and crash_here again.
	ASSERT_EQ(syms.size(), 3u);
	EXPECT_EQ(syms[0].text, "crash_here");
	EXPECT_EQ(syms[0].fault, 1);
	EXPECT_EQ(syms[1].text, "helper");
	EXPECT_EQ(syms[2].text, "worker");
	EXPECT_EQ(syms[2].fault, 0);
	// Ids follow the order in which symbols are entered, starting at 1, so the third symbol has id
	// 3.
	EXPECT_EQ(syms[2].id, 3u);

	// Entered first from a kernel frame, which enters with fault 0, a
	// symbol keeps fault 0 when a faulting frame meets it later.
	file = write([](vkif_handle_t *, vexlund_t *vx) {
		vostrak_thread_t *a =
		    vkif_test::add_thread(vx, 1, 2, true, nullptr);
		// Built by hand because add_frame puts its frames on the user list. Memory from calloc and
		// strdup is fine here, as init gave the library the same allocator.
		auto *k = static_cast<frame_t *>(calloc(1, sizeof(frame_t)));
		k->id = 3;
		k->r_s = VOSTRAK_RS_SYMBOL;
		k->symbol = strdup("shared");
		vostrak_thread_frame_append(a, k, true);
		vostrak_thread_t *b =
		    vkif_test::add_thread(vx, 4, 5, true, nullptr);
		vkif_test::add_frame(b, 6, "shared");
	});
	syms = symbol_records(file);
	ASSERT_EQ(syms.size(), 1u);
	// The user frame of the second faulting thread meets a symbol that is already there, and the
	// existing record is not changed.
	EXPECT_EQ(syms[0].fault, 0);
	Read r(put(file));
	ASSERT_TRUE(r.ok);
	ASSERT_NE(r.vx.thread.fault->kvexlund, nullptr);
	EXPECT_STREQ(r.vx.thread.fault->kvexlund->symbol, "shared");
	// The frame was appended as a kernel frame, so it comes back on the separate kernel list and
	// counts there.
	EXPECT_EQ(r.vx.thread.fault->n_k_frame, 1u);
}

TEST_F(VkifSnapshot, WriterOptionsAndOmissions)
{
	ASSERT_TRUE(init(VKIF_COMPRESSION_BZIP2));
	// Without registers: zero register fields and no register entries.
	std::string file =
	    write([](vkif_handle_t *h,
	              vexlund_t *vx) { vkif_test::sample_snapshot(h, vx, ""); },
	        VKIF_SERIALIZE_NO_REGISTERS);
	{
		Read r(put(file));
		ASSERT_TRUE(r.ok);
		frame_t *f = r.vx.thread.fault->vexlund;
		EXPECT_EQ(f->registers.ip, 0u);
		EXPECT_EQ(f->registers.sp, 0u);
		EXPECT_EQ(f->registers.gps[0].name, nullptr);
		// The frame's address is stored apart from the registers and survives without them:
		// 0x401000 + 0xb0.
		EXPECT_EQ(f->resolver.address, 0x401000u + 11 * 0x10);
	}

	// Depth 0: no verbose section, registers still there; no attached
	// files and an empty log ring: no chain.
	file = write([](vkif_handle_t *h, vexlund_t *vx) {
		// This model never sets max_variable_depth, so it stays 0 from the zeroed snapshot. The
		// frame still gets a variable and the VARIABLES bit, which shows that the depth alone
		// keeps the verbose section out.
		vostrak_thread_t *t =
		    vkif_test::add_thread(vx, 1, 100, true, "solo");
		frame_t *f = vkif_test::add_frame(t, 2, "only");
		f->r_s |= VOSTRAK_RS_VARIABLES;
		frame_variable_append(f,
		    vkif_test::make_variable(
		        h, "x", "int", 0x10, 1, 0, nullptr));
	});
	vkif_header_t hd;
	std::memcpy(&hd, file.data(), sizeof hd);
	EXPECT_EQ(hd.section_table[VKIF_SECTION_VX_VERBOSE].len, 0u);
	EXPECT_EQ(hd.chain_start, 0u);
	EXPECT_EQ(hd.version, VKIF_VERSION);
	{
		Read r(put(file));
		ASSERT_TRUE(r.ok);
		// Registers travel in the summary section, so they are here although there is no verbose
		// one. Frame 2 has ip 0x401020.
		EXPECT_EQ(r.vx.thread.fault->vexlund->registers.ip,
		    0x401000u + 2 * 0x10);
		// The variable is gone after reading, because the section that would carry it was not
		// written.
		EXPECT_EQ(r.vx.thread.fault->vexlund->variables, nullptr);
	}

	// An attached file that cannot be read is left out; the rest of the
	// file is written.
	file = write([&](vkif_handle_t *h, vexlund_t *vx) {
		vkif_test::sample_snapshot(h, vx, dir + "/missing");
	});
	EXPECT_TRUE(logged_containing(
	    "failed to copy attached file '" + dir + "/missing'"));
	{
		Read r(put(file));
		ASSERT_TRUE(r.ok);
		// Only the file whose content was in memory is left.
		EXPECT_EQ(r.vx.attached_files.num, 1u);
	}
}

TEST_F(VkifSnapshot, ReaderRefusesDamagedFiles)
{
	ASSERT_TRUE(init(VKIF_COMPRESSION_NONE));
	const std::string good = write([](vkif_handle_t *h, vexlund_t *vx) {
		vkif_test::sample_snapshot(h, vx, "");
	});

	// A summary frame with 28 registers.
	auto summary = [](size_t regs, uint64_t symbol_id) {
		// The number of registers and the symbol id are parameters so that one builder serves both
		// refused and accepted files. The frame always has id 2, which the verbose case relies on.
		// Packing happens before the vectors go out of scope.
		SummaryThread t = SUMMARY_THREAD__INIT;
		t.id = 1;
		t.tid = 7;
		SummaryThread__Frame f = SUMMARY_THREAD__FRAME__INIT;
		f.id = 2;
		f.symbol_id = symbol_id;
		std::vector<SummaryThread__Frame__GpReg> rs(regs);
		std::vector<SummaryThread__Frame__GpReg *> rp;
		for (auto &r : rs) {
			summary_thread__frame__gp_reg__init(&r);
			rp.push_back(&r);
		}
		f.n_regs = regs;
		f.regs = rp.data();
		SummaryThread__Frame *fp = &f;
		t.n_frames = 1;
		t.frames = &fp;
		return vkif_test::pack(&t.base);
	};
	std::string bad_magic = good;
	// Turns the X of JOXE into Y, so a single wrong letter must be enough for a refusal.
	bad_magic[2] = 'Y';
	vkif_header_t v3;
	std::memcpy(&v3, good.data(), sizeof v3);
	v3.version = 3;
	std::string version3 = good;
	std::memcpy(version3.data(), &v3, sizeof v3);
	// A length past the end of the file, never allocated.
	vkif_header_t huge;
	std::memcpy(&huge, good.data(), sizeof huge);
	// Larger than any real file, so the length has to be compared with the file before it is used
	// to allocate.
	huge.section_table[VKIF_SECTION_KV_STRINGS].len = UINT64_C(1) << 62;
	std::string huge_len = good;
	std::memcpy(huge_len.data(), &huge, sizeof huge);
	// The refusal of an unknown version names the program that wrote the file if the attributes
	// say so. One writer has no such attribute and the other says 9.1, which covers both messages.
	vkif_test::Writer without_kv;
	without_kv.header.version = 3;
	vkif_test::Writer versioned;
	versioned.kv("vostrak.version", "9.1");
	versioned.header.version = 3;

	vkif_test::Writer verbose_mismatch;
	// Thread id and tid agree between the two sections, so the one mismatch is the frame: 99 in
	// the verbose part against 2 in the summary.
	verbose_mismatch.summary_thread(7, true, summary(0, 0));
	VerboseThread vt = VERBOSE_THREAD__INIT;
	vt.id = 1;
	vt.tid = 7;
	VerboseThread__Frame vf = VERBOSE_THREAD__FRAME__INIT;
	vf.id = 99;
	VerboseThread__Frame *vfp = &vf;
	vt.n_frames = 1;
	vt.frames = &vfp;
	verbose_mismatch.verbose_thread(
	    7, true, vkif_test::pack(&vt.base), VKIF_COMPRESSION_NONE);

	// Pairs each file with a part of the message it must cause, which shows that it was refused
	// for the intended reason and not for some other one.
	struct {
		const char *what;
		std::string bytes;
		const char *message;
	} cases[] = {
	    {"magic", bad_magic, "invalid file format detected"},
	    {"length past the end", huge_len, "unable to read kv_strings"},
	    {"version 3 without attributes", without_kv.bytes(),
	        "(generated by unknown version)"},
	    {"version 3", versioned.bytes(), "(generated by 9.1)"},
	    {"28 registers",
	        vkif_test::Writer()
	            .summary_thread(7, true, summary(28, 0))
	            .bytes(),
	        "invalid gp register count"},
	    {"missing symbol",
	        vkif_test::Writer()
	            .summary_thread(7, true, summary(3, 5))
	            .bytes(),
	        "Couldn't find reverse symbol."},
	    {"verbose frame unknown", verbose_mismatch.bytes(),
	        "Verbose Frame: 99 not found"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Messages from the previous case would otherwise satisfy this one.
		logged.clear();
		Read r(put(c.bytes));
		EXPECT_FALSE(r.ok);
		EXPECT_TRUE(logged_containing(c.message))
		    << testing::PrintToString(logged);
	}
	// Thread sections that name no threads (found by fuzzing: the empty
	// list of thread extents was copied from a null buffer) read as none.
	for (vkif_section_id_t id :
	    {VKIF_SECTION_VX_SUMMARY, VKIF_SECTION_VX_VERBOSE}) {
		SCOPED_TRACE(id);
		vkif_vx_section_header_t none = {};
		// The header counts no threads and gives its own size as length, so there are neither
		// extents nor blobs after it.
		none.header_len = sizeof none;
		Read empty(put(
		    vkif_test::Writer()
		        .section(id, id, VKIF_COMPRESSION_NONE,
		            VKIF_FORMAT_PROTOBUF,
		            std::string(reinterpret_cast<const char *>(&none),
		                sizeof none))
		        .bytes()));
		EXPECT_TRUE(empty.ok) << testing::PrintToString(logged);
		EXPECT_EQ(empty.vx.thread.fault, nullptr);
	}
	// The good file reads; with 27 registers a frame still reads.
	Read ok(put(good));
	EXPECT_TRUE(ok.ok);
	// The other side of the register limit: 27 are accepted where 28 were refused. The symbol with
	// id 5 is supplied this time, so the lookup that failed in the table above succeeds.
	Read regs(put(vkif_test::Writer()
	                  .symbol(5, 1, "f")
	                  .summary_thread(7, true, summary(27, 5))
	                  .bytes()));
	EXPECT_TRUE(regs.ok) << testing::PrintToString(logged);
	EXPECT_STREQ(regs.vx.thread.fault->vexlund->symbol, "f");
}

TEST(VkifMemoryMap,
    NodesAreSharedPerAddressAndTypeAndReleasedWithTheirLastReference)
{
	ASSERT_TRUE(init(VKIF_COMPRESSION_NONE));
	// With neither a path nor a descriptor the handle serves only as the owner of a memory map.
	vkif_handle_t *h = vkif_handle_create(nullptr, false, false, -1);
	ASSERT_NE(h, nullptr);
	variable_t *a =
	    vkif_test::make_variable(h, "a", "int", 0x100, 1, 0, nullptr);
	variable_t *b =
	    vkif_test::make_variable(h, "b", "int", 0x100, 1, 0, nullptr);
	variable_t *c =
	    vkif_test::make_variable(h, "c", "long", 0x100, 1, 0, nullptr);
	variable_t *r =
	    vkif_test::make_variable(h, "r", "int", 0, 1, 0, nullptr);
	// a and b agree in address and type and share a node. c has the same address but another type,
	// so it gets its own, and both nodes hang on one address entry.
	EXPECT_EQ(a->node, b->node);
	EXPECT_NE(a->node, c->node);
	// The variable at address 0 has a node without an entry. It is not counted in the map and
	// cannot be looked up by address.
	EXPECT_EQ(r->node->entry, nullptr);
	EXPECT_EQ(vostrak_mm_n_vars(h), 2u);
	ASSERT_NE(vostrak_mm_address_get(h, 0x100), nullptr);
	EXPECT_EQ(vostrak_mm_address_get(h, 0x100)->n_vars, 2u);
	EXPECT_EQ(vostrak_mm_address_get(h, 0), nullptr);

	// The node stays, because b still refers to it; it goes with the next call, when the last
	// reference is dropped.
	vostrak_mm_variable_delref(h, a);
	EXPECT_EQ(vostrak_mm_n_vars(h), 2u);
	vostrak_mm_variable_delref(h, b);
	EXPECT_EQ(vostrak_mm_n_vars(h), 1u);
	vostrak_mm_variable_delref(h, c);
	EXPECT_EQ(vostrak_mm_n_vars(h), 0u);
	// When the last node at an address goes, the entry for that address goes with it.
	EXPECT_EQ(vostrak_mm_address_get(h, 0x100), nullptr);
	// A node outside the map is released through the same call, so callers need not tell the two
	// kinds apart.
	vostrak_mm_variable_delref(h, r);
	// These variables were never put into a model, so nothing else would free them. Their nodes
	// are already gone.
	for (variable_t *v : {a, b, c, r}) {
		free(v->name);
		free(v);
	}
	vkif_handle_destroy(h);
}

// Bit-fields share a storage unit's address and type but not a value: a
// node is shared only with the same bit offset and size.
TEST(VkifMemoryMap, BitFieldsOfOneStorageUnitKeepTheirOwnNodes)
{
	ASSERT_TRUE(init(VKIF_COMPRESSION_NONE));
	vkif_handle_t *h = vkif_handle_create(nullptr, false, false, -1);
	ASSERT_NE(h, nullptr);
	// Creates and inserts a node without looking it up first, so null is passed where
	// make_variable passes the entry it found. The bit position is set before the insert, as it is
	// part of what tells two nodes apart.
	auto node = [&](uint32_t offset, uint32_t size) {
		mm_variable_t *n = vostrak_mm_variable_new(h, nullptr);
		n->address = 0x200;
		n->type = strdup("unsigned int");
		n->bit_offset = offset;
		n->bit_size = size;
		EXPECT_TRUE(vostrak_mm_variable_insert(h, n, nullptr));
		return n;
	};
	// Bits 29 to 31 and bits 24 to 28 of the same 32-bit unit, side by side without overlap.
	mm_variable_t *bits_a = node(29, 3);
	mm_variable_t *bits_b = node(24, 5);
	mm_address_t *entry = nullptr;
	EXPECT_EQ(vostrak_mm_variable_get(
	              h, 0x200, "unsigned int", &entry, 29, 3),
	    bits_a);
	EXPECT_EQ(vostrak_mm_variable_get(
	              h, 0x200, "unsigned int", &entry, 24, 5),
	    bits_b);
	// The whole unit, no bit-field, shares neither.
	EXPECT_EQ(vostrak_mm_variable_get(h, 0x200, "unsigned int", &entry),
	    nullptr);
	// The lookup found no matching node but still reports the entry for the address, which holds
	// the two bit-field nodes.
	ASSERT_NE(entry, nullptr);
	EXPECT_EQ(entry->n_vars, 2u);
	vkif_handle_destroy(h);
}

// The damage check without reading, and the whole read (a file checked
// whole without being kept): every table section must decompress and
// decode and the chain must be whole, and both name the part that does
// not read, the same one, in every compression. Raw sections are checked
// record by record, which the whole read is not: texts must be UTF-8 and
// end where their section ends, symbol ids are given once. A file cut
// inside an attached file is whole up to it.
TEST_F(VkifSnapshot, CheckNamesTheDamagedSectionWithoutReadingIt)
{
	for (vkif_compression_t compression : {VKIF_COMPRESSION_BZIP2,
	         VKIF_COMPRESSION_SNAPPY, VKIF_COMPRESSION_NONE}) {
		SCOPED_TRACE(compression);
		ASSERT_TRUE(init(compression));
		const std::string good =
		    vkif_test::serialized([](vkif_handle_t *h, vexlund_t *vx) {
			    vkif_test::sample_snapshot(h, vx, "");
		    });
		ASSERT_FALSE(good.empty());
		const char *failed = "unset";
		std::vector<vkif_stack_frame> stack;
		// Both functions take the same arguments, so one loop holds them to the same results.
		for (auto *whole : {vkif_check, vkif_verify}) {
			// The start value is neither null nor a section name, so the null expected below must
			// have been written by the call.
			failed = "unset";
			stack.clear();
			EXPECT_TRUE(
			    whole(good.data(), good.size(), &failed, &stack));
			EXPECT_EQ(failed, nullptr);
			ASSERT_FALSE(stack.empty());
			// The stack starts with the innermost frame of the faulting thread.
			EXPECT_EQ(stack.front().function, "crash_here");
		}

		vkif_header_t hd;
		memcpy(&hd, good.data(), sizeof hd);
		const struct {
			unsigned id;
			const char *name;
		} sections[] = {{VKIF_SECTION_METADATA, "metadata"},
		    {VKIF_SECTION_MEMMAP, "memmap"},
		    {VKIF_SECTION_VX_SUMMARY, "summary"},
		    {VKIF_SECTION_VX_VERBOSE, "verbose"}};
		for (const auto &c : sections) {
			const vkif_section_t &sd = hd.section_table[c.id];
			SCOPED_TRACE(c.name);
			// More than 16 bytes means that 8 bytes from the middle on stay inside the section.
			// With 17, for example, bytes 8 to 15 change.
			ASSERT_GT(sd.len, 16u);
			std::string bad = good;
			for (int i = 0; i < 8; i++)
				bad[sd.start_byte + sd.len / 2 + i] ^= 0x5a;
			// Starts as null, so the name compared below can only come from this call.
			const char *verified = nullptr;
			EXPECT_FALSE(
			    vkif_verify(bad.data(), bad.size(), &verified));
			EXPECT_FALSE(
			    vkif_check(bad.data(), bad.size(), &failed));
			EXPECT_STREQ(verified, c.name);
			EXPECT_STREQ(failed, c.name);
		}
		// A section where its entry does not say, a thread blob that
		// leaves a gap.
		std::string moved = good;
		vkif_header_t mh = hd;
		// The payload itself is intact, but its entry no longer starts where the previous section
		// ends.
		mh.section_table[VKIF_SECTION_MEMMAP].start_byte += 1;
		memcpy(moved.data(), &mh, sizeof mh);
		EXPECT_FALSE(vkif_check(moved.data(), moved.size(), &failed));
		EXPECT_STREQ(failed, "memmap");
		std::string gap = good;
		const vkif_section_t &su =
		    hd.section_table[VKIF_SECTION_VX_SUMMARY];
		vkif_vx_section_t first;
		// The first extent follows the fixed section header directly. Moving its start by one byte
		// leaves a gap between the header and the first blob.
		const uint64_t extent =
		    su.start_byte + sizeof(vkif_vx_section_header_t);
		memcpy(&first, gap.data() + extent, sizeof first);
		first.start_byte += 1;
		memcpy(gap.data() + extent, &first, sizeof first);
		EXPECT_FALSE(vkif_check(gap.data(), gap.size(), &failed));
		EXPECT_STREQ(failed, "summary");

		ASSERT_NE(hd.chain_start, 0u);
		for (auto *whole : {vkif_check, vkif_verify}) {
			// Cuts the file 10 bytes into the first 20-byte chain entry, so the link itself is
			// incomplete. The second cut, at 100 bytes, falls inside the 330-byte header.
			EXPECT_FALSE(whole(good.data(), hd.chain_start + 10,
			    &failed, nullptr));
			EXPECT_STREQ(failed, "chain");
			EXPECT_FALSE(whole(good.data(), 100, &failed, nullptr));
			EXPECT_STREQ(failed, "header");
		}
		vkif_section_t file;
		memcpy(&file, good.data() + hd.chain_start, sizeof file);
		// Here the entry is complete and the cut is halfway through its payload, which both
		// functions accept.
		EXPECT_TRUE(vkif_check(good.data(),
		    hd.chain_start + VKIF_SECTION_SIZE + file.len / 2,
		    &failed));
		EXPECT_TRUE(vkif_verify(good.data(),
		    hd.chain_start + VKIF_SECTION_SIZE + file.len / 2,
		    &failed));
	}

	// The raw sections, assembled by hand.
	const std::string kBadUtf8 = "cr\xc3\x28sh";
	// Each case adds one section to an otherwise well-formed file. failed is the section name that
	// must be reported, or null when the file has to pass.
	const struct {
		const char *what;
		std::function<void(vkif_test::Writer &)> build;
		const char *failed; // none: whole
	} cases[] = {
	    {"every raw section well formed",
	        [](vkif_test::Writer &w) {
		        // 0xc3 0xa9 is a valid two-byte character, so text outside ASCII must be accepted.
		        w.symbol(1, 1, "crash_h\xc3\xa9re")
		            .symbol(2, 0, "main");
	        },
	        nullptr},
	    {"a classifier that is no UTF-8",
	        [&](vkif_test::Writer &w) { w.classifier(kBadUtf8); },
	        "classifiers"},
	    {"a tag that is no UTF-8",
	        [&](vkif_test::Writer &w) { w.tag(kBadUtf8); }, "tags"},
	    {"an attribute value that is no UTF-8",
	        [&](vkif_test::Writer &w) { w.kv("region", kBadUtf8); },
	        "kv_strings"},
	    {"an attribute key without its value",
	        [](vkif_test::Writer &w) {
		        // The 7 bytes are the key with its terminator, and the section ends where the
		        // value should start.
		        w.section(VKIF_SECTION_KV_STRINGS,
		            VKIF_SECTION_KV_STRINGS, 0, 0,
		            std::string("region\0", 7));
	        },
	        "kv_strings"},
	    {"an integer attribute cut short",
	        [](vkif_test::Writer &w) {
		        // Eight bytes of key are followed by only 3 of the 8 value bytes.
		        w.section(VKIF_SECTION_KV_INTS, VKIF_SECTION_KV_INTS, 0,
		            0, std::string("retries\0\x03\0\0", 11));
	        },
	        "kv_ints"},
	    {"a label longer than its section",
	        [](vkif_test::Writer &w) {
		        // The length field claims 9 data bytes, but after 6 bytes of name and 8 of length
		        // only 2 are left.
		        w.section(VKIF_SECTION_LABELS, VKIF_SECTION_LABELS, 0,
		            0, std::string("owner\0\x09\0\0\0\0\0\0\0ab", 16));
	        },
	        "labels"},
	    {"a symbol of id 0",
	        [](vkif_test::Writer &w) { w.symbol(0, 0, "main"); },
	        "symbols"},
	    {"a symbol id given twice",
	        [](vkif_test::Writer &w) {
		        w.symbol(7, 0, "main").symbol(7, 0, "other");
	        },
	        "symbols"},
	    {"a symbol's fault flag neither 0 nor 1",
	        [](vkif_test::Writer &w) { w.symbol(3, 2, "main"); },
	        "symbols"},
	    {"a symbol that is no UTF-8",
	        [&](vkif_test::Writer &w) { w.symbol(3, 0, kBadUtf8); },
	        "symbols"},
	    {"a symbol record cut short",
	        [](vkif_test::Writer &w) {
		        // Four bytes do not even fill the 9-byte record header.
		        w.section(VKIF_SECTION_SYMBOLS, VKIF_SECTION_SYMBOLS, 0,
		            0, std::string("\x01\0\0\0", 4));
	        },
	        "symbols"},
	    {"a signature without its terminator",
	        [](vkif_test::Writer &w) {
		        // Made from a plain literal, the string holds just the two braces, without the NUL
		        // a stored signature ends with.
		        w.section(VKIF_SECTION_SIGNATURE_JSON,
		            VKIF_SECTION_SIGNATURE_JSON, 0, 0, "{}");
	        },
	        "signature_json"},
	    {"a signature that is no UTF-8",
	        [&](vkif_test::Writer &w) { w.signature(kBadUtf8); },
	        "signature_json"},
	    {"a raw section stored as a protobuf one",
	        [](vkif_test::Writer &w) {
		        // The text is a proper terminated tag, so the format value is all there is to
		        // object to.
		        w.section(VKIF_SECTION_TAGS, VKIF_SECTION_TAGS, 0,
		            VKIF_FORMAT_PROTOBUF, std::string("x\0", 2));
	        },
	        "tags"},
	    {"a metadata message with a field of the wrong wire type",
	        [](vkif_test::Writer &w) {
		        // Field 1 (state, a varint) as 8 fixed bytes.
		        w.message(VKIF_SECTION_METADATA,
		            std::string("\x09\1\2\3\4\5\6\7\x08", 9),
		            VKIF_COMPRESSION_NONE);
	        },
	        "metadata"},
	    {"a metadata message without its required fields",
	        [](vkif_test::Writer &w) {
		        // Decodes cleanly as field 1 with the value 1, so it is refused for what is absent
		        // and not for a broken encoding.
		        w.message(VKIF_SECTION_METADATA,
		            std::string("\x08\x01", 2),
		            VKIF_COMPRESSION_SNAPPY);
	        },
	        "metadata"},
	};
	ASSERT_TRUE(init(VKIF_COMPRESSION_BZIP2));
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		vkif_test::Writer w;
		// The common part is well formed and has no symbols, so the symbol cases bring the only
		// records of that section.
		w.signature(R"({"frame":["crash_here"]})")
		    .message(VKIF_SECTION_METADATA,
		        vkif_test::metadata_message(), VKIF_COMPRESSION_BZIP2)
		    .classifier("segv")
		    .tag("nightly")
		    .kv("region", "west")
		    .kv_int("retries", 3)
		    .label("owner", std::string("ab\0", 3));
		c.build(w);
		const std::string file = w.bytes();
		const char *failed = "unset";
		// The result must be true exactly for the cases that name no section.
		EXPECT_EQ(vkif_check(file.data(), file.size(), &failed),
		    c.failed == nullptr);
		if (c.failed == nullptr)
			EXPECT_EQ(failed, nullptr);
		else
			EXPECT_STREQ(failed, c.failed);
	}
}

TEST_F(VkifSnapshot, ADamagedAttachedFileIsKeptByItsName)
{
	ASSERT_TRUE(init(VKIF_COMPRESSION_BZIP2));
	vkif_test::Writer w;
	// 2000 equal characters compress into a single small block, so the offsets changed below fall
	// into the one block there is.
	w.attach("/var/log/app.log", "", std::string(2000, 'x'),
	    VKIF_COMPRESSION_BZIP2);
	std::string file = w.bytes();
	// The bzip2 block checksum: the bytes come out before it is checked.
	file[w.chain_offset(0) + VKIF_SECTION_SIZE + 11] ^= 0xff;
	const char *failed = "unset";
	// Damage inside an attached file does not count against the container, so the whole read still
	// succeeds.
	EXPECT_TRUE(vkif_verify(file.data(), file.size(), &failed));
	Read r(put(file));
	EXPECT_TRUE(r.ok);
	ASSERT_EQ(r.vx.attached_files.num, 1u);
	auto *f = static_cast<vostrak_file_t *>(r.vx.attached_files.data[0]);
	// The name comes at the front of the payload and is kept, while the content is dropped and the
	// file is flagged.
	EXPECT_STREQ(f->name, "/var/log/app.log");
	EXPECT_TRUE(f->flags & VOSTRAK_FILE_DAMAGED);
	EXPECT_EQ(f->data, nullptr);

	// Damaged where not even the name decodes: named by its offset.
	file[w.chain_offset(0) + VKIF_SECTION_SIZE + 20] ^= 0xff;
	file[w.chain_offset(0) + VKIF_SECTION_SIZE + 30] ^= 0xff;
	Read again(put(file));
	// The entry still counts as an attached file when its payload gives no name, so a reader can
	// see that something was there.
	ASSERT_EQ(again.vx.attached_files.num, 1u);
	f = static_cast<vostrak_file_t *>(again.vx.attached_files.data[0]);
	EXPECT_TRUE(f->flags & VOSTRAK_FILE_DAMAGED);
}

} // namespace

// Value-node ids, variable depths and the declared depth are numbers from the
// file: a far one is read like a near one and costs no memory beyond the
// file (tables sized by them would be tens of gigabytes).
TEST_F(VkifSnapshot, FarIdsAndDepthsAreReadWithoutTablesSizedByThem)
{
	ASSERT_TRUE(init(VKIF_COMPRESSION_NONE));
	// Close to the top of the 32-bit range but not at it, so that one more, used as a depth below,
	// does not wrap to 0.
	constexpr uint64_t kFar = 0xfffffff0;
	uint8_t bytes[4] = {1, 2, 3, 4};
	VariableData d;
	variable_data__init(&d);
	d.id = kFar;
	d.address = 0x1000;
	d.buffer = {sizeof bytes, bytes};
	VariableData *map[] = {&d};
	Memmap mm;
	memmap__init(&mm);
	mm.n_map = 1;
	mm.map = map;

	// The verbose frame is matched to this one by its id, so both use 5, under the same thread id
	// and tid.
	SummaryThread__Frame sf;
	summary_thread__frame__init(&sf);
	sf.id = 5;
	SummaryThread__Frame *sframes[] = {&sf};
	SummaryThread st;
	summary_thread__init(&st);
	st.id = 1;
	st.tid = 101;
	st.n_frames = 1;
	st.frames = sframes;

	// A variable at a far depth, one below it, and one at depth 0, all
	// values of the far node.
	Variable far, below, top;
	// Initialising comes first because it resets the whole message. The three variables all point
	// at the single far node.
	for (Variable *v : {&far, &below, &top}) {
		variable__init(v);
		v->memmap_id = kFar;
	}
	far.id = 1;
	far.depth = uint32_t(kFar);
	below.id = 2;
	// One level deeper than the variable before it. The message has no owner set here, since the
	// reader derives it from depth and order.
	below.depth = uint32_t(kFar) + 1;
	// Its depth stays at the default of 0, so a shallow variable follows two very deep ones.
	top.id = 3;
	Variable *vars[] = {&far, &below, &top};
	VerboseThread__Frame vf;
	verbose_thread__frame__init(&vf);
	vf.id = 5;
	vf.n_variables = 3;
	vf.variables = vars;
	VerboseThread__Frame *vframes[] = {&vf};
	VerboseThread vt;
	verbose_thread__init(&vt);
	vt.id = 1;
	vt.tid = 101;
	vt.n_frames = 1;
	vt.frames = vframes;

	vkif_test::Writer w;
	// The declared maximum depth is raised to the largest 32-bit value, so the depths of the
	// variables stay within it.
	w.message(VKIF_SECTION_METADATA,
	     vkif_test::metadata_message(
	         [](Metadata *m) { m->max_variable_depth = UINT32_MAX; }),
	     VKIF_COMPRESSION_NONE)
	    .message(VKIF_SECTION_MEMMAP, vkif_test::pack(&mm.base),
	        VKIF_COMPRESSION_NONE)
	    .summary_thread(1, true, vkif_test::pack(&st.base))
	    .verbose_thread(
	        1, true, vkif_test::pack(&vt.base), VKIF_COMPRESSION_NONE);
	Read r(put(w.bytes()));
	ASSERT_TRUE(r.ok);
	ASSERT_NE(r.vx.thread.fault, nullptr);
	std::vector<variable_t *> vars_read =
	    variables_of(r.vx.thread.fault->vexlund);
	ASSERT_EQ(vars_read.size(), 3u);
	EXPECT_EQ(vars_read[0]->depth, uint32_t(kFar));
	EXPECT_EQ(vars_read[0]->owner, nullptr);
	// The node is also reachable by the id used in the file, and the next check makes sure that
	// both sides are not just null.
	EXPECT_EQ(vars_read[0]->node, vostrak_rmm_variable_get(r.h, kFar));
	EXPECT_NE(vars_read[0]->node, nullptr);
	// Owner and member are linked although the levels above them do not exist in the file. The
	// first variable therefore has no owner, and neither has the one at depth 0.
	EXPECT_EQ(vars_read[1]->owner, vars_read[0]);
	EXPECT_EQ(vars_read[2]->owner, nullptr);
}
