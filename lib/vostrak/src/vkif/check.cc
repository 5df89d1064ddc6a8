// The damage check of a whole file: its framing at every level, without
// building the trace model. The layout (the table's lengths against the
// file, each thread section's extents against its length, the chain), the
// raw sections record by record (texts terminated and UTF-8, symbol ids
// given once), the compression (bzip2's block checksums, snappy's stream,
// the decoded length a thread extent announces) and the protocol-buffer
// messages field by field against the schema (wire types, lengths, nested
// messages, required fields), and the symbol ids the threads' frames name
// against the symbols. What it leaves to a full read is the rest of what
// only the model tells: the variables' references to value nodes.
#include <bzlib.h>
#include <snappy-c.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "qf/utf8.h"
#include "vkif.pb-c.h"
#include "vkif/reader_state.h"
#include "vostrak/reader.h"

namespace {

// Deeper nesting than any message of the schema has; a file that claims
// more is damaged.
constexpr int kMaxNesting = 64;

const char *const kNames[VKIF_SECTION_MAX] = {"signature_json", "symbols",
    "classifiers", "labels", "tags", "kv_strings", "kv_ints", "metadata",
    "memmap", "summary", "verbose", "annotations"};

struct Span {
	const uint8_t *p;
	uint64_t n;
};

bool
varint(Span &s, uint64_t *out)
{
	uint64_t v = 0;
	for (int shift = 0; shift < 70; shift += 7) {
		if (s.n == 0)
			return false;
		const uint8_t b = *s.p++;
		s.n--;
		if (shift == 63 && b > 1)
			return false;
		v |= uint64_t(b & 0x7f) << shift;
		if ((b & 0x80) == 0) {
			*out = v;
			return true;
		}
	}
	return false;
}

bool
wire_fits(const ProtobufCFieldDescriptor *f, unsigned wire)
{
	switch (f->type) {
	case PROTOBUF_C_TYPE_INT32:
	case PROTOBUF_C_TYPE_SINT32:
	case PROTOBUF_C_TYPE_UINT32:
	case PROTOBUF_C_TYPE_INT64:
	case PROTOBUF_C_TYPE_SINT64:
	case PROTOBUF_C_TYPE_UINT64:
	case PROTOBUF_C_TYPE_BOOL:
	case PROTOBUF_C_TYPE_ENUM:
		return wire == 0 ||
		    (wire == 2 && f->label == PROTOBUF_C_LABEL_REPEATED);
	case PROTOBUF_C_TYPE_SFIXED32:
	case PROTOBUF_C_TYPE_FIXED32:
	case PROTOBUF_C_TYPE_FLOAT:
		return wire == 5 ||
		    (wire == 2 && f->label == PROTOBUF_C_LABEL_REPEATED);
	case PROTOBUF_C_TYPE_SFIXED64:
	case PROTOBUF_C_TYPE_FIXED64:
	case PROTOBUF_C_TYPE_DOUBLE:
		return wire == 1 ||
		    (wire == 2 && f->label == PROTOBUF_C_LABEL_REPEATED);
	case PROTOBUF_C_TYPE_STRING:
	case PROTOBUF_C_TYPE_BYTES:
	case PROTOBUF_C_TYPE_MESSAGE:
		return wire == 2;
	}
	return false;
}

// One encoded message of type `d`: every field framed as its wire type
// says, known fields in the wire type of their declared type, nested
// messages likewise, every required field present.
bool
message_framed(const ProtobufCMessageDescriptor *d, Span s, int depth)
{
	if (depth > kMaxNesting)
		return false;
	// The schema's messages have fewer than 128 fields.
	uint64_t seen[2] = {0, 0};
	while (s.n > 0) {
		uint64_t key;
		if (!varint(s, &key))
			return false;
		const uint64_t number = key >> 3;
		const unsigned wire = unsigned(key & 7);
		if (number == 0 || number > UINT32_MAX)
			return false;
		const ProtobufCFieldDescriptor *f =
		    protobuf_c_message_descriptor_get_field(
		        d, unsigned(number));
		if (f != nullptr && !wire_fits(f, wire))
			return false;
		Span value = s;
		uint64_t n = 0;
		switch (wire) {
		case 0:
			if (!varint(s, &n))
				return false;
			break;
		case 1:
		case 5:
			n = wire == 1 ? 8 : 4;
			if (s.n < n)
				return false;
			s.p += n;
			s.n -= n;
			break;
		case 2:
			if (!varint(s, &n) || n > s.n)
				return false;
			value = {s.p, n};
			s.p += n;
			s.n -= n;
			if (f != nullptr &&
			    f->type == PROTOBUF_C_TYPE_MESSAGE &&
			    !message_framed(
			        static_cast<const ProtobufCMessageDescriptor *>(
			            f->descriptor),
			        value, depth + 1))
				return false;
			break;
		default:
			return false; // groups are not in the schema
		}
		if (f != nullptr) {
			const size_t at = size_t(f - d->fields);
			if (at < 128)
				seen[at / 64] |= uint64_t(1) << (at % 64);
		}
	}
	for (unsigned i = 0; i < d->n_fields && i < 128; i++)
		if (d->fields[i].label == PROTOBUF_C_LABEL_REQUIRED &&
		    (seen[i / 64] & (uint64_t(1) << (i % 64))) == 0)
			return false;
	return true;
}

// A bzip2 stream decoded to its end into a small window that is
// overwritten: the library checks every block's checksum and the
// stream's. The decoded length, at most `limit`, in *decoded.
void *
bz_take(void *opaque, int n, int m)
{
	if (n < 0 || m < 0)
		return nullptr;
	return static_cast<vkif_bz_scratch *>(opaque)->take(
	    size_t(n) * size_t(m));
}

void
bz_give(void *opaque, void *p)
{
	static_cast<vkif_bz_scratch *>(opaque)->give(p);
}

bool
bzip2_intact(Span in, uint64_t limit, std::string &window,
    vkif_bz_scratch &work, uint64_t *decoded)
{
	// The decoder's tables are lent from one stream to the next.
	bz_stream s = {};
	s.bzalloc = bz_take;
	s.bzfree = bz_give;
	s.opaque = &work;
	if (int rc = BZ2_bzDecompressInit(&s, 0, 0); rc != BZ_OK) {
		if (rc == BZ_MEM_ERROR)
			vkif_mem_short_note();
		return false;
	}
	window.resize(256u << 10);
	s.next_in = const_cast<char *>(reinterpret_cast<const char *>(in.p));
	uint64_t left = in.n, total = 0;
	int rc = BZ_OK;
	for (;;) {
		if (s.avail_in == 0 && left > 0) {
			const unsigned chunk =
			    unsigned(std::min<uint64_t>(left, 1u << 30));
			s.avail_in = chunk;
			left -= chunk;
		}
		s.next_out = window.data();
		s.avail_out = unsigned(window.size());
		rc = BZ2_bzDecompress(&s);
		const uint64_t produced = window.size() - s.avail_out;
		total += produced;
		if (rc != BZ_OK || total > limit ||
		    (s.avail_in == 0 && left == 0 && produced == 0))
			break;
	}
	const bool whole = rc == BZ_STREAM_END && s.avail_in == 0 && left == 0;
	BZ2_bzDecompressEnd(&s);
	*decoded = total;
	return whole && total <= limit;
}

struct Checker {
	const uint8_t *file;
	uint64_t size;
	uint64_t limit; // largest decoded payload
	std::string scratch;
	std::string plain;
	vkif_bz_scratch work;

