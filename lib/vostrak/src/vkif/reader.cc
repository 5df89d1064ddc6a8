// The full reader: the file walked in table order, which the decoders rely
// on (classifiers and labels precede the metadata that references them,
// and the metadata's variable strings, the memory map and the summary
// threads precede the verbose threads that refer to them), the thread
// sections and the chain of attached files and logs.
#include "vostrak/reader.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vkif/reader_state.h"
#include "vostrak/mm.h"

namespace vkif_reading {

// Works on both sources a handle can have: for mapped bytes it moves map.last, the read cursor,
// and for a descriptor it seeks. An offset equal to the mapped size is accepted and leaves nothing
// to read.
bool
Reader::position(uint64_t offset)
{
	if (h->map.data != nullptr) {
		if (offset > h->map.size)
			return false;
		h->map.last = h->map.data + offset;
		return true;
	}
	return lseek(h->fd, static_cast<off_t>(offset), SEEK_SET) != -1;
}

// A payload is read whole, so its length is first held against what the
// file has left: a hostile length must not size the buffer.
bool
Reader::payload(const vkif_section_t &sd, std::string *out)
{
	// Reading starts at the current position, not at sd.start_byte, so what counts is the distance
	// from there to the end. With 100 bytes in the file and the position at 60, a length of 40
	// passes and 41 is refused.
	uint64_t left = 0;
	if (h->map.data != nullptr) {
		left = h->map.size -
		    static_cast<uint64_t>(h->map.last - h->map.data);
	} else {
		struct stat st;
		off_t at = lseek(h->fd, 0, SEEK_CUR);
		// A file shorter than the position is refused here, as the subtraction below would wrap to
		// a huge unsigned number.
		if (at == -1 || fstat(h->fd, &st) != 0 || st.st_size < at)
			return false;
		left = static_cast<uint64_t>(st.st_size - at);
	}
	if (sd.len > left)
		return false;
	out->assign(sd.len, '\0');
	return vkif_read(h, out->data(), sd.len);
}

// What the file holds from the current position on, for a payload cut
// short.
void
Reader::rest(std::string *out)
{
	out->clear();
	if (h->map.data != nullptr) {
		out->assign(reinterpret_cast<const char *>(h->map.last),
		    h->map.size -
		        static_cast<uint64_t>(h->map.last - h->map.data));
		return;
	}
	char buf[4096];
	ssize_t n;
	while ((n = ::read(h->fd, buf, sizeof buf)) > 0)
		out->append(buf, static_cast<size_t>(n));
}

bool
Reader::decompressed(const vkif_section_t &sd, const std::string &in,
    uint64_t expected, std::string *out)
{
	void *o = nullptr;
	uint64_t n = vkif_transform_buffer_scratch(&sd, in.data(), in.size(),
	    &o, expected, d != nullptr ? &d->bz : nullptr);
	// Zero is the failure answer, so a payload that decodes to no bytes counts as failed too.
	if (n == 0)
		return false;
	out->assign(static_cast<const char *>(o), n);
	// The transform can hand back the input pointer itself, which belongs to in; only a separate
	// buffer is freed here.
	if (o != in.data())
		vkif_mem()->free(o);
	return true;
}

// The section opens with a header holding the two thread counts, then one extent per thread, the
// faulting ones first, then possibly a section header for the globals. Blobs are found at offsets
// counted from the start of b. fn gets the decoded blobs in that order, and the first false from
// it or from a check ends the walk.
bool
Reader::thread_blobs(const vkif_section_t &sd, const std::string &b,
    bool verbose, bool with_globals,
    const std::function<bool(const std::string &, Blob)> &fn)
{
	if (sd.format != VKIF_FORMAT_PROTOBUF) {
		VKIF_LOG(VOSTRAK_ERR, "%s",
		    verbose ? "unsupported options for summary section."
		            : "Unsupported format for summary_thread.");
		return false;
	}
	Cursor c = cursor(b);
	vkif_vx_section_header_t vh;
	if (!c.bytes(&vh, sizeof vh)) {
		VKIF_LOG(VOSTRAK_ERR, "Unable to read summary header length");
		return false;
	}
	// Both counts are checked by themselves as well as in the sum, since two huge counts could
	// wrap n to a small number. The bound is how many extents b could hold at the most, so the
	// vector below cannot outgrow the section.
	const uint64_t n = vh.n_fault_threads + vh.n_other_threads;
	if (vh.n_fault_threads > b.size() / sizeof(vkif_vx_section_t) ||
	    vh.n_other_threads > b.size() / sizeof(vkif_vx_section_t) ||
	    n > b.size() / sizeof(vkif_vx_section_t)) {
		VKIF_LOG(VOSTRAK_ERR, "Unable to read fault sections.");
		return false;
	}
	std::vector<vkif_vx_section_t> extents(n);
	if (!c.bytes(extents.data(), n * sizeof(vkif_vx_section_t))) {
		VKIF_LOG(VOSTRAK_ERR, "Unable to read other sections.");
		return false;
	}
	// g is filled only when header_len leaves room for it: with two threads, that is the header,
	// 64 bytes of extents and VKIF_SECTION_SIZE. Otherwise g.len stays zero and the globals are
	// skipped at the end.
	vkif_section_t g = {};
	if (vh.header_len >= sizeof vh + 32 * n + VKIF_SECTION_SIZE &&
	    !c.bytes(&g, sizeof g)) {
		VKIF_LOG(VOSTRAK_ERR, "Unable to read global variables header");
		return false;
	}
	auto blob = [&](uint64_t start, uint64_t len, std::string *out) {
		// Comparing len with the space after start avoids start + len, which could overflow. For a
		// 100-byte section, start 90 and len 20 fail since 20 exceeds 10.
		if (start > b.size() || len > b.size() - start) {
			VKIF_LOG(VOSTRAK_ERR, "Unable to read thread");
			return false;
		}
		out->assign(b, start, len);
		return true;
	};
	for (uint64_t i = 0; i < n; i++) {
		const bool fault = i < vh.n_fault_threads;
		std::string stored, plain;
		if (!blob(extents[i].start_byte, extents[i].len, &stored))
			return false;
		// The section header is shared by the blobs, so the change is made on a copy. Summary
		// blobs are taken as stored, whatever compression the header states.
		vkif_section_t blob_sd = sd;
		if (!verbose)
			blob_sd.compression = VKIF_COMPRESSION_NONE;
		if (!decompressed(
		        blob_sd, stored, extents[i].uncompressed_len, &plain))
			return false;
		if (!fn(plain, fault ? Blob::fault : Blob::other))
			return false;
	}
	// The globals carry a section header of their own, so their compression comes from g and not
	// from sd. They pass 0 as the expected size, where threads have uncompressed_len.
	if (with_globals && g.len > 0) {
		std::string stored, plain;
		vkif_section_t gsd = g;
		if (!blob(g.start_byte, g.len, &stored) ||
		    !decompressed(gsd, stored, 0, &plain) ||
		    !fn(plain, Blob::globals))
			return false;
	}
	return true;
}

bool
Reader::threads(const vkif_section_t &sd, const std::string &b, bool verbose)
{
	return thread_blobs(
	    sd, b, verbose, verbose, [&](const std::string &plain, Blob kind) {
		    if (kind == Blob::globals) {
			    vkif_state_set(
			        "Deserializing thread global snapshot");
			    return globals(plain);
		    }
		    if (!verbose)
			    return summary_thread(plain, kind == Blob::fault);
		    vkif_state_set("Deserializing thread internals");
		    return verbose_thread(plain, kind == Blob::fault);
	    });
}

bool
Reader::file(const vkif_section_t &sd, const std::string &b)
{
	if (sd.format != VKIF_FORMAT_RAW) {
		VKIF_LOG(VOSTRAK_ERR, "unsupported options for file section.");
		return false;
	}
	std::string plain;
	if (!decompressed(sd, b, 0, &plain))
		return false;
	// The decoded bytes hold two strings, name and link, then the fixed metadata f->md and finally
	// md.size bytes of content.
	Cursor c = cursor(plain);
	const char *name = nullptr, *link = nullptr;
	if (!c.text(&name)) {
		VKIF_LOG(VOSTRAK_ERR, "unable to extract attached filename");
		return false;
	}
	if (!c.text(&link)) {
		VKIF_LOG(VOSTRAK_ERR, "unable to extract attached linkname");
		return false;
	}
	vostrak_file_t *f = zalloc<vostrak_file_t>();
	if (f == nullptr) {
		VKIF_LOG(VOSTRAK_ERR, "failed to allocate vostrak file");
		return false;
	}
	f->name = dup(name);
	f->link = dup_nonempty(link);
	// The metadata must be read before its size means anything, and the size is held against the
	// bytes left in plain before it goes to malloc.
	bool ok = c.bytes(&f->md, sizeof f->md) &&
	    f->md.size <= static_cast<uint64_t>(c.end - c.p);
	if (ok && f->md.size > 0) {
		f->data =
		    static_cast<uint8_t *>(vkif_mem()->malloc(f->md.size));
		ok = f->data != nullptr && c.bytes(f->data, f->md.size);
		if (!ok)
			VKIF_LOG(VOSTRAK_ERR,
			    "failed to allocate vostrak file buffer");
	}
	// The append is the last step that can fail. A file that fails is therefore not in the array,
	// and chain can add a damaged entry without listing it twice.
	if (ok && !vostrak_array_append(&vx->attached_files, f)) {
		VKIF_LOG(VOSTRAK_ERR,
		    "failed to append attached file to vexlund object");
		ok = false;
	}
	if (!ok) {
		vkif_mem()->free(f->name);
		vkif_mem()->free(f->link);
		vkif_mem()->free(f->data);
		vkif_mem()->free(f);
	}
	return ok;
}

// An attached file that does not read stays in the model by its name, so
// that a rendering shows it damaged rather than leave it out.
bool
Reader::damaged_file(const vkif_section_t &sd, const std::string &b,
    uint64_t at)
{
	std::string name = vkif_damaged_file_name(&sd, b.data(), b.size());
	if (name.empty())
		name = "attached file at offset " + std::to_string(at);
	vostrak_file_t *f = zalloc<vostrak_file_t>();
	if (f == nullptr)
		return false;
	f->name = dup(name.c_str());
	f->flags = VOSTRAK_FILE_DAMAGED;
	if (f->name == nullptr || !vostrak_array_append(&vx->attached_files, f)) {
		vkif_mem()->free(f->name);
		vkif_mem()->free(f);
		return false;
	}
	return true;
}

bool
Reader::chain()
{
	vostrak_array_init(&vx->attached_files);
	uint64_t at = h->header.chain_start;
	// A chain never revisits an offset; a loop in a damaged file ends.
	std::unordered_set<uint64_t> seen;
	// Offset 0 ends the chain. For 500, 900, 500 the second visit to 500 makes insert report
	// false, and the walk ends as a success with the two sections already read.
	while (at != 0) {
		if (!seen.insert(at).second)
			return true;
		vkif_section_t sd;
		failed = "chain";
		if (!position(at)) {
			VKIF_LOG(VOSTRAK_ERR,
			    "failed to seek to start of chained section: %s",
			    vkif_strerror(errno));
			return false;
		}
		if (!vkif_read(h, &sd, sizeof sd)) {
			VKIF_LOG(VOSTRAK_ERR,
			    "failed to read chained section header");
			return false;
		}
		std::string b;
		switch (sd.id) {
		case VKIF_SECTION_CHAIN_FILE:
			if (!payload(sd, &b)) {
				// Cut short: what is there names it, and
				// nothing can follow it.
				VKIF_LOG(VOSTRAK_WARNING,
				    "failed to read attached file at %lu",
				    static_cast<unsigned long>(at));
				// When payload refuses the length it has consumed nothing, so rest starts at the
				// first byte after the section header.
				rest(&b);
				damaged_file(sd, b, at);
				failed = nullptr;
				return true;
			}
			// A payload that is there but does not decode costs one file only; the next offset
			// comes from the section header, not from the payload.
			if (!file(sd, b)) {
				VKIF_LOG(VOSTRAK_WARNING,
				    "failed to read attached file at %lu",
				    static_cast<unsigned long>(at));
				damaged_file(sd, b, at);
			}
			break;
		case VKIF_SECTION_CHAIN_LOGS:
			// Without keep_logs the logs are read but not parsed, and a payload cut short fails
			// the whole read. With keep_logs, trouble in the logs is only logged and the walk goes
			// on.
			if (!keep_logs) {
				if (!payload(sd, &b)) {
					failed = "logs";
					return false;
				}
			} else if (!payload(sd, &b)) {
				VKIF_LOG(VOSTRAK_ERR, "unable to read logs");
				VKIF_LOG(
				    VOSTRAK_WARNING, "failed to read logs");
			} else if (!logs(sd, b)) {
				VKIF_LOG(VOSTRAK_ERR, "unable to parse logs");
				VKIF_LOG(
				    VOSTRAK_WARNING, "failed to read logs");
			}
			break;
		default:
			VKIF_LOG(VOSTRAK_WARNING,
			    "encountered unrecognized chained section id: %u; "
			    "skipping",
			    sd.id);
			break;
		}
		// In the chain start_byte is the offset of the next section header, unlike in the section
		// table, where it locates the payload itself.
		at = sd.start_byte;
	}
	failed = nullptr;
	return true;
}

bool
Reader::read()
{
	failed = "header";
	if (!position(0) || !vkif_read(h, &h->header, sizeof h->header)) {
		VKIF_LOG(VOSTRAK_ERR, "Failed to read header");
		return false;
	}
	const vkif_header_t &hd = h->header;
	if (std::memcmp(hd.magic, VKIF_MAGIC, 4) != 0) {
		VKIF_LOG(VOSTRAK_ERR, "invalid file format detected");
		return false;
	}
	vkif_state_set("Reading headers");
	// No version from 3 on is decoded. The string pairs are tried only to name the writer in the
	// message, and if one of the conditions fails the text stays "unknown version".
	if (hd.version >= 3) {
		std::string version = "unknown version";
		const vkif_section_t &kv =
		    hd.section_table[VKIF_SECTION_KV_STRINGS];
		std::string b;
		if (kv.len != 0 && position(kv.start_byte) && payload(kv, &b) &&
		    kv_strings(kv, b)) {
			for (size_t i = 0; i < vx->kv_strings.num; i++) {
				auto *p =
				    static_cast<kv_t *>(vx->kv_strings.data[i]);
				if (std::strcmp(p->key, "vostrak.version") == 0)
					version = p->value.s;
			}
		}
		VKIF_LOG(VOSTRAK_ERR,
		    "vostrak upgrade required to deserialize this tracefile "
		    "(generated by %s)",
		    version.c_str());
		return false;
	}
	vx->sig = zalloc<signature_t>();
	if (vx->sig == nullptr) {
		VKIF_LOG(VOSTRAK_ERR, "unable to allocate signature.");
		return false;
	}
	vx->priority = hd.priority;
	vx->time = static_cast<time_t>(hd.time);
	vx->quality.score = static_cast<uint32_t>(hd.quality);
	std::memcpy(vx->uuid, hd.uuid, sizeof vx->uuid);
	std::memcpy(vx->sig->sha256, hd.sig, sizeof hd.sig);
	// owners belongs to the handle and outlives one read, so entries from an earlier file are
	// dropped here. They are dropped again before the verbose threads.
	d->owners.clear();

	// Indexed by section id, so the rows must stay in the order of the VKIF_SECTION_ constants. A
	// null label leaves the previous state text in place.
	struct {
		const char *label;
		const char *what;
	} const kSections[] = {{"Reading signature", "signature_json"},
	    {"Reading symbols", "symbols"},
	    {"Reading classifiers", "classifiers"},
	    {"Reading labels", "labels"}, {"Reading tags", "tags"},
	    {"Reading attributes", "kv_strings"}, {nullptr, "kv_ints"},
	    {"Reading metadata", "metadata"}, {"Reading memory dump", "memmap"},
	    {"Reading summary information", "summary"},
	    {"Reading snapshots", "verbose"},
	    {"Reading annotations", "annotations"}};
	// No position call is made in this loop: a payload is expected to start where the one before
	// it ended, the first right after the header. That is why even an unknown section has to be
	// read through before it is skipped.
	for (const vkif_section_t &sd : hd.section_table) {
		VKIF_LOG(VOSTRAK_DEBUG, "Section: %s = %lu bytes\n",
		    vkif_section_name(sd.id),
		    static_cast<unsigned long>(sd.len));
		if (sd.len == 0)
			continue;
		std::string b;
		if (sd.id >= VKIF_SECTION_MAX) {
			// Its bytes are passed over with it.
			VKIF_LOG(VOSTRAK_ERR, "Unrecognized section\n");
			failed = "unrecognized";
			if (!payload(sd, &b))
				return false;
			continue;
		}
		if (kSections[sd.id].label != nullptr)
			vkif_state_set(kSections[sd.id].label);
		failed = kSections[sd.id].what;
		if (!payload(sd, &b)) {
			VKIF_LOG(VOSTRAK_ERR, "unable to read %s",
			    kSections[sd.id].what);
			return false;
		}
		bool ok = false;
		switch (sd.id) {
		case VKIF_SECTION_SIGNATURE_JSON:
			ok = signature_json(sd, b);
			break;
		case VKIF_SECTION_SYMBOLS:
			ok = symbols(sd, b);
			break;
		case VKIF_SECTION_CLASSIFIERS:
			ok = classifiers(sd, b);
			break;
		case VKIF_SECTION_LABELS:
			ok = labels(sd, b);
			break;
		case VKIF_SECTION_TAGS:
			ok = tags(sd, b);
			break;
		case VKIF_SECTION_KV_STRINGS:
			ok = kv_strings(sd, b);
			break;
		case VKIF_SECTION_KV_INTS:
			ok = kv_ints(sd, b);
			break;
		case VKIF_SECTION_METADATA:
			ok = metadata(sd, b);
			break;
		case VKIF_SECTION_MEMMAP:
			ok = memmap(sd, b);
			break;
		case VKIF_SECTION_VX_SUMMARY:
			ok = threads(sd, b, false);
			break;
		case VKIF_SECTION_VX_VERBOSE:
			d->owners.clear();
			vkif_state_set("Reading thread snapshot");
			ok = threads(sd, b, true);
			break;
		case VKIF_SECTION_ANNOTATIONS:
			ok = annotations(sd, b);
			break;
		}
		if (!ok) {
			VKIF_LOG(VOSTRAK_ERR, "unable to parse %s",
			    kSections[sd.id].what);
			return false;
		}
	}
	if (hd.chain_start != 0) {
		vkif_state_set("Reading attached files");
		if (!chain())
			return false;
	}
	vkif_state_set(nullptr);
	failed = nullptr;
	return true;
}

} // namespace vkif_reading

