// Opens arbitrary bytes as an object file and walks everything the ELF
// adapter reads: sections (with relocation and compression headers),
// symbols, segments, notes, the dynamic section and the debug link.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "fuzz_support.h"
#include <cstdio>
#include <cstdlib>

#include "rovar/bf.h"
#include "so.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	vxtest::QuietLibrary();
	// The library opens files by path, so the input goes into an anonymous memory file that has
	// one under /proc.
	int fd = memfd_create("elf", 0);
	if (fd < 0)
		return 0;
	if (write(fd, data, size) != static_cast<ssize_t>(size)) {
		close(fd);
		return 0;
	}
	char path[64];
	// The path leads through the descriptor, which therefore stays open until the object is
	// closed.
	snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
	vx_bf_header_md probe;
	bool probed = false;
	vx_bf *bf = vx_bf_open_md(path, 0, 0, &probe, &probed);
	if (bf != nullptr) {
		for (uint32_t i = 0; i < bf->n_sections; i++) {
			vx_bf_section *s = vx_bf_section_get(bf, i);
			if (s == nullptr)
				continue;
			size_t n = 0;
			vx_bf_section_chdr chdr;
			// The contents are not used: the call is made for the parsing of headers and
			// relocations behind it.
			vx_bf_section_read(bf, s, &n, &chdr);
		}
		vx_bf_symbol_address_get(bf, 0x1000);
		vx_bf_symbol_name_get(bf, "main");
		vx_bf_segment_md seg;
		if (vx_bf_segment_stat(bf, &seg) || seg.load != nullptr)
			vx_bf_segment_stat_deinit(&seg);
		vx_bf_map_iterator mi;
		vx_bf_map m;
		if (vx_bf_map_iterator_init(&mi, bf, nullptr))
			while (
			    vx_bf_map_iterator_next(&mi, &m) == VX_BF_ITER_OK) {
			}
		vx_bf_note_iterator ni;
		vx_bf_note note;
		if (vx_bf_note_iterator_init(&ni, bf)) {
			while (vx_bf_note_iterator_next(&ni, &note) ==
			    VX_BF_ITER_OK) {
			}
			vx_bf_note_iterator_deinit(&ni);
		}
		vx_so_resolver r = {};
		// The list of names belongs to the caller, and free accepts null.
		free(vx_bf_shared_objects(bf, &r));
		// Bits 1 and 2 mark which of the two paths was allocated. Without its bit a path must not
		// be freed here.
		if (r.flag & 1)
			free(const_cast<char *>(r.rpath));
		if (r.flag & 2)
			free(const_cast<char *>(r.runpath));
		bf->adapter->get_debug_link(bf);
		vx_bf_get_interp_path(bf);
		vx_bf_close(bf);
	}
	close(fd);
	return 0;
}