	// The payload's compression, and unless a checksum vouches for the
	// decoded bytes, those walked as a message of type d; `expected` is
	// the decoded length the file announces, or 0.
	bool
	compressed_message(uint8_t compression, Span in, uint64_t expected,
	    const ProtobufCMessageDescriptor *d)
	{
		switch (compression) {
		case VKIF_COMPRESSION_BZIP2: {
			// Its checksums tell damage: the decoded bytes are
			// the writer's, and are not kept.
			uint64_t n = 0;
			return bzip2_intact(in, limit, scratch, work, &n) &&
			    (expected == 0 || n == expected);
		}
		case VKIF_COMPRESSION_SNAPPY: {
			const char *src = reinterpret_cast<const char *>(in.p);
			size_t n = 0;
			if (snappy_uncompressed_length(src, in.n, &n) !=
			        SNAPPY_OK ||
			    n > limit || (expected != 0 && n != expected) ||
			    snappy_validate_compressed_buffer(src, in.n) !=
			        SNAPPY_OK)
				return false;
			if (d == nullptr)
				return true;
			plain.resize(n);
			size_t got = n;
			return snappy_uncompress(src, in.n, plain.data(),
			           &got) == SNAPPY_OK &&
			    got == n &&
			    message_framed(d,
			        {reinterpret_cast<const uint8_t *>(
			             plain.data()),
			            n},
			        0);
		}
		default:
			// Stored as it is (the reader passes other values
			// through the same way).
			return (expected == 0 || in.n == expected) &&
			    (d == nullptr || message_framed(d, in, 0));
		}
	}

