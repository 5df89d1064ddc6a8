// Binding a DWARF reader to an object: the debug sections (inflated when
// compressed) and the supplementary file named by .gnu_debugaltlink.
#include "rovar/dwarf/dwarf.h"
#include "rovar/dwarf/types.h"

#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

// The pair is copied to an array so that the hash covers exactly 16 contiguous bytes, whatever the
// layout of std::pair. The seed is chosen at random for each reader in vx_dwarf_bf_init.
size_t
vx_dwarf_abbrev_key_hash::operator()(
    const std::pair<uint64_t, uint64_t> &k) const
{
	uint64_t key[2] = {k.first, k.second};
	return static_cast<size_t>(vx_murmur64a(key, sizeof key, seed));
}

namespace {

bool
inflate_section(vx_dwarf_section *ds, const char *name, const uint8_t *in,
    size_t in_size, uint64_t out_size)
{
	// The output size comes from the file; a buffer far beyond what zlib can
	// produce from the input is refused rather than allocated.
	if (out_size == 0 || out_size / 1032 > in_size + 1) {
		vx_log_error("Failed to decompress section %s\n", name);
		return false;
	}
	auto *out = static_cast<uint8_t *>(malloc(out_size));
	if (out == nullptr) {
		vx_log_error(
		    "Failed to allocate space for decompressing section %s\n",
		    name);
		vx_log_error("Failed to decompress section %s\n", name);
		return false;
	}
	z_stream z = {};
	if (inflateInit(&z) != Z_OK) {
		vx_log_error("Failed to initialize decompression: %s\n",
		    z.msg ? z.msg : "");
		vx_log_error("Failed to decompress section %s\n", name);
		free(out);
		return false;
	}
	z.next_in = const_cast<Bytef *>(in);
	z.avail_in = static_cast<uInt>(in_size);
	z.next_out = out;
	z.avail_out = static_cast<uInt>(out_size);
	// zlib's counters hold 32 bits, so larger sizes would have been cut short by the casts above;
	// they are reported as an error instead. Z_FINISH fits because the whole output buffer is
	// supplied at once.
	int rc = in_size > UINT32_MAX || out_size > UINT32_MAX
	    ? Z_BUF_ERROR
	    : inflate(&z, Z_FINISH);
	// The stream must fill the buffer exactly, as a shorter one would leave uninitialized bytes at
	// its end.
	if (rc != Z_STREAM_END || z.total_out != out_size) {
		vx_log_error("Failed to decompress data: %s\n",
		    z.msg ? z.msg : zError(rc));
		vx_log_error("Failed to decompress section %s\n", name);
		inflateEnd(&z);
		free(out);
		return false;
	}
	inflateEnd(&z);
	ds->start = ds->cursor = ds->u_end = out;
	ds->end = out + out_size;
	ds->u_end = ds->end;
	// Bit 0 marks the data as allocated here, which tells section_clear to free it.
	ds->flags |= 1;
	return true;
}

// Frees only inflated data; otherwise start points at bytes obtained from the vx_bf, which are not
// the section's to free. Zeroing makes a second call harmless, but the structure must be
// initialized before the first one.
void
section_clear(vx_dwarf_section *ds)
{
	if (ds->flags & 1)
		free(const_cast<uint8_t *>(ds->start));
	memset(ds, 0, sizeof *ds);
}

bool
load_section(vx_dwarf_section *ds, vx_bf *bf, const char *name)
{
	if (vx_dwarf_bf_section(ds, bf, name))
		return true;
	if (vx_config_global.flags & VX_CONFIG_RAW_SECTIONS)
		return false;
	// Skips the leading dot and puts ".z" in front: ".debug_info" becomes ".zdebug_info", the
	// older naming for compressed sections.
	std::string z = std::string(".z") + (name + 1);
	return vx_dwarf_bf_section(ds, bf, z.c_str());
}

// Failure here is not passed on: the reader then works without an alternate file, and read_form
// reports the attributes that need one as unusable.
void
attach_alternate(vx_dwarf *dwarf, vx_bf *bf)
{
	vx_bf_section *s = vx_bf_section_find(bf, ".gnu_debugaltlink", 0);
	if (s == nullptr)
		return;
	size_t size = 0;
	const uint8_t *p = vx_bf_section_read(bf, s, &size, nullptr);
	// The link is used as a C string below, so its terminator must lie within the section.
	if (p == nullptr || memchr(p, '\0', size) == nullptr)
		return;
	const char *link = reinterpret_cast<const char *>(p);
	if (link[0] == '\0') {
		vx_log_debug("Empty debug information: %s\n", bf->path);
		return;
	}
	std::string path = vx_dwarf_altlink_path(link);
	if (path.empty()) {
		vx_log_debug(
		    "No valid path found for alternate section file.\n");
		return;
	}
	vx_bf *alt = vx_bf_open(path.c_str(), 0, 0);
	if (alt == nullptr) {
		vx_log_error("Failed to open alternate section  file: %s: %s\n",
		    path.c_str(), vx_strerror(errno));
		return;
	}
	if (dwarf->alternate !=
	    nullptr) { // a pair's link replaces the object's
		// The reader is destroyed before its vx_bf is closed, because its uncompressed sections
		// point at data obtained from there.
		vx_dwarf_destroy(dwarf->alternate);
		delete dwarf->alternate;
		vx_bf_close(dwarf->alternate_bf);
	}
	dwarf->alternate = new vx_dwarf();
	dwarf->alternate_bf = alt;
	if (!vx_dwarf_bf_init(dwarf->alternate, alt))
		vx_log_error("Failed to read alternate section file: %s: %s\n",
		    path.c_str(), "bad DWARF");
}

} // namespace

