/*
 * Lays the sections out back to back behind the header; each chain entry's start_byte holds the
 * next entry's offset, 0 in the last.
 */
#include "vostrak/layout.h"

void
vkif_layout_compute(
    vkif_header_t *header, vkif_section_t *chain, size_t n_chain)
{
	uint64_t offset = VKIF_HEADER_SIZE;
	for (vkif_section_t &entry : header->section_table) {
		entry.start_byte = offset;
		offset += entry.len;
	}
	header->chain_start = n_chain == 0 ? 0 : offset;
	for (size_t i = 0; i < n_chain; i++) {
		offset += VKIF_SECTION_SIZE + chain[i].len;
		chain[i].start_byte = i + 1 < n_chain ? offset : 0;
	}
}