	// The thread section: its header, extents that follow each other
	// without gaps to the section's end, every blob decoding to the
	// length its extent gives, the globals blob after them.
	bool
	threads(const vkif_section_t &sd, Span b, bool verbose)
	{
		if (sd.format != VKIF_FORMAT_PROTOBUF)
			return false;
		vkif_vx_section_header_t vh;
		if (b.n < sizeof vh)
			return false;
		std::memcpy(&vh, b.p, sizeof vh);
		const uint64_t most = b.n / sizeof(vkif_vx_section_t);
		if (vh.n_fault_threads > most || vh.n_other_threads > most ||
		    vh.n_fault_threads + vh.n_other_threads > most)
			return false;
		const uint64_t n = vh.n_fault_threads + vh.n_other_threads;
		const uint64_t extents =
		    sizeof vh + n * sizeof(vkif_vx_section_t);
		const bool globals =
		    vh.header_len >= extents + VKIF_SECTION_SIZE;
		if (vh.header_len !=
		        extents + (globals ? VKIF_SECTION_SIZE : 0) ||
		    vh.header_len > b.n || (globals && !verbose))
			return false;
		uint64_t at = vh.header_len;
		for (uint64_t i = 0; i < n; i++) {
			vkif_vx_section_t e;
			std::memcpy(
			    &e, b.p + sizeof vh + i * sizeof e, sizeof e);
			if (e.start_byte != at || e.len > b.n - at)
				return false;
			Span blob = {b.p + at, e.len};
			at += e.len;
			const bool ok = verbose
			    ? compressed_message(sd.compression, blob,
			          e.uncompressed_len,
			          &verbose_thread__descriptor)
			    : e.uncompressed_len == e.len &&
			        message_framed(
			            &summary_thread__descriptor, blob, 0);
			if (!ok)
				return false;
		}
		if (globals) {
			vkif_section_t g;
			std::memcpy(&g, b.p + extents, sizeof g);
			if (g.start_byte != at || g.len > b.n - at)
				return false;
			if (g.len > 0 &&
			    !compressed_message(sd.compression,
			        {b.p + at, g.len}, 0, &global_list__descriptor))
				return false;
			at += g.len;
		}
		return at == b.n;
	}

	// A text and its terminator at the cursor, UTF-8.
	static bool
	text(Span &s)
	{
		const void *nul = std::memchr(s.p, 0, s.n);
		if (nul == nullptr)
			return false;
		const size_t n =
		    size_t(static_cast<const uint8_t *>(nul) - s.p);
		if (qf_utf8_valid_length(
		        reinterpret_cast<const char *>(s.p), n) != n)
			return false;
		s.p += n + 1;
		s.n -= n + 1;
		return true;
	}

	static bool
	skip(Span &s, uint64_t n)
	{
		if (s.n < n)
			return false;
		s.p += n;
		s.n -= n;
		return true;
	}

	// The raw sections, record by record to their exact end.
	static bool
	raw(const vkif_section_t &sd, Span s)
	{
		if (sd.format != VKIF_FORMAT_RAW)
			return false;
		std::unordered_set<uint64_t> ids;
		while (s.n > 0) {
			switch (sd.id) {
			case VKIF_SECTION_SYMBOLS: {
				vkif_symbol_header_t h;
				if (s.n < sizeof h)
					return false;
				std::memcpy(&h, s.p, sizeof h);
				skip(s, sizeof h);
				// Ids start at 1 and are given once.
				if (h.id == 0 || h.fault > 1 ||
				    !ids.insert(h.id).second || !text(s))
					return false;
				break;
			}
			case VKIF_SECTION_LABELS: {
				uint64_t len;
				if (!text(s) || s.n < sizeof len)
					return false;
				std::memcpy(&len, s.p, sizeof len);
				if (!skip(s, sizeof len) || !skip(s, len))
					return false;
				break;
			}
			case VKIF_SECTION_KV_STRINGS:
				if (!text(s) || !text(s))
					return false;
				break;
			case VKIF_SECTION_KV_INTS:
				if (!text(s) || !skip(s, sizeof(uint64_t)))
					return false;
				break;
			default: // the signature, classifiers, tags
				if (!text(s))
					return false;
				break;
			}
		}
		return true;
	}