using vkif_reading::Reader;

bool
vkif_deserialize_handle_init(vkif_handle_t *h)
{
	h->d = new (std::nothrow) vkif_deserialize_state;
	if (h->d == nullptr) {
		VKIF_LOG(VOSTRAK_ERR, "unable to allocate deserialize state");
		return false;
	}
	return true;
}

// Empties the state but keeps the object, so the handle can go on to another file; after destroy,
// or a failed init, there is nothing to do.
void
vkif_deserialize_handle_reset(vkif_handle_t *h)
{
	if (h->d == nullptr)
		return;
	h->d->rsym_lut.clear();
	h->d->rvar_lut.clear();
	h->d->owners.clear();
	h->d->bz.release();
}

void
vkif_deserialize_handle_destroy(vkif_handle_t *h)
{
	delete h->d;
	h->d = nullptr;
}

// Strings and containers in the reader throw when memory runs out; the exception is turned into
// false here. After false, vx can hold whatever was read before the failure, and freeing it is
// left to the caller.
bool
vkif_deserialize(vkif_handle_t *h, vexlund_t *vx)
{
	try {
		Reader r{h, vx, h->d};
		return r.read();
	} catch (const std::bad_alloc &) {
		vkif_mem_short_note();
		VKIF_LOG(VOSTRAK_ERR, "unable to allocate memory");
		return false;
	}
}