// Keeps an absolute path and places a relative one under /usr/lib/debug/. For "../../.dwz/x" the
// span of dots and slashes is 7 long and takes in the dot of ".dwz"; stepping back by one gives
// "/usr/lib/debug/.dwz/x". An empty result means the link is not usable.
std::string
vx_dwarf_altlink_path(const char *link)
{
	if (link[0] == '/')
		return link;
	size_t n = strspn(link, "./");
	const char *rel;
	if (n < 2) {
		if (link[0] == '.')
			return "";
		rel = link;
	} else {
		rel = link + (n >= 2 && link[n - 2] == '.' ? n - 2 : n - 1);
		// A relative part starting at a "/" belongs directly under the root.
		while (*rel == '/')
			rel++;
	}
	std::string path = std::string("/usr/lib/debug/") + rel;
	if (path.size() >= 4096)
		return "";
	return path;
}

// Finds a section and inflates it if needed, from either the standard compression header or the
// older "ZLIB" one. In raw mode the bytes are left as they are in the file.
bool
vx_dwarf_bf_section(vx_dwarf_section *ds, vx_bf *bf, const char *name)
{
	section_clear(ds);
	vx_bf_section *s = vx_bf_section_find(bf, name, 1);
	if (s == nullptr) {
		vx_log_debug("%s: %s section not found.\n", bf->path, name);
		return false;
	}
	size_t size = 0;
	vx_bf_section_chdr chdr = {};
	const uint8_t *p = vx_bf_section_read(bf, s, &size, &chdr);
	if (p == nullptr)
		return false;
	struct vx_bf_section_stat st;
	vx_bf_section_stat(s, &st);
	ds->start = ds->cursor = p;
	ds->end = ds->u_end = p + size;
	ds->offset = st.offset;
	if (vx_config_global.flags & VX_CONFIG_RAW_SECTIONS)
		return true;
	if (chdr.compressed) {
		if (size < chdr.data_offset)
			return false;
		if (!inflate_section(ds, name, p + chdr.data_offset,
		        size - chdr.data_offset, chdr.uncompressed_size)) {
			section_clear(ds);
			return false;
		}
		return true;
	}
	if (size >= 12 && memcmp(p, "ZLIB", 4) == 0) {
		// The "ZLIB" tag is followed by the inflated size as 8 big-endian bytes, so the stream
		// starts at byte 12. memcpy avoids a misaligned read.
		uint64_t be;
		memcpy(&be, p + 4, 8);
		if (!inflate_section(ds, name, p + 12, size - 12,
		        vx_endian_read_64_be(be))) {
			section_clear(ds);
			return false;
		}
		return true;
	}
	vx_log_debug("Section %s is not compressed\n", name);
	return true;
}