	bool
	section(const vkif_section_t &sd, Span b)
	{
		switch (sd.id) {
		case VKIF_SECTION_METADATA:
		case VKIF_SECTION_MEMMAP:
		case VKIF_SECTION_ANNOTATIONS:
			return sd.format == VKIF_FORMAT_PROTOBUF &&
			    compressed_message(sd.compression, b, 0,
			        sd.id == VKIF_SECTION_METADATA
			            ? &metadata__descriptor
			            : sd.id == VKIF_SECTION_MEMMAP
			            ? &memmap__descriptor
			            : &annotations__descriptor);
		case VKIF_SECTION_VX_SUMMARY:
			return threads(sd, b, false);
		case VKIF_SECTION_VX_VERBOSE:
			return threads(sd, b, true);
		default:
			return raw(sd, b);
		}
	}

	// The chain: entries inside the file, each after the one before,
	// their data whole. An attached file's contents are not checked: one
	// that does not read is kept by its name and shown damaged.
	bool
	chain(uint64_t at, const char **failed)
	{
		uint64_t end = VKIF_HEADER_SIZE;
		while (at != 0) {
			*failed = "chain";
			if (at < end || at > size ||
			    size - at < VKIF_SECTION_SIZE)
				return false;
			vkif_section_t sd;
			std::memcpy(&sd, file + at, sizeof sd);
			const uint64_t left = size - at - VKIF_SECTION_SIZE;
			if (sd.len > left) {
				// A file cut inside an attached file keeps what
				// came before it, the rest listed damaged; the
				// logs must read, and the reader passes over any
				// other section without its data.
				if (sd.id == VKIF_SECTION_CHAIN_FILE)
					return true;
				if (sd.id == VKIF_SECTION_CHAIN_LOGS) {
					*failed = "logs";
					return false;
				}
			}
			end = at + VKIF_SECTION_SIZE + sd.len;
			at = sd.start_byte;
		}
		return true;
	}
};

} // namespace

bool
vkif_check(const void *data, size_t size, const char **failed,
    std::vector<vkif_stack_frame> *stack)
{
	*failed = "header";
	if (size < VKIF_HEADER_SIZE)
		return false;
	vkif_header_t hd;
	std::memcpy(&hd, data, sizeof hd);
	if (std::memcmp(hd.magic, VKIF_MAGIC, 4) != 0 || hd.version >= 3)
		return false;
	const vkif_config_t *conf = vkif_config_get();
	Checker c = {static_cast<const uint8_t *>(data), size,
	    conf != nullptr && conf->max_decompressed != 0
	        ? conf->max_decompressed
	        : VKIF_DEFAULT_MAX_DECOMPRESSED,
	    {}, {}, {}};
	try {
		// Payloads back to back from the end of the header, in
		// table order, each where its entry says.
		uint64_t at = VKIF_HEADER_SIZE;
		for (const vkif_section_t &sd : hd.section_table) {
			if (sd.len == 0)
				continue;
			*failed = sd.id < VKIF_SECTION_MAX ? kNames[sd.id]
			                                   : "unrecognized";
			if (sd.len > size - at ||
			    (sd.id < VKIF_SECTION_MAX && sd.start_byte != at))
				return false;
			const Span b = {c.file + at, sd.len};
			at += sd.len;
			if (sd.id < VKIF_SECTION_MAX && !c.section(sd, b))
				return false;
		}
		if (!c.chain(hd.chain_start, failed))
			return false;
	} catch (const std::bad_alloc &) {
		vkif_mem_short_note();
		*failed = "memory";
		return false;
	}
	*failed = nullptr;
	// The threads name their frames' functions by symbol ids: each one
	// must be given by the symbols, or the file never reads whole.
	return vkif_crashing_stack(data, size, failed, stack);
}
