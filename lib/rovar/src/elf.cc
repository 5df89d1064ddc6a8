// The ELF format adapter: 64-bit objects in host byte order; 32-bit files
// only far enough to report their class and entry point.
#include <elf.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "rovar/bf.h"
#include "rovar/process.h"
#include "so.h"

namespace {

// Pairs a program header with the mapping of its bytes. In this code data is mapped only for
// PT_NOTE segments, by elf_note_iterator_next, and elf_destroy releases it.
struct elf_phdr_data {
	Elf64_Phdr phdr;
	struct vx_bf_mmap data;
};

// Per-object state behind bf->md. elf_open fills the identification bytes, the header and a zeroed
// table of phnum entries. elf_read then loads the program headers into that table, so code that
// walks phdr depends on elf_read having run.
struct elf_object {
	unsigned char e_ident[EI_NIDENT];
	Elf64_Ehdr ehdr;
	elf_phdr_data *phdr;
	uint32_t phnum;
};

// Per-section state behind vx_bf_section::md. data stays unmapped until the first
// elf_read_section_adapter call, then keeps the mapping, with relocations applied, for later
// calls.
struct elf_section {
	Elf64_Shdr shdr;
	struct vx_bf_mmap data;
};

// Position of a note walk. cursor and phdr_end bound the unread part of the current PT_NOTE
// segment, and phdr_i is the next program header to look at, not the current one.
struct elf_note_iterator_md {
	bool start;
	uint32_t phdr_i;
	const uint8_t *cursor;
	const uint8_t *phdr_end;
};

enum vx_elf_relocation_action {
	VX_ELF_RELOCATION_UNKNOWN = 0,
	VX_ELF_RELOCATION_DIRECT_32 = 1,
	VX_ELF_RELOCATION_DIRECT_64 = 2,
};
// Indexed by relocation type number, so the position of each entry matters. Type 1 stores eight
// bytes and type 10 stores four; the rest are logged and left alone. The bound check in
// relocate_section must follow the length of this table.
constexpr vx_elf_relocation_action relocation_actions[11] = {
    VX_ELF_RELOCATION_UNKNOWN,
    VX_ELF_RELOCATION_DIRECT_64,
    VX_ELF_RELOCATION_UNKNOWN,
    VX_ELF_RELOCATION_UNKNOWN,
    VX_ELF_RELOCATION_UNKNOWN,
    VX_ELF_RELOCATION_UNKNOWN,
    VX_ELF_RELOCATION_UNKNOWN,
    VX_ELF_RELOCATION_UNKNOWN,
    VX_ELF_RELOCATION_UNKNOWN,
    VX_ELF_RELOCATION_UNKNOWN,
    VX_ELF_RELOCATION_DIRECT_32,
};

elf_object *
obj(vx_bf *bf)
{
	// Valid only once the object made by elf_open has been stored in bf->md, and no longer after
	// elf_destroy, which frees it and clears the pointer.
	return static_cast<elf_object *>(bf->md);
}
elf_section *
sec(vx_bf_section *s)
{
	return static_cast<elf_section *>(s->md);
}

// [offset, offset + size) lies within [0, limit) without wrapping.
bool
range_ok(uint64_t offset, uint64_t size, uint64_t limit)
{
	// Subtracting after the first test cannot underflow, and offset + size is never formed. With
	// limit 100, offset 90 accepts size 10 and refuses 11. A size near 2^64, whose sum would wrap
	// to a small number, is refused too.
	return offset <= limit && size <= limit - offset;
}

// A NUL-terminated string at offset inside a table, or none.
const char *
table_string(const uint8_t *table, size_t size, uint64_t offset)
{
	// Offsets come straight from the file, so one at or past the end of the table gives null
	// rather than a stray pointer.
	if (table == nullptr || offset >= size)
		return nullptr;
	// The terminator must lie inside the table; otherwise a later strlen or strcmp on the result
	// would run off the mapping. The returned pointer borrows the table's memory and must not be
	// freed.
	if (memchr(table + offset, '\0', size - offset) == nullptr)
		return nullptr;
	return reinterpret_cast<const char *>(table + offset);
}

const uint8_t *
read_section(vx_bf *bf, vx_bf_section *s, size_t *size)
{
	// Accepts a null section, so a lookup result can be passed in unchecked. In that case *size is
	// left as it was, which is why callers start it at zero.
	return s == nullptr ? nullptr
	                    : vx_bf_section_read(bf, s, size, nullptr);
}

// Recognises an ELF object and builds its state. The probe, when asked for, is filled before the
// 64-bit check, so a 32-bit file returns false with *probed set to true: the class and entry point
// are usable although the object is not opened. *md is written only on success.
bool
elf_open(vx_bf *bf, void **md, vx_bf_header_md *probe, bool *probed)
{
	*probed = false;
	unsigned char ident[EI_NIDENT];
	// A file shorter than the identification bytes is treated like one with the wrong magic: not
	// ELF, and nothing is logged.
	if (vx_bf_pread(bf, ident, sizeof ident, 0) != sizeof ident ||
	    memcmp(ident, ELFMAG, SELFMAG) != 0)
		return false;
	if (probe != nullptr) {
		probe->class_ = ident[EI_CLASS] == ELFCLASS64 ? VX_BF_CLASS_64
		                                              : VX_BF_CLASS_32;
		probe->flag = 0;
		// The entry point differs in width and the two header structs differ in size, so each
		// class needs its own read.
		if (ident[EI_CLASS] == ELFCLASS64) {
			Elf64_Ehdr h;
			if (vx_bf_pread(bf, &h, sizeof h, 0) != sizeof h)
				return false;
			probe->entry = h.e_entry;
		} else {
			Elf32_Ehdr h;
			if (vx_bf_pread(bf, &h, sizeof h, 0) != sizeof h)
				return false;
			probe->entry = h.e_entry;
		}
		*probed = true;
	}
	if (ident[EI_CLASS] != ELFCLASS64)
		return false;
	// Zeroed memory matters here, because a null data address is how later code tells that
	// something is not mapped yet.
	auto *o = static_cast<elf_object *>(calloc(1, sizeof(elf_object)));
	if (o == nullptr)
		return false;
	memcpy(o->e_ident, ident, sizeof ident);
	if (vx_bf_pread(bf, &o->ehdr, sizeof o->ehdr, 0) != sizeof o->ehdr) {
		free(o);
		return false;
	}
	vx_bf_class_set(bf, VX_BF_CLASS_64);
	// The type decides later behaviour: relocations are applied only to REL objects and section
	// addresses are shifted only for DYN ones. An entry point is recorded just for executables and
	// shared objects.
	switch (o->ehdr.e_type) {
	case ET_REL:
		vx_bf_type_set(bf, VX_BF_TYPE_REL);
		break;
	case ET_EXEC:
		vx_bf_type_set(bf, VX_BF_TYPE_EXEC);
		vx_bf_entry_set(bf, o->ehdr.e_entry);
		break;
	case ET_DYN:
		vx_bf_type_set(bf, VX_BF_TYPE_DYN);
		vx_bf_entry_set(bf, o->ehdr.e_entry);
		break;
	case ET_CORE:
		vx_bf_type_set(bf, VX_BF_TYPE_CORE);
		break;
	default:
		vx_bf_type_set(bf, VX_BF_TYPE_OTHER);
		break;
	}
	o->phnum = o->ehdr.e_phnum;
	// calloc with a count of zero may return null, which would look like a failed allocation, so
	// an object without program headers gets one spare entry.
	o->phdr = static_cast<elf_phdr_data *>(
	    calloc(o->phnum ? o->phnum : 1, sizeof(elf_phdr_data)));
	if (o->phdr == nullptr) {
		vx_log_warning("Failed to allocate ELF program headers\n");
		free(o);
		return false;
	}
	*md = o;
	return true;
}

// Walks the notes of the section and records the first GNU build ID. A note is a 12-byte header,
// the name, then the descriptor, with both padded to four bytes. For namesz 4 and descsz 20 at
// offset 0, the name is at 12, the descriptor at 16 and the next note at 36.
void
build_id_from_section(vx_bf *bf, vx_bf_section *s)
{
	size_t size = 0;
	const uint8_t *p = read_section(bf, s, &size);
	if (p == nullptr)
		return;
	size_t at = 0;
	// at never exceeds size, because the last range check of each round covers the whole padded
	// note, so the subtraction cannot wrap.
	while (size - at >= 12) {
		uint32_t namesz, descsz, type;
		// The fields are copied out because nothing guarantees that the section bytes are aligned
		// for a 32-bit load.
		memcpy(&namesz, p + at, 4);
		memcpy(&descsz, p + at + 4, 4);
		memcpy(&type, p + at + 8, 4);
		// Widening to 64 bits before rounding up keeps a length close to 2^32 from wrapping to a
		// tiny padded size that would pass the checks.
		uint64_t name_pad = (uint64_t(namesz) + 3) & ~uint64_t{3};
		uint64_t desc_pad = (uint64_t(descsz) + 3) & ~uint64_t{3};
		uint64_t body = at + 12;
		// Only the unpadded descriptor has to fit at this point, so a final note whose trailing
		// padding is cut off is still accepted. The padding is checked further down, before
		// stepping to the next note.
		if (!range_ok(body, name_pad, size) ||
		    !range_ok(body + name_pad, descsz, size))
			return;
		if (type == NT_GNU_BUILD_ID && namesz >= 3 &&
		    memcmp(p + body, "GNU", 3) == 0) {
			vx_bf_build_set(bf, p + body + name_pad, descsz);
			return;
		}
		if (!range_ok(body + name_pad, desc_pad, size))
			return;
		at = body + name_pad + desc_pad;
	}
}

// Loads section headers, then section names, then the build ID, then program headers. The order
// matters: names need the string table section to be registered, and the build ID section is
// looked up by name. A malformed table makes the whole read fail, while a bad section name merely
// leaves that section unnamed.
bool
elf_read(vx_bf *bf)
{
	elf_object *o = obj(bf);
	const Elf64_Ehdr &h = o->ehdr;
	uint64_t file_size = static_cast<uint64_t>(bf->st.st_size);
	uint64_t shnum = h.e_shnum;
	uint32_t shstrndx = h.e_shstrndx;
	// Entries may be larger than the struct, since the stride below is e_shentsize, but smaller
	// ones would make each read spill into the next entry.
	if (h.e_shoff != 0 && h.e_shentsize < sizeof(Elf64_Shdr) &&
	    (shnum != 0 || h.e_shoff != 0)) {
		vx_log_warning("Short read.\n");
		return false;
	}
	// ELF stores a section count of 0, or a string index of SHN_XINDEX, when the real number does
	// not fit in 16 bits. With 70000 sections, e_shnum is 0 and section 0 has sh_size 70000.
	// sh_link holds the string table index in the same way.
	if (h.e_shoff != 0 && (shnum == 0 || shstrndx == SHN_XINDEX)) {
		// Counts too large for the header live in section 0.
		Elf64_Shdr first;
		if (vx_bf_pread(bf, &first, sizeof first, h.e_shoff) !=
		    sizeof first) {
			vx_log_warning("Short read.\n");
			return false;
		}
		if (shnum == 0)
			shnum = first.sh_size;
		if (shstrndx == SHN_XINDEX) {
			shstrndx = first.sh_link;
			vx_log_debug("Redirected string index to %llu\n",
			    (unsigned long long)shstrndx);
		}
	}
	// The limit on shnum comes first so that the product cannot overflow: a 32-bit count times a
	// 16-bit entry size stays below 2^48. It also lets the 32-bit loop counter reach the end.
	if (shnum != 0 &&
	    (shnum > UINT32_MAX ||
	        !range_ok(
	            h.e_shoff, shnum * uint64_t(h.e_shentsize), file_size))) {
		vx_log_warning("Short read.\n");
		return false;
	}
	// The stride is the entry size given by the header, while only the known part of each entry is
	// read.
	for (uint32_t i = 0; i < shnum; i++) {
		elf_section es = {};
		if (vx_bf_pread(bf, &es.shdr, sizeof es.shdr,
		        h.e_shoff + uint64_t(i) * h.e_shentsize) !=
		    sizeof es.shdr) {
			vx_log_warning("Short read.\n");
			return false;
		}
		if (vx_bf_section_set(bf, nullptr, i, &es, sizeof es) ==
		    nullptr)
			return false;
	}
	size_t strsize = 0;
	// An out-of-range string index leaves strtab null. table_string then returns null for each
	// lookup, so the sections stay unnamed and the object still loads.
	const uint8_t *strtab = shstrndx < shnum
	    ? read_section(bf, vx_bf_section_get(bf, shstrndx), &strsize)
	    : nullptr;
	for (uint32_t i = 0; i < shnum; i++) {
		vx_bf_section *s = vx_bf_section_get(bf, i);
		const char *name =
		    table_string(strtab, strsize, sec(s)->shdr.sh_name);
		if (name != nullptr)
			vx_bf_section_assoc_name(bf, s, name);
	}
	if (vx_bf_section *note =
	        vx_bf_section_find(bf, ".note.gnu.build-id", 0))
		build_id_from_section(bf, note);

	// Relocatable objects normally have no program headers, so this counts as success. bf->base
	// then keeps the value it had before.
	if (o->phnum == 0)
		return true;
	if (h.e_phentsize < sizeof(Elf64_Phdr) ||
	    !range_ok(h.e_phoff, uint64_t(o->phnum) * h.e_phentsize, file_size))
		return false;
	bool first_load = true;
	for (uint32_t i = 0; i < o->phnum; i++) {
		Elf64_Phdr &ph = o->phdr[i].phdr;
		if (vx_bf_pread(bf, &ph, sizeof ph,
		        h.e_phoff + uint64_t(i) * h.e_phentsize) != sizeof ph)
			return false;
		switch (ph.p_type) {
		case PT_LOAD:
			memset(&o->phdr[i].data, 0, sizeof o->phdr[i].data);
			// The first PT_LOAD in table order sets the link-time base. Section addresses and the
			// debug base are later moved by bf->map - bf->base, so letting a later segment
			// overwrite it would shift them all.
			if (first_load) {
				bf->base = ph.p_vaddr;
				first_load = false;
			}
			break;
		case PT_NOTE:
			memset(&o->phdr[i].data, 0, sizeof o->phdr[i].data);
			break;
		case PT_PHDR:
			bf->phdr_base = ph.p_vaddr;
			break;
		case PT_TLS:
			bf->tls_base = ph.p_paddr;
			vx_log_debug("File %s has TLS base %#llx\n", bf->path,
			    (unsigned long long)bf->tls_base);
			break;
		}
	}
	return true;
}

// Returns null for any object, so this format offers no paired object.
vx_bf *
elf_pair(vx_bf *)
{
	return nullptr;
}

// Applies the relocations meant for s to its mapped bytes. True also covers having nothing to do:
// not a relocatable object, no name, or no relocation section. False means the relocation section
// itself is unusable. s must already be mapped, because the patches go through its data view.
bool
relocate_section(vx_bf *bf, vx_bf_section *s)
{
	if (bf->type != VX_BF_TYPE_REL || s->name == nullptr)
		return true;
	char name[256];
	// The name is built by prefixing, so ".debug_info" is looked up as ".rela.debug_info". A
	// truncated name could match some other section, hence the length check.
	int n = snprintf(name, sizeof name, ".rela%s", s->name);
	if (n < 0 || size_t(n) >= sizeof name) {
		vx_log_warning("Failed to build relocation section name\n");
		return false;
	}
	vx_bf_section *rs = vx_bf_section_find(bf, name, 1);
	if (rs == nullptr) {
		vx_log_debug("File %s does not contain relocation section %s\n",
		    bf->path, name);
		return true;
	}
	if (sec(rs)->shdr.sh_type != SHT_RELA) {
		vx_log_debug("Relocation section %s in file %s has unexpected "
		             "section type %llu\n",
		    name, bf->path, (unsigned long long)sec(rs)->shdr.sh_type);
		return false;
	}
	size_t size = 0;
	const uint8_t *p = vx_bf_section_read(bf, rs, &size, nullptr);
	if (p == nullptr) {
		vx_log_warning(
		    "Failed to read relocation section %s from file %s\n", name,
		    bf->path);
		return false;
	}
	if (size == 0) {
		vx_log_debug(
		    "Relocation section %s / %s is empty\n", bf->path, name);
		return true;
	}
	// The size must be a whole number of entries, so the loop below never copies a partial one. At
	// 24 bytes each, 48 bytes are two relocations and 50 bytes are refused.
	if (size % sizeof(Elf64_Rela) != 0) {
		vx_log_warning("Relocation section %s in file %s has "
		               "unexpected size %zu\n",
		    name, bf->path, size);
		return false;
	}
	struct vx_bf_mmap *view = &sec(s)->data;
	for (size_t at = 0; at < size; at += sizeof(Elf64_Rela)) {
		Elf64_Rela r;
		memcpy(&r, p + at, sizeof r);
		uint64_t type = ELF64_R_TYPE(r.r_info);
		vx_log_debug(
		    "Relocation from %s %s: %#llx / %#llx / %#llx / %#llx\n",
		    bf->path, name, (unsigned long long)r.r_offset,
		    (unsigned long long)ELF64_R_SYM(r.r_info),
		    (unsigned long long)type, (unsigned long long)r.r_addend);
		// Relocation types are 32-bit values from the file, so anything beyond the table is mapped
		// to unknown instead of being used as an index.
		vx_elf_relocation_action action = type <= 10
		    ? relocation_actions[type]
		    : VX_ELF_RELOCATION_UNKNOWN;
		uint64_t value = static_cast<uint64_t>(r.r_addend);
		bool ok = true;
		if (action == VX_ELF_RELOCATION_DIRECT_64) {
			ok = vx_bf_mmap_memcpy(view, r.r_offset, &value, 8);
		} else if (action == VX_ELF_RELOCATION_DIRECT_32) {
			// The narrower copy makes the four bytes stored the low half of the value in either
			// host byte order; copying from value directly would be right only on little-endian
			// hosts. An addend of 0x100000010 is stored as 0x10.
			uint32_t low = static_cast<uint32_t>(value);
			ok = vx_bf_mmap_memcpy(view, r.r_offset, &low, 4);
		} else {
			// ok stays true for these types, so they are only logged at debug level and the target
			// bytes keep their file contents.
			vx_log_debug("Unhandled relocation type %#llxin "
			             "relocation section %s / %s\n",
			    (unsigned long long)type, bf->path, name);
		}
		// One failed store does not stop the loop or change the result. The remaining relocations
		// are still applied and the section is returned partly patched.
		if (!ok)
			vx_log_error("Relocation to %s / %s / %#llx failed\n",
			    bf->path, name, (unsigned long long)r.r_offset);
	}
	return true;
}

// Returns the bytes of a section, mapping and relocating them on first use. The pointer belongs to
// the section and stays valid until elf_destroy. Null means no data or a failure, and *size may
// already hold the header's size in the failure case, so callers must test the pointer and not the
// size.
const uint8_t *
elf_read_section_adapter(
    vx_bf *bf, vx_bf_section *s, size_t *size, vx_bf_section_chdr *chdr)
{
	elf_section *es = sec(s);
	if (size != nullptr)
		*size = es->shdr.sh_size;
	if (chdr != nullptr)
		chdr->compressed = false;
	// SHT_NOBITS sections, such as .bss, take no space in the file. Their sh_size is a memory
	// size, so it is replaced by zero instead of being used for a mapping.
	if (es->shdr.sh_type == SHT_NOBITS) {
		if (size != nullptr)
			*size = 0;
		return nullptr;
	}
	// The null test makes mapping and relocation happen once. The mapping has to come first
	// because relocate_section writes into it.
	if (es->data.data.address == nullptr) {
		if (vx_bf_mmap(&es->data, bf, es->shdr.sh_size,
		        es->shdr.sh_offset) == nullptr)
			return nullptr;
		// Relocation can be turned off for one object or globally. A failure is only logged, and
		// the caller still gets the bytes.
		if (!(bf->flags & VX_BF_OPEN_NO_RELOCATION) &&
		    !(vx_config_global.flags & VX_CONFIG_NO_RELOCATION) &&
		    !relocate_section(bf, s))
			vx_log_error("Failed to apply relocations for section "
			             "%s in file %s\n",
			    s->name ? s->name : "<none>", bf->path);
	}
	// Compression is reported only to callers that pass chdr. Without it they get the stored
	// bytes, compression header included, with no sign that they are compressed.
	if (chdr != nullptr && (es->shdr.sh_flags & SHF_COMPRESSED)) {
		Elf64_Chdr ch;
		// A section too short to hold the compression header is refused before the copy below
		// would read past its end.
		if (es->data.data.size < sizeof ch)
			return nullptr;
		memcpy(&ch, es->data.data.address, sizeof ch);
		if (ch.ch_type != ELFCOMPRESS_ZLIB) {
			vx_log_error("Section %s in file %s has unsupported "
			             "compression %u\n",
			    s->name ? s->name : "<none>", bf->path, ch.ch_type);
			return nullptr;
		}
		chdr->compressed = true;
		// Nothing is inflated here: the returned pointer still addresses the header, and the
		// caller must skip data_offset bytes to reach the compressed stream.
		chdr->data_offset = sizeof ch;
		chdr->uncompressed_size = ch.ch_size;
	}
	return es->data.data.address;
}

void
elf_section_stat(vx_bf_section *s, struct vx_bf_section_stat *st)
{
	const Elf64_Shdr &sh = sec(s)->shdr;
	st->addr = sh.sh_addr;
	// Shared objects can be loaded away from their link address, so the distance between the two
	// is added. With base 0, map 0x10000 and sh_addr 0x500, the result is 0x10500. Other types
	// report sh_addr unchanged.
	if (s->bf->type == VX_BF_TYPE_DYN)
		st->addr += s->bf->map - s->bf->base;
	st->offset = sh.sh_offset;
	// Matches the reader, which gives no bytes for SHT_NOBITS.
	st->size = sh.sh_type == SHT_NOBITS ? 0 : sh.sh_size;
}

void
elf_header_stat(vx_bf *bf, vx_bf_header_md *out)
{
	elf_object *o = obj(bf);
	out->class_ = o->e_ident[EI_CLASS] == ELFCLASS64 ? VX_BF_CLASS_64
	                                                 : VX_BF_CLASS_32;
	out->entry = o->ehdr.e_entry;
	out->flag = 0;
}

// Lists the PT_LOAD segments and marks each one: 0x1 for text, 0x2 for data, 0x4 for the rest. The
// result says whether a text segment was found, so false can also come with a filled array. The
// array is heap memory held by out->load.
bool
elf_segment_stat(vx_bf *bf, vx_bf_segment_md *out)
{
	elf_object *o = obj(bf);
	size_t cap = 2;
	out->load_count = 0;
	out->load = static_cast<vx_bf_segment_md_entry *>(
	    calloc(cap, sizeof(vx_bf_segment_md_entry)));
	if (out->load == nullptr) {
		vx_log_debug("memory allocation: %s\n", vx_strerror(errno));
		return false;
	}
	bool text = false, data = false;
	for (uint32_t i = 0; i < o->phnum; i++) {
		const Elf64_Phdr &ph = o->phdr[i].phdr;
		if (ph.p_type != PT_LOAD)
			continue;
		// The array starts with room for two entries, enough for a plain text and data pair, and
		// then grows by one entry per extra segment.
		if (out->load_count == cap) {
			vx_log_debug("reallocating load segment array\n");
			// The result goes into a separate pointer first, so that a failed realloc leaves
			// out->load and its entries intact.
			auto *grown = static_cast<vx_bf_segment_md_entry *>(
			    realloc(out->load,
			        (cap + 1) * sizeof(vx_bf_segment_md_entry)));
			if (grown == nullptr) {
				vx_log_debug("memory allocation: %s\n",
				    vx_strerror(errno));
				return false;
			}
			out->load = grown;
			cap++;
		}
		vx_bf_segment_md_entry &e = out->load[out->load_count++];
		e.addr = vx_bf_relocate(bf) + ph.p_vaddr;
		e.offset = ph.p_offset;
		e.fsize = ph.p_filesz;
		e.msize = ph.p_memsz;
		e.perm = ph.p_flags;
		constexpr uint32_t rx = PF_R | PF_X;
		if (!text) {
			// The first segment that starts at file offset 0, or is both readable and executable,
			// becomes text. Segments seen before it are marked 0x4.
			if (ph.p_offset == 0 || (ph.p_flags & rx) == rx) {
				e.flag = 0x1;
				text = true;
			} else {
				e.flag = 0x4;
			}
		} else if (!data && ph.p_flags != rx) {
			e.flag = 0x2;
			data = true;
		} else {
			e.flag = 0x4;
		}
	}
	// With a single segment that is readable, writable and executable, code and data share it, so
	// the text entry gets both marks and its flag becomes 0x3.
	if (!data) {
		for (size_t i = 0; i < out->load_count; i++) {
			if ((out->load[i].flag & 0x1) &&
			    out->load[i].perm == (PF_R | PF_W | PF_X)) {
				out->load[i].flag |= 0x2;
				break;
			}
		}
	}
	return text;
}

void
print_indent(FILE *f, int indent)
{
	for (int i = 0; i < indent; i++)
		fputc('\t', f);
}

const char *
machine_name(unsigned m)
{
	switch (m) {
	case 0:
		return "no machine";
	case 1:
		return "AT&T WE 32100";
	case 2:
		return "SPARC";
	case 3:
		return "Intel 386";
	case 4:
		return "Motorola 68000";
	case 5:
		return "Motorola 88000";
	case 6:
		return "Intel 486";
	case 7:
		return "Intel 80860";
	case 8:
		return "MIPS R3000";
	case 9:
		return "IBM System/370";
	case 10:
		return "MIPS R3000 Le";
	case 15:
		return "HP PA-RISC";
	case 17:
		return "Fujitsu VPP500";
	case 18:
		return "SPARC32+";
	case 19:
		return "Intel 80960";
	case 20:
		return "PowerPC";
	case 21:
		return "PowerPC64";
	case 22:
		return "IBM System/390";
	case 40:
		return "ARM";
	case 43:
		return "SPARCv9";
	case 50:
		return "Intel IA-64";
	case 62:
		return "AMD64";
	case 183:
		return "ARM AArch64";
	case 190:
		return "nVidia CUDA";
	}
	return "unknown";
}

// Writes JSON members without the enclosing braces. The last member has no trailing comma, so a
// new one must go before it or take over that role. The section and symbol printers below follow
// the same pattern.
void
elf_ehdr_print(FILE *f, vx_bf *bf, int indent)
{
	const Elf64_Ehdr &h = obj(bf)->ehdr;
	const char *type = "unknown";
	switch (h.e_type) {
	case ET_NONE:
		type = "none";
		break;
	case ET_REL:
		type = "relocatable object file";
		break;
	case ET_EXEC:
		type = "executable file";
		break;
	case ET_DYN:
		type = "shared object file";
		break;
	case ET_CORE:
		type = "core file";
		break;
	default:
		// ELF reserves these two ranges for operating systems and processors. e_type is 16 bits
		// wide, so the second range needs no upper bound.
		if (h.e_type >= 0xfe00 && h.e_type <= 0xfeff)
			type = "environment-specific";
		else if (h.e_type >= 0xff00)
			type = "processor-specific";
	}
	const unsigned char *id = obj(bf)->e_ident;
	const char *cls = id[EI_CLASS] == ELFCLASS32 ? "32-bit"
	    : id[EI_CLASS] == ELFCLASS64             ? "64-bit"
	    : id[EI_CLASS] == ELFCLASSNONE           ? "none"
	                                             : "unknown";
	const char *data = id[EI_DATA] == ELFDATA2LSB ? "little-endian"
	    : id[EI_DATA] == ELFDATA2MSB              ? "big-endian"
	    : id[EI_DATA] == ELFDATANONE              ? "none"
	                                              : "unknown";
	print_indent(f, indent);
	fprintf(f, "\"type\" : \"%s\",\n", type);
	print_indent(f, indent);
	fprintf(f, "\"version\" : %u,\n", h.e_version);
	print_indent(f, indent);
	fprintf(f, "\"machine\" : \"%s\",\n", machine_name(h.e_machine));
	print_indent(f, indent);
	fprintf(f, "\"class\" : \"%s\",\n", cls);
	print_indent(f, indent);
	fprintf(f, "\"data\" : \"%s\"\n", data);
}

void
elf_shdr_print(FILE *f, vx_bf_section *s, int indent)
{
	const Elf64_Shdr &sh = sec(s)->shdr;
	const char *type = "<ignored>";
	switch (sh.sh_type) {
	case SHT_PROGBITS:
		type = "program defined bits";
		break;
	case SHT_SYMTAB:
		type = "linker symbol table";
		break;
	case SHT_STRTAB:
		type = "string table";
		break;
	case SHT_NOTE:
		type = "note section";
		break;
	case SHT_DYNSYM:
		type = "dynamic loader symbol table";
		break;
	}
	print_indent(f, indent);
	// Prints the offset into the section name table, not the name itself.
	fprintf(f, "\"name\" : \"0x%.4x\",\n", sh.sh_name);
	print_indent(f, indent);
	fprintf(f, "\"type\" : \"%s\",\n", type);
	print_indent(f, indent);
	fprintf(f, "\"flags\" : %" PRIu64 ",\n", sh.sh_flags);
	print_indent(f, indent);
	fprintf(f, "\"address\" : %" PRIu64 ",\n", sh.sh_addr);
	print_indent(f, indent);
	fprintf(f, "\"offset\" : %" PRIu64 ",\n", sh.sh_offset);
	print_indent(f, indent);
	fprintf(f, "\"size\" : %" PRIu64 ",\n", sh.sh_size);
	print_indent(f, indent);
	fprintf(f, "\"link\" : %u,\n", sh.sh_link);
	print_indent(f, indent);
	fprintf(f, "\"info\" : %u,\n", sh.sh_info);
	print_indent(f, indent);
	fprintf(f, "\"alignment\" : %" PRIu64 ",\n", sh.sh_addralign);
	print_indent(f, indent);
	fprintf(f, "\"entry_size\" : %" PRIu64 "\n", sh.sh_entsize);
}

void
elf_symbol_print(FILE *f, vx_bf_symbol *s, int indent)
{
	Elf64_Sym sym;
	// s->md may point straight into a mapped symbol table, as it does while elf_symtab runs its
	// filter, so the record is copied rather than read through a cast pointer that might be
	// misaligned.
	memcpy(&sym, s->md, sizeof sym);
	unsigned t = ELF64_ST_TYPE(sym.st_info);
	const char *type = "<unknown>";
	switch (t) {
	case STT_NOTYPE:
		type = "no type";
		break;
	case STT_OBJECT:
		type = "data object";
		break;
	case STT_FUNC:
		type = "function entry point";
		break;
	case STT_SECTION:
		type = "section";
		break;
	case STT_FILE:
		type = "file";
		break;
	default:
		// The type field has four bits, so 15 is its highest value. Types below 10 without a case
		// of their own, such as STT_TLS, print as unknown.
		if (t >= 10 && t <= 12)
			type = "environment-specific";
		else if (t >= 13 && t <= 15)
			type = "processor-specific";
	}
	print_indent(f, indent);
	fprintf(f, "\"name\" : \"0x%.8x\",\n", sym.st_name);
	print_indent(f, indent);
	fprintf(f, "\"value\" : %" PRIu64 ",\n", sym.st_value);
	print_indent(f, indent);
	fprintf(f, "\"size\" : %" PRIu64 ",\n", sym.st_size);
	print_indent(f, indent);
	fprintf(f, "\"end\" : %" PRIu64 ",\n", sym.st_value + sym.st_size);
	print_indent(f, indent);
	fprintf(f, "\"other\" : %u,\n", sym.st_other);
	print_indent(f, indent);
	fprintf(f, "\"type\" : \"%s\"\n", type);
}

// Feeds the symbols of both the static and the dynamic table into the cache and returns how many
// were accepted. A name found in both tables is counted twice. Undefined and unnamed symbols are
// dropped before the filter sees them, and a null filter accepts the rest.
size_t
elf_symtab(vx_bf *bf, vx_bf_symbol_filter filter, void *arg)
{
	size_t count = 0;
	for (uint32_t i = 0; i < bf->n_sections; i++) {
		vx_bf_section *s = vx_bf_section_get(bf, i);
		if (s == nullptr) {
			vx_log_debug("[%u] No section found.\n", i);
			continue;
		}
		const Elf64_Shdr &sh = sec(s)->shdr;
		if (sh.sh_type != SHT_SYMTAB && sh.sh_type != SHT_DYNSYM)
			continue;
		// Entries shorter than a symbol record would be read past the table.
		if (sh.sh_entsize < sizeof(Elf64_Sym))
			continue;
		size_t size = 0;
		const uint8_t *p = read_section(bf, s, &size);
		if (p == nullptr)
			continue;
		size_t strsize = 0;
		// For symbol tables, sh_link is the index of the string table that holds their names.
		// Without it no symbol could be named, so the whole table is skipped.
		const uint8_t *strtab = read_section(
		    bf, vx_bf_section_get(bf, sh.sh_link), &strsize);
		if (strtab == nullptr)
			continue;
		// This is an upper bound, since the loop below may skip entries.
		vx_bf_symbol_cache_hint(bf, size / sh.sh_entsize);
		// The stride may exceed the 24-byte record and carry at beyond the end. With size 30 and
		// stride 40, the second round has at = 40, where size - at wraps to a huge number, and at
		// <= size is what stops the loop.
		for (uint64_t at = 0;
		     size - at >= sizeof(Elf64_Sym) && at <= size;
		     at += sh.sh_entsize) {
			Elf64_Sym sym;
			memcpy(&sym, p + at, sizeof sym);
			if (sym.st_shndx == SHN_UNDEF)
				continue;
			if (sym.st_shndx == SHN_XINDEX)
				vx_log_debug("Encountered XINDEX.\n");
			const char *name =
			    table_string(strtab, strsize, sym.st_name);
			if (name == nullptr || name[0] == '\0')
				continue;
			vx_bf_symbol symbol = {};
			symbol.name = name;
			symbol.address = sym.st_value;
			symbol.size = sym.st_size;
			symbol.flags =
			    ELF64_ST_TYPE(sym.st_info) == STT_TLS ? 1 : 0;
			// The filter sees the raw record inside the mapped table, which is why
			// elf_symbol_print can work on the same symbol.
			symbol.md = const_cast<uint8_t *>(p + at);
			if (filter != nullptr && !filter(&symbol, arg))
				continue;
			count++;
			vx_bf_symbol_cache(bf, &symbol, s, &sym, sizeof sym);
		}
	}
	return count;
}

vx_bf_section *
elf_get_text_section(vx_bf *bf)
{
	vx_bf_section *s = vx_bf_section_find(bf, ".text", 0);
	if (s == nullptr)
		vx_log_debug("ELF file %s has no .text section\n", bf->path);
	return s;
}

const char *
elf_interp_path(vx_bf *bf)
{
	vx_bf_section *s = vx_bf_section_find(bf, ".interp", 0);
	if (s == nullptr) {
		vx_log_debug("ELF file %s has no .interp section\n", bf->path);
		return nullptr;
	}
	size_t size = 0;
	const uint8_t *p = read_section(bf, s, &size);
	if (p == nullptr) {
		vx_log_debug("elf_read_section_adapter failed\n");
		return nullptr;
	}
	// Null when the section has no terminator. The string lives in the section's mapping, so the
	// caller must not free it.
	return table_string(p, size, 0);
}

// Appends text to a growing buffer. *len excludes the terminator, and the buffer stays
// NUL-terminated after each success. On failure *out is still the old, valid block, and the caller
// remains responsible for freeing it.
bool
append_value(char **out, size_t *cap, size_t *len, const char *text)
{
	size_t n = strlen(text);
	// The extra byte is for the terminator. With cap 10 and len 7, two more characters fit
	// exactly, and three trigger growth to 14.
	if (*len + n + 1 > *cap) {
		size_t grown = *cap + n + 1;
		char *p = static_cast<char *>(realloc(*out, grown));
		if (p == nullptr)
			return false;
		memset(p + *cap, 0, grown - *cap);
		*out = p;
		*cap = grown;
	}
	memcpy(*out + *len, text, n);
	*len += n;
	(*out)[*len] = '\0';
	return true;
}

// Expands one rpath field, with no colon in it, onto the end of *out. For an object at
// /opt/app/bin/tool, the field $ORIGIN/../lib becomes /opt/app/bin/../lib. On failure *out may
// already hold part of the field, so the caller must discard the whole result.
bool
expand_token(vx_bf *bf, const char *field, size_t flen, char **out, size_t *cap,
    size_t *len)
{
	for (size_t i = 0; i < flen;) {
		if (field[i] != '$') {
			char c[2] = {field[i++], '\0'};
			if (!append_value(out, cap, len, c))
				return false;
			continue;
		}
		i++;
		std::string name;
		if (i < flen && field[i] == '{') {
			// The search is limited to flen because field points into the full list: a brace that
			// closes in a later field must not be matched.
			const char *close = static_cast<const char *>(
			    memchr(field + i, '}', flen - i));
			if (close == nullptr) {
				vx_log_debug("malformed rpath token\n");
				return false;
			}
			name.assign(field + i + 1, close);
			i = static_cast<size_t>(close - field) + 1;
		} else {
			size_t j = i;
			while (j < flen && field[j] != '/')
				j++;
			// The plain form names a variable up to the end of the field or "/".
			name.assign(field + i, field + j);
			i = j;
			static const char *const known[] = {
			    "ORIGIN", "PLATFORM", "LIB", "OSNAME", "OSREL"};
			bool ok = false;
			for (const char *k : known)
				ok = ok || name == k;
			// A known name with extra characters, such as $ORIGINAL, gets a message of its own.
			// Other unknown names fall through to the general error below. Both cases fail; only
			// the log differs.
			if (!ok) {
				bool prefix = false;
				for (const char *k : known)
					prefix = prefix ||
					    (name.size() > strlen(k) &&
					        name.compare(0, strlen(k), k) ==
					            0);
				if (prefix) {
					vx_log_warning(
					    "malformed variable: %s\n",
					    name.c_str());
					return false;
				}
			}
		}
		unsigned machine = obj(bf)->ehdr.e_machine;
		std::string value;
		if (name == "ORIGIN") {
			// The directory is the path up to, but not including, the last slash. An empty or
			// overlong one fails the expansion.
			const char *slash = strrchr(bf->path, '/');
			size_t n = slash ? size_t(slash - bf->path) : 0;
			if (n == 0 || n >= 4096) {
				vx_log_warning("elf_origin failed\n");
				return false;
			}
			value.assign(bf->path, n);
		} else if (name == "PLATFORM" || name == "LIB") {
			bool plat = name == "PLATFORM";
			if (machine == EM_386) {
				value = plat ? "i386" : "lib";
			} else if (machine == EM_X86_64) {
				value = plat ? "X86_64" : "lib64";
			} else {
				// No value for other machines: the field cannot become a path.
				vx_log_warning(
				    "no value for $%s on machine %u\n",
				    name.c_str(), machine);
				return false;
			}
		} else if (name == "OSNAME" || name == "OSREL") {
			const char *u = vx_md_uname(
			    name == "OSNAME" ? VX_MD_SYSNAME : VX_MD_RELEASE);
			if (u == nullptr) {
				vx_log_debug("vx_md_uname failed\n");
				if (name == "OSNAME")
					vx_log_warning(
					    "elf_get_osname failed\n");
				else
					vx_log_warning(
					    "elf_get_osrel failed\n");
				return false;
			}
			value = u;
		} else {
			vx_log_error(
			    "Unknown variable name \"%s\"\n", name.c_str());
			return false;
		}
		if (!append_value(out, cap, len, value.c_str()))
			return false;
	}
	return true;
}

// The bytes of ".dynamic", or none with the reason logged.
const uint8_t *
dynamic_section(vx_bf *bf, vx_bf_section **section, size_t *size)
{
	*section = vx_bf_section_find(bf, ".dynamic", 0);
	// *section tells the two null results apart: null when the section does not exist, non-null
	// when it exists but could not be read. elf_shared_objects relies on this to decide the
	// linking type.
	if (*section == nullptr) {
		vx_log_debug("ELF file %s has no .dynamic section\n", bf->path);
		return nullptr;
	}
	const uint8_t *p = read_section(bf, *section, size);
	if (p == nullptr)
		vx_log_debug(
		    "Failed to load .dynamic section for file %s\n", bf->path);
	return p;
}

const char *
dynamic_string(const uint8_t *dynstr, size_t size, uint64_t offset)
{
	return table_string(dynstr, size, offset);
}

// Collects the needed library names and the search paths of an object. The result is one heap
// block of NUL-terminated names closed by an empty one, so an object with no needed libraries
// gives an empty list and not null. rpath and runpath go into r along the way and may be set even
// when null is returned.
char *
elf_shared_objects(vx_bf *bf, vx_so_resolver *r)
{
	vx_bf_section *ds = nullptr;
	size_t size = 0;
	const uint8_t *dyn = dynamic_section(bf, &ds, &size);
	// Decided by the section's presence alone, before any read error is handled, so a dynamic
	// object with an unreadable section is still reported as dynamic.
	r->linking_type = ds == nullptr ? VX_SO_STATIC : VX_SO_DYNAMIC;
	if (dyn == nullptr)
		return nullptr;
	vx_bf_section *ss = vx_bf_section_find(bf, ".dynstr", 0);
	if (ss == nullptr) {
		vx_log_warning(
		    "ELF file %s has no .dynstr section\n", bf->path);
		return nullptr;
	}
	size_t strsize = 0;
	const uint8_t *str = read_section(bf, ss, &strsize);
	if (str == nullptr) {
		vx_log_debug(
		    "Failed to load .dynstr section for file %s\n", bf->path);
		return nullptr;
	}
	std::vector<const char *> names;
	names.reserve(16);
	for (size_t at = 0; size - at >= sizeof(Elf64_Dyn) && at <= size;
	     at += sizeof(Elf64_Dyn)) {
		Elf64_Dyn d;
		memcpy(&d, dyn + at, sizeof d);
		if (d.d_tag == DT_NULL)
			break;
		if (d.d_tag == DT_RPATH || d.d_tag == DT_RUNPATH) {
			bool rpath = d.d_tag == DT_RPATH;
			if (rpath)
				vx_log_debug("rpath for %s at offset %#llx\n",
				    bf->path, (unsigned long long)d.d_un.d_val);
			else
				vx_log_debug("runpath for %s at offset %#llx\n",
				    bf->path, (unsigned long long)d.d_un.d_val);
			const char *list =
			    dynamic_string(str, strsize, d.d_un.d_val);
			if (list == nullptr)
				continue;
			bool expanded = false;
			char *value = vx_elf_expand_rpath(bf, list, &expanded);
			if (value == nullptr) {
				vx_log_debug("elf_expand_rpath failed\n");
				return nullptr;
			}
			// These bits of r->flag record whether the stored string is heap memory. An unexpanded
			// path points into .dynstr and must not be freed; an expanded one must be.
			unsigned own = rpath ? 0x1 : 0x2;
			const char **slot = rpath ? &r->rpath : &r->runpath;
			// A repeated tag replaces the earlier value. The old string has to be released before
			// the slot is overwritten, while the bit still describes it.
			if (r->flag & own)
				free(const_cast<char *>(*slot));
			*slot = value;
			r->flag = expanded ? (r->flag | own) : (r->flag & ~own);
		} else if (d.d_tag == DT_NEEDED) {
			const char *name =
			    dynamic_string(str, strsize, d.d_un.d_val);
			if (name != nullptr) {
				vx_log_debug("Found shared object %s\n", name);
				names.push_back(name);
			}
		}
	}
	// Starts at 1 for the closing empty name. For libm.so.6 and libc.so.6 the total is 1 + 10 + 10
	// = 21 bytes.
	size_t total = 1;
	for (const char *n : names)
		total += strlen(n) + 1;
	char *out = static_cast<char *>(malloc(total));
	if (out == nullptr) {
		vx_log_warning("Failed to allocate object name list\n");
		return nullptr;
	}
	char *p = out;
	for (const char *n : names) {
		size_t l = strlen(n) + 1;
		memcpy(p, n, l);
		p += l;
	}
	*p = '\0';
	return out;
}

// Finds the DT_DEBUG entry in the file, then reads its value from the running process, because the
// dynamic linker fills it in at run time. Zero stands for no entry and for a failed read, and is
// also what an entry not filled in yet would yield.
uint64_t
elf_debug_base(vx_bf *bf, vx_process *process)
{
	vx_bf_section *ds = nullptr;
	size_t size = 0;
	const uint8_t *dyn = dynamic_section(bf, &ds, &size);
	if (dyn == nullptr)
		return 0;
	for (size_t at = 0, i = 0; size - at >= sizeof(Elf64_Dyn) && at <= size;
	     at += sizeof(Elf64_Dyn), i++) {
		Elf64_Dyn d;
		memcpy(&d, dyn + at, sizeof d);
		vx_log_debug("Dynamic entry %#llx %#llx, %#llx\n",
		    (unsigned long long)i, (unsigned long long)d.d_tag,
		    (unsigned long long)d.d_un.d_val);
		if (d.d_tag != DT_DEBUG)
			continue;
		// An Elf64_Dyn is 16 bytes with its value 8 bytes in. For section address 0x3df0, no shift
		// and entry 21, the address is 0x3df0 + 0x150 + 8 = 0x3f48.
		uint64_t address =
		    sec(ds)->shdr.sh_addr + (bf->map - bf->base) + 16 * i + 8;
		vx_log_debug("Reading debug base from address %#llx\n",
		    (unsigned long long)address);
		uint64_t value = 0;
		vx_error e = {};
		if (vx_process_read(process, address, &value, sizeof value,
		        &e) != sizeof value) {
			vx_log_warning("Failed to read debug base from %#llx\n",
			    (unsigned long long)address);
			return 0;
		}
		return value;
	}
	vx_log_debug("ELF file %s has no DT_DEBUG entry.\n", bf->path);
	return 0;
}

bool
elf_map_iterator_init(vx_bf_map_iterator *it, vx_bf *bf, uint32_t *count)
{
	it->bf = bf;
	it->i = 0;
	// Counts all program headers, not just loadable ones, so it is an upper limit on what
	// elf_map_iterator_next will return.
	if (count != nullptr)
		*count = obj(bf)->phnum;
	return true;
}

vx_bf_iterator_result
elf_map_iterator_next(vx_bf_map_iterator *it, vx_bf_map *out)
{
	elf_object *o = obj(it->bf);
	// The index is advanced before the filter, so skipped headers are not visited again and the
	// next call resumes after the entry returned here.
	while (it->i < o->phnum) {
		const Elf64_Phdr &ph = o->phdr[it->i++].phdr;
		if (ph.p_type != PT_LOAD || ph.p_memsz == 0)
			continue;
		// These are link-time addresses; the load shift is not added, unlike in elf_segment_stat.
		out->start = ph.p_vaddr;
		out->end = ph.p_vaddr + ph.p_memsz;
		out->offset = ph.p_offset;
		out->data_size = ph.p_filesz;
		out->p_flags = ph.p_flags;
		vx_log_debug("map entry %#llx %#llx %#llx\n",
		    (unsigned long long)out->start,
		    (unsigned long long)out->end,
		    (unsigned long long)out->offset);
		return VX_BF_ITER_OK;
	}
	return VX_BF_ITER_DONE;
}

// Allocates the walk state, which elf_note_iterator_deinit must release. The zeroed cursor makes
// the first next call look for a segment before it parses a note.
bool
elf_note_iterator_init(vx_bf_note_iterator *it, vx_bf *bf)
{
	it->bf = bf;
	auto *md = static_cast<elf_note_iterator_md *>(
	    calloc(1, sizeof(elf_note_iterator_md)));
	if (md == nullptr)
		return false;
	md->start = true;
	it->md = md;
	return true;
}

// Returns one note per call, going through the PT_NOTE segments in table order. The name and data
// pointers reach into the segment's mapping, which stays with the object, so they outlive the
// iterator but not elf_destroy.
vx_bf_iterator_result
elf_note_iterator_next(vx_bf_note_iterator *it, vx_bf_note *out)
{
	auto *md = static_cast<elf_note_iterator_md *>(it->md);
	elf_object *o = obj(it->bf);
	for (;;) {
		if (!md->start && md->cursor != nullptr &&
		    md->phdr_end - md->cursor >= 12) {
			uint32_t namesz, descsz, type;
			memcpy(&namesz, md->cursor, 4);
			memcpy(&descsz, md->cursor + 4, 4);
			memcpy(&type, md->cursor + 8, 4);
			uint64_t name_pad =
			    (uint64_t(namesz) + 3) & ~uint64_t{3};
			uint64_t desc_pad =
			    (uint64_t(descsz) + 3) & ~uint64_t{3};
			uint64_t room =
			    static_cast<uint64_t>(md->phdr_end - md->cursor) -
			    12;
			// Comparing against the room left avoids adding two lengths taken from the file. A
			// note that does not fit ends the current segment, since the start of the following
			// one cannot be known, and the walk goes on with the next segment.
			if (name_pad <= room && desc_pad <= room - name_pad) {
				vx_log_debug(
				    "Note type %#x, namesz %#x, descsz %#x\n",
				    type, namesz, descsz);
				out->type = type;
				out->name = reinterpret_cast<const char *>(
				    md->cursor + 12);
				out->data = md->cursor + 12 + name_pad;
				out->data_size = descsz;
				md->cursor += 12 + name_pad + desc_pad;
				return VX_BF_ITER_OK;
			}
		}
		// Next PT_NOTE segment.
		md->start = false;
		md->cursor = nullptr;
		while (md->phdr_i < o->phnum &&
		    o->phdr[md->phdr_i].phdr.p_type != PT_NOTE)
			md->phdr_i++;
		if (md->phdr_i >= o->phnum)
			return VX_BF_ITER_DONE;
		// phdr_i moves on before the mapping is tried, so a call made after an error continues
		// with the following segment instead of failing on the same one again.
		elf_phdr_data &pd = o->phdr[md->phdr_i++];
		// The mapping is kept in the object's table, so a second iterator over the same object
		// reuses it.
		if (pd.data.data.address == nullptr) {
			vx_log_debug(
			    "%s: Found note of size %#llx at offset %#llx\n",
			    it->bf->path, (unsigned long long)pd.phdr.p_filesz,
			    (unsigned long long)pd.phdr.p_offset);
			if (vx_bf_mmap(&pd.data, it->bf, pd.phdr.p_filesz,
			        pd.phdr.p_offset) == nullptr) {
				vx_log_warning(
				    "Failed to map data from ELF file %s\n",
				    it->bf->path);
				return VX_BF_ITER_ERROR;
			}
		}
		md->cursor = pd.data.data.address;
		md->phdr_end = pd.data.data.address + pd.data.data.size;
	}
}

void
elf_note_iterator_deinit(vx_bf_note_iterator *it)
{
	free(it->md);
	// Clearing the pointer makes a second call harmless, as free accepts null.
	it->md = nullptr;
}

// Returns the name of the separate debug file, borrowed from the section's mapping. The section
// also carries a checksum after the name, which is neither read nor compared here.
const char *
elf_debug_link(vx_bf *bf)
{
	vx_bf_section *s = vx_bf_section_find(bf, ".gnu_debuglink", 0);
	if (s == nullptr) {
		vx_log_debug(
		    "ELF file %s has no .gnu_debuglink section\n", bf->path);
		return nullptr;
	}
	size_t size = 0;
	const uint8_t *p = read_section(bf, s, &size);
	if (p == nullptr) {
		vx_log_debug(
		    "Failed to load .gnu_debuglink section forfile %s\n",
		    bf->path);
		return nullptr;
	}
	const char *name = table_string(p, size, 0);
	if (name == nullptr || name[0] == '\0')
		return nullptr;
	// A name with a slash could lead outside whatever directory it is joined to, so it is refused
	// outright.
	if (strchr(name, '/') != nullptr) {
		vx_log_error(".gnu_debuglink must contain basenames only.\n");
		return nullptr;
	}
	return name;
}

// Releases the mappings before the tables that describe them, as the phdr array holds the segment
// views. Pointers handed out earlier, such as note data or the interpreter path, are invalid
// afterwards.
void
elf_destroy(vx_bf *bf)
{
	elf_object *o = obj(bf);
	for (uint32_t i = 0; i < bf->n_sections; i++)
		if (vx_bf_section *s = vx_bf_section_get(bf, i))
			vx_bf_munmap(&sec(s)->data);
	for (uint32_t i = 0; i < o->phnum; i++)
		vx_bf_munmap(&o->phdr[i].data);
	free(o->phdr);
	free(o);
	bf->md = nullptr;
}

// The initialisers are positional, so their order must match the members of vx_bf_adapter.
// Swapping two functions of the same type would compile and misbehave silently.
vx_bf_adapter elf_adapter = {
    elf_open,
    elf_read,
    elf_pair,
    elf_read_section_adapter,
    elf_section_stat,
    elf_segment_stat,
    elf_header_stat,
    elf_ehdr_print,
    elf_shdr_print,
    elf_symbol_print,
    elf_symtab,
    elf_get_text_section,
    elf_interp_path,
    elf_shared_objects,
    elf_debug_base,
    elf_map_iterator_init,
    elf_map_iterator_next,
    elf_note_iterator_init,
    elf_note_iterator_next,
    elf_note_iterator_deinit,
    elf_debug_link,
    elf_destroy,
    VX_BF_FORMAT_ELF,
    nullptr,
};

} // namespace