namespace {

// Takes the first faulting thread, or the first other thread if none faulted, and leaves the stack
// as it was if there is neither. Frames are added in list order.
void
crashing_stack(const vexlund_t *vx, std::vector<vkif_stack_frame> *stack)
{
	const vostrak_thread_t *t =
	    vx->thread.fault != nullptr ? vx->thread.fault : vx->thread.other;
	if (t == nullptr)
		return;
	auto text = [](const char *s) { return s != nullptr ? s : ""; };
	for (const frame_t *f = t->vexlund; f != nullptr; f = f->linkage)
		stack->push_back({text(f->symbol), text(f->basename),
		    text(f->path), f->line});
}

} // namespace

std::string
vkif_damaged_file_name(
    const vkif_section_t *sd, const void *payload, uint64_t len)
{
	// A name longer than this is no name a rendering shows whole anyway.
	char prefix[4096];
	// The name is the first string in a file payload, so a decoded prefix is enough to find it
	// even when the rest is damaged. A prefix with no nul in its n bytes yields an empty name, and
	// damaged_file then makes one from the offset.
	const uint64_t n =
	    vkif_transform_prefix(sd, payload, len, prefix, sizeof prefix);
	const void *nul = std::memchr(prefix, '\0', n);
	if (nul == nullptr)
		return "";
	return std::string(static_cast<const char *>(prefix),
	    static_cast<const char *>(nul));
}