// Only .debug_info and .debug_abbrev are required. The other sections may be missing, and their
// start then stays null, which the code using them has to check.
bool
vx_dwarf_bf_init(vx_dwarf *dwarf, vx_bf *bf)
{
	dwarf->bf = bf;
	dwarf->base_addr = 0;
	dwarf->relocate = vx_bf_relocate(bf);
	dwarf->alternate = nullptr;
	if (bf->type == VX_BF_TYPE_DYN || bf->type == VX_BF_TYPE_REL) {
		dwarf->base_addr = dwarf->relocate;
	} else if (bf->type == VX_BF_TYPE_EXEC) {
		dwarf->base_addr = bf->map;
		vx_log_debug("Executable %s has base address %#llx\n", bf->path,
		    (unsigned long long)dwarf->base_addr);
	}
	dwarf->link_map = bf->link_map;
	dwarf->tls_base = bf->tls_base;
	dwarf->class_ = vx_bf_debug_class_get(bf);
	// This replaces the whole table in order to give it a new seed, so the reader must not hold
	// any abbreviations yet.
	dwarf->abbrev = decltype(dwarf->abbrev)(
	    64, vx_dwarf_abbrev_key_hash{vx_misc_rand()});

	attach_alternate(dwarf, bf);
	if (bf->pair != nullptr)
		attach_alternate(dwarf, bf->pair);

	if (!load_section(&dwarf->debug_info, bf, ".debug_info"))
		return false;
	load_section(&dwarf->debug_aranges, bf, ".debug_aranges");
	load_section(&dwarf->debug_ranges, bf, ".debug_ranges");
	if (!load_section(&dwarf->debug_abbrev, bf, ".debug_abbrev"))
		return false;
	load_section(&dwarf->debug_loc, bf, ".debug_loc");
	load_section(&dwarf->debug_str, bf, ".debug_str");
	load_section(&dwarf->debug_types, bf, ".debug_types");
	load_section(&dwarf->debug_frame, bf, ".debug_frame");
	if (dwarf->debug_types.start != nullptr && !vx_dwarf_sig8_init(dwarf))
		return false;
	dwarf->cu.cursor = dwarf->debug_info.start;
	dwarf->aranges.state = VX_DWARF_DEBUG_STATE_HEADER;
	dwarf->aranges.cursor = dwarf->debug_aranges.start;
	dwarf->aranges.entries.clear();
	return true;
}

void
vx_dwarf_asset_set(vx_dwarf *dwarf, void *asset)
{
	dwarf->asset = asset;
}

// The order matters: DIEs point at abbreviations and into section data, so they go first, then the
// abbreviations, then the sections. The dwarf object itself is left for the caller to delete.
void
vx_dwarf_destroy(vx_dwarf *dwarf)
{
	vx_dwarf_type_destroy(dwarf);
	// Units first: they own the DIEs of .debug_info.
	vx_dwarf_cu_tree_destroy(dwarf);
	for (auto &[sig, s] : dwarf->type.ref_sig8) {
		if (s->die != nullptr)
			vx_dwarf_die_destroy(dwarf, s->die);
		delete s;
	}
	dwarf->type.ref_sig8.clear();
	for (auto &[key, a] : dwarf->abbrev) {
		free(a->attributes.entry);
		free(a);
	}
	dwarf->abbrev.clear();
	for (vx_dwarf_section *ds :
	    {&dwarf->debug_aranges, &dwarf->debug_info, &dwarf->debug_loc,
	        &dwarf->debug_abbrev, &dwarf->debug_str, &dwarf->debug_types,
	        &dwarf->debug_ranges, &dwarf->debug_frame})
		section_clear(ds);
	// The alternate reader was allocated by attach_alternate and is owned here, together with its
	// vx_bf. Both pointers are reset so that they cannot be released twice.
	if (dwarf->alternate != nullptr) {
		vx_dwarf_destroy(dwarf->alternate);
		delete dwarf->alternate;
		dwarf->alternate = nullptr;
		vx_bf_close(dwarf->alternate_bf);
		dwarf->alternate_bf = nullptr;
	}
}