// Registers the adapter's address, which stays valid because the adapter has static storage.
bool
vx_elf_init(void)
{
	vx_bf_adapter_register(&elf_adapter);
	return true;
}

// Expands the variables in a colon-separated search path. Ownership depends on *expanded: when
// false, the result is list itself and must not be freed; when true, it is a heap string for the
// caller to free. Null means failure, and one bad field fails the whole list.
char *
vx_elf_expand_rpath(vx_bf *bf, const char *list, bool *expanded)
{
	*expanded = false;
	if (strchr(list, '$') == nullptr)
		return const_cast<char *>(list);
	size_t cap = std::max<size_t>(4096, strlen(list) + 1);
	char *out = static_cast<char *>(calloc(1, cap));
	if (out == nullptr) {
		vx_log_warning("unable to allocate buffer\n");
		return nullptr;
	}
	size_t len = 0;
	const char *p = list;
	while (*p != '\0') {
		const char *end = strchr(p, ':');
		size_t flen = end ? size_t(end - p) : strlen(p);
		// Empty fields are dropped from an expanded list. For an object at /opt/x.so,
		// "/a::$ORIGIN" becomes "/a:/opt".
		if (flen != 0) {
			std::string field(p, flen);
			bool ok = memchr(p, '$', flen) == nullptr
			    ? append_value(&out, &cap, &len, field.c_str())
			    : expand_token(bf, p, flen, &out, &cap, &len);
			if (!ok) {
				vx_log_warning(
				    "failed to process rpath token: %s\n",
				    field.c_str());
				free(out);
				return nullptr;
			}
			if (!append_value(&out, &cap, &len, ":")) {
				free(out);
				return nullptr;
			}
		}
		p += flen;
		if (*p == ':')
			p++;
	}
	// A colon follows each field that was added, so the last one is removed here; left in place it
	// would read as an extra empty entry.
	if (len > 0 && out[len - 1] == ':')
		out[--len] = '\0';
	*expanded = true;
	vx_log_debug("rpath expansion: %s\n", out);
	return out;
}