namespace {

// Runs read over a handle on the caller's bytes (the handle only reads
// them) and a model it frees afterwards; *failed names what did not read,
// "memory" when an allocation failed.
template <typename Read>
bool
over_borrowed_bytes(
    const void *data, size_t size, const char **failed, Read read)
{
	*failed = "header";
	if (size < VKIF_HEADER_SIZE)
		return false;
	vkif_handle_t *h = vkif_handle_create(nullptr, false, true, -1);
	if (h == nullptr) {
		*failed = "memory";
		return false;
	}
	h->map.data = static_cast<const uint8_t *>(data);
	h->map.last = h->map.data;
	h->map.size = size;
	// The header is copied up front for callbacks that go straight to the section table without
	// calling Reader::read.
	std::memcpy(&h->header, data, VKIF_HEADER_SIZE);
	vexlund_t vx = {};
	bool ok = false;
	try {
		Reader r{h, &vx, h->d};
		ok = read(r, h, &vx);
	} catch (const std::bad_alloc &) {
		vkif_mem_short_note();
		VKIF_LOG(VOSTRAK_ERR, "unable to allocate memory");
		*failed = "memory";
		ok = false;
	}
	// The model goes before the handle: freeing variables looks into their nodes, which may belong
	// to the handle.
	vexlund_deinit(&vx);
	h->map.data = nullptr;
	vkif_handle_destroy(h);
	return ok;
}

} // namespace

