// The bzip2 decoder's work memory kept between the streams of one file:
// every compressed section and thread of a snapshot is a stream of its own,
// and each stream's decoder asks for its state and tables (up to 3.6 MB)
// afresh. A reader holds one of these per handle and lends the blocks to
// each stream in turn; they are released with the handle. Internal to the
// library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vostrak/layout.h"

class vkif_bz_scratch {
public:
	vkif_bz_scratch() = default;
	vkif_bz_scratch(const vkif_bz_scratch &) = delete;
	vkif_bz_scratch &operator=(const vkif_bz_scratch &) = delete;
	~vkif_bz_scratch() { release(); }

	// The smallest kept block that holds size bytes, else a new one.
	void *take(size_t size);
	// Kept for the next stream while the kept bytes stay under the bound,
	// released otherwise.
	void give(void *p);
	void release();

	// At most this many bytes are kept: the state and the largest tables.
	static constexpr size_t kMaxKept = size_t{8} << 20;

private:
	struct block {
		void *p;
		size_t size;
	};
	std::vector<block> kept_;
	std::vector<block> lent_;
	size_t kept_bytes_ = 0;
};

// vkif_transform_buffer with the decoder's work memory from scratch (when
// not null).
uint64_t vkif_transform_buffer_scratch(const vkif_section_t *sd, const void *in,
    uint64_t ilen, void **out, uint64_t olen, vkif_bz_scratch *scratch);
