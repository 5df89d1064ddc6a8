/*
 * Produces the vkif data that the tests decode: compressed payloads, packed protobuf messages and
 * whole trace files. Writer collects content first, as raw section bytes, lists of thread blobs
 * and a list of chained elements, and bytes() only then assembles it: thread sections are built,
 * lengths filled in, offsets computed by vkif_layout_compute and everything concatenated. Since
 * bytes() works on copies, `header` can be edited and the file built again.
 */
#include "vkif_writer.h"

#include <bzlib.h>
#include <snappy-c.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "vostrak/vkif.h"

namespace vkif_test {

namespace {
char *
libc_str_dup(const char *s)
{
	return strdup(s);
}
void
quiet_log(unsigned int, const char *, ...)
{}
} // namespace

// Starts from a zeroed configuration, so settings not named here stay 0. With `quiet`, messages go
// to a function that discards them.
bool
init(uint64_t max_decompressed, bool quiet)
{
	vkif_config_t conf = {};
	conf.max_variable_depth = 8;
	conf.max_string_length = 128;
	conf.log_level = VOSTRAK_ERR;
	conf.compression = VKIF_COMPRESSION_BZIP2;
	conf.max_decompressed = max_decompressed;
	if (quiet)
		conf.log = quiet_log;
	const vkif_malloc_t m = {libc_str_dup, malloc, realloc, free};
	return vkif_init(&conf, &m);
}

// Values other than bzip2 and snappy return the input unchanged. A compressor error throws, so a
// test never goes on with a half-written payload.
std::string
compress(vkif_compression_t c, const std::string &raw)
{
	if (c == VKIF_COMPRESSION_BZIP2) {
		// One percent plus 600 bytes is the worst-case growth that bzip2 documents, so the output
		// always fits: 1000 bytes of input get 1610.
		std::string out(raw.size() + raw.size() / 100 + 600, '\0');
		unsigned int n = static_cast<unsigned int>(out.size());
		// Blocks of 100 kB, the smallest: a reader then needs a ninth of the
		// memory of the largest blocks, which fuzz targets seeded from here pay
		// on every input.
		if (BZ2_bzBuffToBuffCompress(out.data(), &n,
		        const_cast<char *>(raw.data()),
		        static_cast<unsigned int>(raw.size()), 1, 0,
		        0) != BZ_OK)
			throw std::runtime_error("bzip2 compression failed");
		// The compressor has replaced n with the length it used; the padding behind it must go or
		// it would count as payload.
		out.resize(n);
		return out;
	}
	if (c == VKIF_COMPRESSION_SNAPPY) {
		size_t n = snappy_max_compressed_length(raw.size());
		std::string out(n, '\0');
		if (snappy_compress(raw.data(), raw.size(), out.data(), &n) !=
		    SNAPPY_OK)
			throw std::runtime_error("snappy compression failed");
		out.resize(n);
		return out;
	}
	return raw;
}

std::string
pack(const ProtobufCMessage *m)
{
	std::string out(protobuf_c_message_get_packed_size(m), '\0');
	protobuf_c_message_pack(m, reinterpret_cast<uint8_t *>(out.data()));
	return out;
}

// `edit` runs last and can override any default. Pointers it stores need to live only until this
// function returns, because packing copies what they refer to.
std::string
metadata_message(const std::function<void(Metadata *)> &edit)
{
	Metadata m;
	metadata__init(&m);
	// Parallel to numbers[] below: both must keep the same order and length, since the loop takes
	// its bound from this array and indexes the other.
	uint64_t *u64[] = {&m.ppid, &m.tpid, &m.n_fd, &m.vm_peak, &m.vm_size,
	    &m.vm_locked, &m.vm_rss_peak, &m.vm_rss, &m.vm_stack, &m.vm_sh,
	    &m.vm_pte, &m.vm_swap, &m.cs_voluntary, &m.cs_nonvoluntary,
	    &m.mem_total, &m.mem_free, &m.mem_buffers, &m.mem_cached,
	    &m.swap_cached, &m.mem_active, &m.mem_inactive, &m.swap_total,
	    &m.swap_free, &m.mem_dirty, &m.mem_writeback, &m.mem_slab,
	    &m.vmalloc_total, &m.vmalloc_used, &m.vmalloc_chunk, &m.cpu_user,
	    &m.cpu_nice, &m.cpu_kernel, &m.cpu_idle, &m.cpu_iowait, &m.cpu_irq,
	    &m.cpu_softirq, &m.ctxts, &m.boot_time, &m.n_processes,
	    &m.procs_running, &m.procs_blocked};
	const int numbers[] = {2, 3, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
	    23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39,
	    40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50};
	// For example index 2 is n_fd with number 12, giving 1012.
	for (size_t i = 0; i < std::size(u64); i++)
		*u64[i] = 1000 + numbers[i];
	uint32_t *u32[] = {&m.ruid, &m.euid, &m.suid, &m.fuid, &m.rgid, &m.egid,
	    &m.sgid, &m.fgid};
	// Fills the gap that numbers[] leaves between 3 and 12: ruid gets 1004 and fgid 1011.
	for (size_t i = 0; i < std::size(u32); i++)
		*u32[i] = static_cast<uint32_t>(1004 + i);
	m.state = 1; // sleeping
	m.pid = 4242;
	m.uname_sysname = const_cast<char *>("sys");
	m.uname_nodename = const_cast<char *>("node");
	m.uname_release = const_cast<char *>("rel");
	m.uname_version = const_cast<char *>("ver");
	m.uname_machine = const_cast<char *>("mach");
	m.uname_domainname = const_cast<char *>("dom");
	if (edit)
		edit(&m);
	return pack(&m.base);
}

Writer::Writer()
{
	std::memcpy(header.magic, VKIF_MAGIC, 4);
	header.version = VKIF_VERSION;
	// Each entry starts with its own index as id, also for sections that stay empty.
	for (unsigned i = 0; i < VKIF_SECTION_MAX; i++)
		header.section_table[i].id = i;
}

// The terminator is the only separator between texts, so a NUL inside `text` would split it in two
// for a reader.
static void
put_text(std::string &s, const std::string &text)
{
	s += text;
	s.push_back('\0');
}

// Copies the object's memory as it is, in host byte order and with any padding, so T must be
// trivially copyable.
template <typename T>
static void
put_record(std::string &s, const T &record)
{
	s.append(reinterpret_cast<const char *>(&record), sizeof(record));
}

Writer &
Writer::signature(const std::string &json)
{
	put_text(raw_[VKIF_SECTION_SIGNATURE_JSON], json);
	return *this;
}

Writer &
Writer::symbol(uint64_t id, uint8_t fault, const std::string &name)
{
	put_record(raw_[VKIF_SECTION_SYMBOLS], vkif_symbol_header_t{id, fault});
	put_text(raw_[VKIF_SECTION_SYMBOLS], name);
	return *this;
}

Writer &
Writer::classifier(const std::string &name)
{
	put_text(raw_[VKIF_SECTION_CLASSIFIERS], name);
	return *this;
}

// The data is preceded by its length and has no terminator, so it may contain NUL bytes.
Writer &
Writer::label(const std::string &name, const std::string &data)
{
	put_text(raw_[VKIF_SECTION_LABELS], name);
	put_record(raw_[VKIF_SECTION_LABELS], vkif_label_header_t{data.size()});
	raw_[VKIF_SECTION_LABELS] += data;
	return *this;
}

Writer &
Writer::tag(const std::string &tag)
{
	put_text(raw_[VKIF_SECTION_TAGS], tag);
	return *this;
}

Writer &
Writer::kv(const std::string &key, const std::string &value)
{
	put_text(raw_[VKIF_SECTION_KV_STRINGS], key);
	put_text(raw_[VKIF_SECTION_KV_STRINGS], value);
	return *this;
}

Writer &
Writer::kv_int(const std::string &key, int64_t value)
{
	put_text(raw_[VKIF_SECTION_KV_INTS], key);
	put_record(raw_[VKIF_SECTION_KV_INTS], value);
	return *this;
}

// The id doubles as the table index. It goes through section(), so a second call with the same id
// replaces the first message.
Writer &
Writer::message(
    vkif_section_id_t id, const std::string &encoded, vkif_compression_t c)
{
	return section(id, static_cast<uint16_t>(id), c, VKIF_FORMAT_PROTOBUF,
	    compress(c, encoded));
}

// Summary blobs are stored uncompressed, which is why both lengths are equal.
Writer &
Writer::summary_thread(uint64_t tid, bool fault, const std::string &encoded)
{
	summary_.push_back({tid, fault, encoded, encoded.size()});
	return *this;
}

// The section's table entry has room for one compression, and the last call sets it. All threads
// and the globals of a file must therefore use the same one.
Writer &
Writer::verbose_thread(
    uint64_t tid, bool fault, const std::string &encoded, vkif_compression_t c)
{
	verbose_compression_ = c;
	verbose_.push_back({tid, fault, compress(c, encoded), encoded.size()});
	return *this;
}

Writer &
Writer::verbose_globals(const std::string &encoded, vkif_compression_t c)
{
	verbose_compression_ = c;
	has_globals_ = true;
	// The zero thread id and the false flag are placeholders that thread_section does not write
	// for globals.
	globals_ = {0, false, compress(c, encoded), encoded.size()};
	return *this;
}

Writer &
Writer::attach(const std::string &name, const std::string &link,
    const std::string &content, vkif_compression_t c)
{
	std::string record;
	put_text(record, name);
	put_text(record, link);
	vostrak_file_metadata_t md = {};
	md.uid = 1000;
	md.gid = 100;
	md.size = content.size();
	md.mtime = 1700000000;
	md.mode = 0644;
	put_record(record, md);
	record += content;
	// Names, metadata and content are compressed together as one record.
	return chained(
	    VKIF_SECTION_CHAIN_FILE, c, VKIF_FORMAT_RAW, compress(c, record));
}

Writer &
Writer::logs(const std::vector<std::string> &texts, vkif_compression_t c)
{
	// Sized before any address is taken, so the pointers in `ptrs` stay valid. The texts are
	// borrowed from the argument and packed before it can go away.
	std::vector<Logs__LogEntry> entries(texts.size());
	std::vector<Logs__LogEntry *> ptrs;
	for (size_t i = 0; i < texts.size(); i++) {
		logs__log_entry__init(&entries[i]);
		entries[i].text = const_cast<char *>(texts[i].c_str());
		ptrs.push_back(&entries[i]);
	}
	Logs m;
	logs__init(&m);
	m.n_set = ptrs.size();
	m.set = ptrs.data();
	return chained(VKIF_SECTION_CHAIN_LOGS, c, VKIF_FORMAT_PROTOBUF,
	    compress(c, pack(&m.base)));
}

// The offset is left at 0 here and filled in by the layout step in bytes(). Elements appear in the
// file in call order.
Writer &
Writer::chained(uint16_t id, uint8_t compression, uint8_t format,
    const std::string &payload)
{
	chain_.push_back(
	    {vkif_section_t{id, compression, format, 0, payload.size()},
	        payload});
	return *this;
}

// `index` must be below VKIF_SECTION_MAX and may differ from `id`, which allows mismatched
// entries. Marking the slot as fixed stops bytes() from replacing it with collected threads,
// though its length is still recomputed.
Writer &
Writer::section(unsigned index, uint16_t id, uint8_t compression,
    uint8_t format, const std::string &payload)
{
	vkif_section_t &e = header.section_table[index];
	e.id = id;
	e.compression = compression;
	e.format = format;
	raw_[index] = payload;
	fixed_[index] = true;
	return *this;
}

// Lays out a header, one record per thread, an optional globals record, and then the blobs in the
// same order as the records.
std::string
Writer::thread_section(
    const std::vector<Blob> &blobs, const Blob *globals) const
{
	vkif_vx_section_header_t h = {};
	for (const Blob &b : blobs)
		(b.fault ? h.n_fault_threads : h.n_other_threads)++;
	// A thread record is 32 bytes, so two threads with globals give sizeof(h) + 64 +
	// VKIF_SECTION_SIZE.
	h.header_len =
	    sizeof(h) + 32 * blobs.size() + (globals ? VKIF_SECTION_SIZE : 0);
	std::string out;
	put_record(out, h);
	// Offsets count from the start of the section, so the first blob begins right behind the
	// records.
	uint64_t offset = h.header_len;
	std::string data;
	// Faulting threads come first: the records hold no flag, and only the two counts tell a reader
	// where the groups divide.
	for (bool fault : {true, false}) {
		for (const Blob &b : blobs) {
			if (b.fault != fault)
				continue;
			put_record(out,
			    vkif_vx_section_t{b.tid, offset, b.stored.size(),
			        b.uncompressed_len});
			offset += b.stored.size();
			data += b.stored;
		}
	}
	// By now `offset` is past the last thread blob, which is where the globals data is appended.
	if (globals != nullptr) {
		put_record(out,
		    vkif_section_t{VKIF_SECTION_VERBOSE_GLOBAL,
		        static_cast<uint8_t>(verbose_compression_),
		        VKIF_FORMAT_RAW, offset, globals->stored.size()});
		data += globals->stored;
	}
	return out + data;
}

std::string
Writer::bytes() const
{
	vkif_header_t h = header;
	std::string payload[VKIF_SECTION_MAX];
	for (unsigned i = 0; i < VKIF_SECTION_MAX; i++) {
		payload[i] = raw_[i];
		if (fixed_[i])
			continue;
		if (i == VKIF_SECTION_VX_SUMMARY && !summary_.empty()) {
			payload[i] = thread_section(summary_, nullptr);
			h.section_table[i].format = VKIF_FORMAT_PROTOBUF;
		} else if (i == VKIF_SECTION_VX_VERBOSE &&
		    (!verbose_.empty() || has_globals_)) {
			payload[i] = thread_section(
			    verbose_, has_globals_ ? &globals_ : nullptr);
			h.section_table[i].format = VKIF_FORMAT_PROTOBUF;
			h.section_table[i].compression = verbose_compression_;
		}
	}
	// Must follow the loop above, which may swap in thread sections. It overwrites lengths set in
	// `header`, so a false length has to be patched into the finished bytes.
	for (unsigned i = 0; i < VKIF_SECTION_MAX; i++)
		h.section_table[i].len = payload[i].size();
	std::vector<vkif_section_t> chain;
	for (const Chained &c : chain_)
		chain.push_back(c.entry);
	vkif_layout_compute(&h, chain.data(), chain.size());
	std::string out(reinterpret_cast<const char *>(&h), sizeof(h));
	for (const std::string &p : payload)
		out += p;
	for (size_t i = 0; i < chain.size(); i++) {
		// Writes the entry from the local copy, which holds the computed offset, and not the one
		// in chain_.
		put_record(out, chain[i]);
		out += chain_[i].payload;
	}
	return out;
}

// Builds the file and follows i links: 0 returns chain_start, 2 reads two entries. i must be below
// the number of chained elements.
uint64_t
Writer::chain_offset(size_t i) const
{
	std::string b = bytes();
	vkif_header_t h;
	std::memcpy(&h, b.data(), sizeof(h));
	uint64_t off = h.chain_start;
	while (i-- > 0) {
		vkif_section_t e;
		// Copied out because an element can start at an unaligned offset.
		std::memcpy(&e, b.data() + off, sizeof(e));
		off = e.start_byte;
	}
	return off;
}

} // namespace vkif_test