bool
vkif_verify(const void *data, size_t size, const char **failed,
    std::vector<vkif_stack_frame> *stack)
{
	return over_borrowed_bytes(data, size, failed,
	    [&](Reader &r, vkif_handle_t *, vexlund_t *vx) {
		    r.keep_logs = false;
		    bool ok = r.read();
		    *failed = ok ? nullptr
		        : r.failed != nullptr ? r.failed
		                              : "file";
		    if (ok && stack != nullptr)
			    crashing_stack(vx, stack);
		    return ok;
	    });
}

// Reads less than vkif_verify: only the two sections a stack needs, each found by its table
// offset. A section that is empty or claims another id is passed over, so success can come with no
// frames.
bool
vkif_crashing_stack(const void *data, size_t size, const char **failed,
    std::vector<vkif_stack_frame> *stack)
{
	return over_borrowed_bytes(data, size, failed,
	    [&](Reader &r, vkif_handle_t *h, vexlund_t *vx) {
		    // The symbols, then the threads that name them.
		    for (unsigned id :
		        {VKIF_SECTION_SYMBOLS, VKIF_SECTION_VX_SUMMARY}) {
			    const vkif_section_t &sd = h->header.section_table[id];
			    if (sd.len == 0 || sd.id != id)
				    continue;
			    *failed = id == VKIF_SECTION_SYMBOLS ? "symbols"
			                                         : "summary";
			    std::string b;
			    if (!(r.position(sd.start_byte) && r.payload(sd, &b) &&
			            (id == VKIF_SECTION_SYMBOLS
			                    ? r.symbols(sd, b)
			                    : r.threads(sd, b, false)))) {
				    // A frame's symbol the symbols lost: theirs
				    // is the damage.
				    if (r.missing_symbol)
					    *failed = "symbols";
				    return false;
			    }
		    }
		    *failed = nullptr;
		    if (stack != nullptr)
			    crashing_stack(vx, stack);
		    return true;
	    });
}

