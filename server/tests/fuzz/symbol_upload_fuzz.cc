// Uploaded debug files as the symbol store identifies them: the first byte
// picks the kind the upload claims (text symbol file, PDB, PE image, ELF,
// Mach-O or an archive member of unknown kind), the rest is the file.
// Whatever the bytes, an identified file gives names that stay one plain
// path component each inside their buffers, and a hexadecimal identifier.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "debug_file_builder.h"
#include "fuzz_support.h"
#include "symstore/symdb_upload.h"

namespace {

// The order is shared with kNames and with the first byte of each input. A new kind goes before
// KINDS and needs its name at the same position, or that entry of kNames is null.
enum kind { SYM, PDB, PE, ELF, MACHO, MEMBER, KINDS };

const char *const kNames[KINDS] = {"upload.sym", "upload.pdb", "upload.dll",
    "libupload.so", "Upload", "member"};

// Called only after an extraction succeeded, since a failed one may leave the buffers unset.
void
check_names(
    const char *debug_file, const char *debug_id, const char *symbol_file)
{
	// The terminators are checked first, with bounded reads, because everything after this treats
	// the buffers as C strings.
	if (strnlen(debug_file, RVL_SYMBOL_FILE_BUF) == RVL_SYMBOL_FILE_BUF ||
	    strnlen(symbol_file, RVL_SYMBOL_FILE_BUF) == RVL_SYMBOL_FILE_BUF ||
	    strnlen(debug_id, RVL_SYMBOL_ID_BUF) == RVL_SYMBOL_ID_BUF)
		abort(); // unterminated
	if (!rvl_symbol_name_safe(debug_file) ||
	    !rvl_symbol_name_safe(symbol_file) ||
	    !rvl_symbol_debug_id_valid(debug_id))
		abort();
	size_t n = strlen(symbol_file);
	// The length test keeps symbol_file + n - 4 from pointing before the buffer.
	if (n < 4 || strcmp(symbol_file + n - 4, "symb") != 0)
		abort();
}

void
add_seed(void (*add)(const uint8_t *, size_t, void *), void *ctx, kind k,
    const std::string &file)
{
	// k is below KINDS, so the modulo in the fuzz entry gives the same kind back.
	std::string seed(1, char(k));
	seed += file;
	add(reinterpret_cast<const uint8_t *>(seed.data()), seed.size(), ctx);
}

// An ELF64 relocatable file whose only content is a GNU build-id note.
std::string
elf_with_build_id()
{
	using debug_file_builder::put16;
	using debug_file_builder::put32;
	// The file is laid out as a 64-byte header, the names at 64 (30 bytes), the note at 94 (32
	// bytes), padding from 126 to 128, and the section table at 128.
	std::string f(64, '\0');
	// The literal is split because E is a hexadecimal digit and would otherwise be read as part of
	// the \x7f escape.
	memcpy(&f[0],
	    "\x7f"
	    "ELF\x02\x01\x01",
	    7);
	put16(f, 16, 1);  // ET_REL
	put16(f, 18, 62); // x86-64
	put32(f, 20, 1);
	put16(f, 52, 64);
	put16(f, 58, 64);
	const std::string shstrtab =
	    std::string("\0.shstrtab\0.note.gnu.build-id\0", 30);
	const size_t strtab_at = f.size();
	f += shstrtab;
	const size_t note_at = f.size();
	std::string note;
	// A note starts with its name's size, its descriptor's size and its type: 4 counts "GNU" with
	// its NUL, and 16 is the length of the id appended after the name.
	put32(note, 0, 4);
	put32(note, 4, 16);
	put32(note, 8, 3); // NT_GNU_BUILD_ID
	note += std::string("GNU\0", 4);
	for (int i = 0; i < 16; i++)
		note += char(0x10 + i);
	f += note;
	while (f.size() % 8 != 0)
		f += '\0';
	const size_t sh_at = f.size();
	f += std::string(3 * 64, '\0');
	// Fills one 64-byte section header. File offset and size are 64-bit fields of which only the
	// low half is written; the zeroed table supplies the high half.
	auto section = [&](size_t i, uint32_t name, uint32_t type, size_t at,
	                   size_t size) {
		size_t h = sh_at + 64 * i;
		put32(f, h, name);
		put32(f, h + 4, type);
		put32(f, h + 24, uint32_t(at));
		put32(f, h + 32, uint32_t(size));
		put32(f, h + 48, 4);
	};
	// Section 0 stays all zero, as ELF requires. The names are offsets into shstrtab: 1 is
	// ".shstrtab" and 11 is ".note.gnu.build-id".
	section(1, 1, 3, strtab_at, shstrtab.size());
	section(2, 11, 7, note_at, note.size());
	// Back in the file header: the table's offset, its three entries, and the index of the section
	// that holds the names. The offset is known only now that the contents are placed.
	put32(f, 40, uint32_t(sh_at));
	put16(f, 60, 3);
	put16(f, 62, 1);
	return f;
}

// A 64-bit x86-64 Mach-O object with an LC_UUID command, alone or inside a
// fat file.
std::string
macho_with_uuid(bool fat)
{
	using debug_file_builder::put32;
	std::string m;
	put32(m, 0, 0xFEEDFACF);
	put32(m, 4, 0x01000007);
	put32(m, 8, 3);
	put32(m, 12, 1); // MH_OBJECT
	put32(m, 16, 1);
	// The one load command takes 24 bytes, 8 for its type and size and 16 for the UUID. With the
	// 32-byte header the object is 56 bytes long.
	put32(m, 20, 24);
	put32(m, 28, 0);
	put32(m, 32, 0x1B); // LC_UUID
	put32(m, 36, 24);
	for (int i = 0; i < 16; i++)
		m += char(0xA0 + i);
	if (!fat)
		return m;
	// The fat header is big-endian, unlike the little-endian object inside it, so it needs its own
	// writer.
	auto be32 = [](std::string &s, uint32_t v) {
		for (int i = 3; i >= 0; i--)
			s += char(v >> (8 * i));
	};
	std::string f;
	be32(f, 0xCAFEBABE);
	be32(f, 1);
	be32(f, 0x01000007);
	be32(f, 3);
	// The slice starts at 64, which the resize below pads up to from the 28 bytes of header. Its
	// alignment is given as a power of two, so 3 means 8 bytes, and 64 satisfies it.
	be32(f, 64);
	be32(f, uint32_t(m.size()));
	be32(f, 3);
	f.resize(64, '\0');
	return f + m;
}

} // namespace

extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	using namespace debug_file_builder;
	add_seed(add, ctx, SYM,
	    "MODULE windows x86_64 00000001000200030000000000000000a "
	    "app.pdb\r\nFILE 0 a.c\n");
	add_seed(add, ctx, SYM,
	    "MODULE Linux arm64 0123456789ABCDEF0123456789ABCDEF0 libx.so\n");
	add_seed(add, ctx, PDB, BuildPdb({}));
	add_seed(
	    add, ctx, PDB, BuildPdbWithPublics({0x1000}, {{1, 0x10, "main"}}));
	add_seed(add, ctx, PE, BuildPe({}));
	add_seed(add, ctx, ELF, elf_with_build_id());
	add_seed(add, ctx, MACHO, macho_with_uuid(false));
	add_seed(add, ctx, MACHO, macho_with_uuid(true));
	add_seed(add, ctx, MEMBER,
	    "\x7f"
	    "ELF");
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	rvl_fuzz_quiet();
	if (size < 1 || size > (1 << 16))
		return 0;
	const kind k = kind(data[0] % KINDS);
	const std::string path = rvl_fuzz_scratch_dir() + "/" + kNames[k];
	// Inputs of one kind share one path. Opening for writing truncates the previous file, or
	// creates it again after the member case has deleted it.
	FILE *f = fopen(path.c_str(), "we");
	if (f == nullptr)
		return 0;
	fwrite(data + 1, 1, size - 1, f);
	fclose(f);

	char debug_file[RVL_SYMBOL_FILE_BUF], debug_id[RVL_SYMBOL_ID_BUF],
	    symbol_file[RVL_SYMBOL_FILE_BUF];
	rvl_error_t e = {};
	switch (k) {
	case SYM:
		if (rvl_symbol_sym_id_extract(
		        path.c_str(), debug_file, debug_id, symbol_file, &e))
			check_names(debug_file, debug_id, symbol_file);
		break;
	case PDB:
		if (rvl_symbol_pdb_id_extract(
		        path.c_str(), debug_file, debug_id, symbol_file, &e))
			check_names(debug_file, debug_id, symbol_file);
		break;
	case PE:
		if (rvl_symbol_pe_id_extract(
		        path.c_str(), debug_file, debug_id, symbol_file, &e))
			check_names(debug_file, debug_id, symbol_file);
		break;
	case ELF:
		if (rvl_symbol_elf_id_extract(
		        path.c_str(), debug_file, debug_id, symbol_file, &e))
			check_names(debug_file, debug_id, symbol_file);
		break;
	case MACHO: {
		size_t archs = 0;
		// With null buffers the call only reports through archs how many architectures the file
		// holds; if it fails there is nothing to extract.
		if (!rvl_symbol_dsym_id_extract(
		        path.c_str(), nullptr, nullptr, nullptr, &archs, &e))
			break;
		// Architectures are numbered from 1, and the cap of 4 bounds the work when a file claims
		// many. The call takes the number by pointer, so it gets a copy and cannot disturb the
		// loop counter.
		for (size_t arch = 1; arch <= archs && arch <= 4; arch++) {
			size_t a = arch;
			if (rvl_symbol_dsym_id_extract(path.c_str(), debug_file,
			        debug_id, symbol_file, &a, &e))
				check_names(debug_file, debug_id, symbol_file);
		}
		break;
	}
	default:
		// Deletes what it cannot identify.
		rvl_symbol_member_type(path.c_str());
		break;
	}
	return 0;
}