// Sections on demand.

namespace {

using vkif_reading::zalloc;

void
release_ffi(void *e)
{
	auto *d = static_cast<vkif_ffi_data_t *>(e);
	vkif_mem()->free(d->buf);
	vkif_mem()->free(d);
}

void
release_symbol(void *e)
{
	auto *s = static_cast<vkif_symbol_t *>(e);
	vkif_mem()->free(s->sym);
	vkif_mem()->free(s);
}

vostrak_array_t *
new_array()
{
	auto *a = zalloc<vostrak_array_t>();
	if (a == nullptr) {
		VKIF_LOG(VOSTRAK_ERR,
		    "Could not allocate memory for section data array.\n");
		return nullptr;
	}
	vostrak_array_init(a);
	return a;
}

void
release_array(vostrak_array_t *a, void (*fr)(void *))
{
	if (a == nullptr)
		return;
	vostrak_array_free(a, fr);
	vkif_mem()->free(a);
}

bool
append_chunk(vostrak_array_t *a, const std::string &plain, bool fault)
{
	auto *d = zalloc<vkif_ffi_data_t>();
	if (d == nullptr) {
		VKIF_LOG(
		    VOSTRAK_ERR, "unable to allocate vkif_ffi_data struct.\n");
		return false;
	}
	d->len = plain.size();
	d->fault = fault;
	// One byte is asked for when plain is empty, because an allocator may answer null for size 0
	// and that would read as a failure below.
	d->buf = static_cast<uint8_t *>(
	    vkif_mem()->malloc(plain.empty() ? 1 : plain.size()));
	if (d->buf == nullptr) {
		VKIF_LOG(
		    VOSTRAK_ERR, "unable to allocate vkif_ffi_data buf.\n");
		vkif_mem()->free(d);
		return false;
	}
	std::memcpy(d->buf, plain.data(), plain.size());
	if (!vostrak_array_append(a, d)) {
		release_ffi(d);
		return false;
	}
	return true;
}

// Records are a fixed header followed by a text, repeated to the end of b. One bad record discards
// the whole array, so a caller gets the full table or null.
vostrak_array_t *
symbol_records(const vkif_section_t &sd, const std::string &b)
{
	if (sd.format != VKIF_FORMAT_RAW) {
		VKIF_LOG(
		    VOSTRAK_ERR, "Unsupported options for symbol section.");
		return nullptr;
	}
	vostrak_array_t *a = new_array();
	if (a == nullptr)
		return nullptr;
	vkif_reading::Cursor c = vkif_reading::cursor(b);
	while (!c.done()) {
		vkif_symbol_header_t sh;
		const char *text = nullptr;
		if (!c.bytes(&sh, sizeof sh) || !c.text(&text)) {
			VKIF_LOG(VOSTRAK_ERR,
			    "unable to extract string from symbols.");
			release_array(a, release_symbol);
			return nullptr;
		}
		auto *s = zalloc<vkif_symbol_t>();
		if (s != nullptr) {
			s->h = sh;
			s->sym = vkif_reading::dup(text);
		}
		if (s == nullptr || s->sym == nullptr ||
		    !vostrak_array_append(a, s)) {
			if (s != nullptr)
				release_symbol(s);
			release_array(a, release_symbol);
			return nullptr;
		}
	}
	return a;
}

// The answers differ in ownership. Classifiers, labels, tags and key-value pairs are arrays inside
// vx and go with the model. The others are new arrays from new_array: symbols and chunks come with
// elements of their own, while the signature array only borrows the string that vx->sig holds.
vostrak_array_t *
section_get(Reader &r, const vkif_section_t &sd, const std::string &b)
{
	vexlund_t *vx = r.vx;
	switch (sd.id) {
	case VKIF_SECTION_SIGNATURE_JSON: {
		if (vx->sig == nullptr) {
			vx->sig = zalloc<signature_t>();
			if (vx->sig == nullptr) {
				VKIF_LOG(VOSTRAK_ERR,
				    "unable to allocate signature structure "
				    "for vexlund.");
				return nullptr;
			}
		}
		if (!r.signature_json(sd, b))
			return nullptr;
		vostrak_array_t *a = new_array();
		if (a == nullptr)
			return nullptr;
		if (!vostrak_array_append(a, vx->sig->json)) {
			VKIF_LOG(VOSTRAK_ERR,
			    "unable to append signature_json to data array.");
			release_array(a, nullptr);
			return nullptr;
		}
		return a;
	}
	case VKIF_SECTION_SYMBOLS:
		return symbol_records(sd, b);
	case VKIF_SECTION_CLASSIFIERS:
		return r.classifiers(sd, b) ? &vx->classifiers : nullptr;
	case VKIF_SECTION_LABELS:
		return r.labels(sd, b) ? &vx->labels : nullptr;
	case VKIF_SECTION_TAGS:
		return r.tags(sd, b) ? &vx->tags : nullptr;
	case VKIF_SECTION_KV_STRINGS:
		return r.kv_strings(sd, b) ? &vx->kv_strings : nullptr;
	case VKIF_SECTION_KV_INTS:
		return r.kv_ints(sd, b) ? &vx->kv_ints : nullptr;
	case VKIF_SECTION_METADATA:
	case VKIF_SECTION_MEMMAP:
	case VKIF_SECTION_ANNOTATIONS: {
		// The bytes are handed out decompressed but still packed, so the format is checked here,
		// as no decoder runs on them.
		if (sd.format != VKIF_FORMAT_PROTOBUF) {
			VKIF_LOG(VOSTRAK_ERR,
			    "unsupported options for %s section.",
			    vkif_section_name(sd.id));
			return nullptr;
		}
		std::string plain;
		vostrak_array_t *a = new_array();
		if (a == nullptr)
			return nullptr;
		if (!r.decompressed(sd, b, 0, &plain) ||
		    !append_chunk(a, plain, false)) {
			release_array(a, release_ffi);
			return nullptr;
		}
		return a;
	}
	case VKIF_SECTION_VX_SUMMARY:
	case VKIF_SECTION_VX_VERBOSE: {
		vostrak_array_t *a = new_array();
		if (a == nullptr)
			return nullptr;
		// Globals are asked for in both kinds. Their chunk has fault false, like that of a
		// non-faulting thread, and is told apart only by coming last.
		bool ok =
		    r.thread_blobs(sd, b, sd.id == VKIF_SECTION_VX_VERBOSE,
		        true, [&](const std::string &plain, Reader::Blob kind) {
			        return append_chunk(
			            a, plain, kind == Reader::Blob::fault);
		        });
		if (!ok) {
			release_array(a, release_ffi);
			return nullptr;
		}
		return a;
	}
	default:
		VKIF_LOG(VOSTRAK_ERR, "Unrecognized section\n");
		return nullptr;
	}
}

} // namespace

vostrak_array_t *
vkif_section_get(vkif_handle_t *h, unsigned int section_id)
{
	if (h == nullptr || h->map.data == nullptr || h->map.vx == nullptr) {
		VKIF_LOG(VOSTRAK_ERR,
		    "Cannot retrieve section from NULL vexlund.\n");
		return nullptr;
	}
	if (section_id >= VKIF_SECTION_MAX) {
		VKIF_LOG(VOSTRAK_ERR,
		    "Cannot retrieve section: invalid section id.\n");
		return nullptr;
	}
	const vkif_section_t sd = h->header.section_table[section_id];
	// An empty section gives null with no log line, unlike the errors around it.
	if (sd.len == 0)
		return nullptr;
	// What the result is, and who owns it, follows from the position the
	// caller asked for: an entry that claims another id is damaged.
	if (sd.id != section_id) {
		VKIF_LOG(VOSTRAK_ERR, "Invalid section passed to read %s.",
		    vkif_section_name(section_id));
		return nullptr;
	}
	try {
		Reader r{h, h->map.vx, h->d};
		std::string b;
		if (!r.position(sd.start_byte) || !r.payload(sd, &b)) {
			VKIF_LOG(VOSTRAK_ERR, "unable to read %s",
			    vkif_section_name(sd.id));
			return nullptr;
		}
		return section_get(r, sd, b);
	} catch (const std::bad_alloc &) {
		vkif_mem_short_note();
		VKIF_LOG(VOSTRAK_ERR, "unable to allocate memory");
		return nullptr;
	}
}
