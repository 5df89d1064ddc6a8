// Decompression of section payloads. The decoded size is always capped:
// bzip2 declares none, snappy's declared size comes from the file, and
// either can expand a few kilobytes into gigabytes.
#include <bzlib.h>
#include <snappy-c.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "vkif/bz_scratch.h"
#include "vostrak/vkif.h"

namespace {

// The first bzip2 output buffer is never smaller than this, so that an
// empty expected size cannot leave a zero-sized buffer to double forever.
constexpr uint64_t kMinOutput = 4096;

// The most one payload may decode to: the configured limit, and at most
// four times an expected size when the caller gives one.
uint64_t
output_cap(uint64_t olen)
{
	uint64_t cap = vkif_config_get()->max_decompressed;
	if (cap == 0)
		cap = VKIF_DEFAULT_MAX_DECOMPRESSED;
	if (olen != 0 && olen <= UINT64_MAX / 4)
		cap = std::min(cap, olen * 4);
	return std::min<uint64_t>(cap, SIZE_MAX);
}

void *
scratch_alloc(void *opaque, int n, int m)
{
	if (n < 0 || m < 0)
		return nullptr;
	return static_cast<vkif_bz_scratch *>(opaque)->take(
	    size_t(n) * size_t(m));
}

void
scratch_free(void *opaque, void *p)
{
	static_cast<vkif_bz_scratch *>(opaque)->give(p);
}

uint64_t
bzip2_decode(const void *in, uint64_t ilen, void **out, uint64_t olen,
    vkif_bz_scratch *scratch)
{
	const vkif_malloc_t *m = vkif_mem();
	const uint64_t cap = output_cap(olen);
	// One byte beyond the cap tells a stream that ends exactly at the cap
	// from one that goes on.
	const uint64_t limit = cap + 1;
	bz_stream s = {};
	if (scratch != nullptr) {
		s.bzalloc = scratch_alloc;
		s.bzfree = scratch_free;
		s.opaque = scratch;
	}
	if (int rc = BZ2_bzDecompressInit(&s, 0, 0); rc != BZ_OK) {
		if (rc == BZ_MEM_ERROR)
			vkif_mem_short_note();
		VKIF_LOG(VOSTRAK_ERR,
		    "failed to initialize bzip decompression stream.");
		return 0;
	}
	uint64_t size = std::min(std::max({olen, ilen, kMinOutput}), limit);
	char *buf = static_cast<char *>(m->malloc(size));
	if (buf == nullptr) {
		VKIF_LOG(
		    VOSTRAK_ERR, "failed to allocate decompressed buffer.");
		BZ2_bzDecompressEnd(&s);
		return 0;
	}
	const char *next_in = static_cast<const char *>(in);
	uint64_t left_in = ilen;
	uint64_t produced = 0;
	for (;;) {
		// The stream counts in unsigned ints: feed it in pieces.
		unsigned int avail_in = static_cast<unsigned int>(
		    std::min<uint64_t>(left_in, UINT_MAX));
		unsigned int avail_out = static_cast<unsigned int>(
		    std::min<uint64_t>(size - produced, UINT_MAX));
		s.next_in = const_cast<char *>(next_in);
		s.avail_in = avail_in;
		s.next_out = buf + produced;
		s.avail_out = avail_out;
		int rc = BZ2_bzDecompress(&s);
		next_in += avail_in - s.avail_in;
		left_in -= avail_in - s.avail_in;
		produced += avail_out - s.avail_out;
		if (rc == BZ_STREAM_END && produced <= cap) {
			BZ2_bzDecompressEnd(&s);
			if (produced == 0) {
				// 0 is the failure answer, after which callers release nothing:
				// an empty stream must not hand its buffer out.
				VKIF_LOG(
				    VOSTRAK_ERR, "empty decompressed payload.");
				m->free(buf);
				return 0;
			}
			*out = buf;
			return produced;
		}
		bool progress =
		    s.avail_in != avail_in || s.avail_out != avail_out;
		// A stream that ended past the cap has filled the buffer to the limit
		// and is refused below.
		if (rc != BZ_STREAM_END &&
		    (rc != BZ_OK ||
		        (produced < size && (left_in == 0 || !progress)))) {
			// rc is BZ_OK when the input ended before the stream did.
			VKIF_LOG(VOSTRAK_ERR,
			    "error decompressing section payload: %d",
			    rc == BZ_OK ? 0 : rc);
			m->free(buf);
			BZ2_bzDecompressEnd(&s);
			return 0;
		}
		if (produced < size)
			continue;
		if (size >= limit) {
			VKIF_LOG(VOSTRAK_ERR,
			    "decompressed section exceeds the limit of %llu "
			    "bytes.",
			    static_cast<unsigned long long>(cap));
			m->free(buf);
			BZ2_bzDecompressEnd(&s);
			return 0;
		}
		uint64_t bigger = size > limit / 2 ? limit : size * 2;
		char *grown = static_cast<char *>(m->realloc(buf, bigger));
		if (grown == nullptr) {
			VKIF_LOG(VOSTRAK_ERR,
			    "failed to realloc during decompression.");
			m->free(buf);
			BZ2_bzDecompressEnd(&s);
			return 0;
		}
		buf = grown;
		size = bigger;
	}
}

uint64_t
snappy_decode(const void *in, uint64_t ilen, void **out, uint64_t olen)
{
	const char *src = static_cast<const char *>(in);
	size_t length = 0;
	if (snappy_uncompressed_length(src, ilen, &length) != SNAPPY_OK) {
		VKIF_LOG(
		    VOSTRAK_ERR, "failed to determine uncompressed length\n");
		return 0;
	}
	// The declared length is checked before anything is allocated for it.
	const uint64_t cap = output_cap(0);
	if (length == 0 || length > cap) {
		VKIF_LOG(VOSTRAK_ERR,
		    "declared uncompressed length %zu is outside 1 to %llu "
		    "bytes\n",
		    length, static_cast<unsigned long long>(cap));
		return 0;
	}
	if (snappy_validate_compressed_buffer(src, ilen) != SNAPPY_OK) {
		VKIF_LOG(VOSTRAK_ERR, "failed to decompress buffer\n");
		return 0;
	}
	const vkif_malloc_t *m = vkif_mem();
	char *buf = static_cast<char *>(m->malloc(length));
	if (buf == nullptr) {
		VKIF_LOG(
		    VOSTRAK_ERR, "failed to allocate decompressed buffer.");
		return 0;
	}
	size_t got = length;
	if (snappy_uncompress(src, ilen, buf, &got) != SNAPPY_OK ||
	    got != length) {
		VKIF_LOG(VOSTRAK_ERR, "failed to decompress buffer\n");
		m->free(buf);
		return 0;
	}
	*out = buf;
	return length;
}

} // namespace

uint64_t
vkif_transform_prefix(const vkif_section_t *sd, const void *in, uint64_t ilen,
    void *out, uint64_t olen)
{
	if (in == nullptr || ilen == 0 || olen == 0)
		return 0;
	switch (sd->compression) {
	case VKIF_COMPRESSION_BZIP2: {
		// bzip2 checks a block's CRC only after handing its bytes out:
		// the bytes before a damaged spot come out first.
		bz_stream s = {};
		if (int rc = BZ2_bzDecompressInit(&s, 0, 0); rc != BZ_OK) {
			if (rc == BZ_MEM_ERROR)
				vkif_mem_short_note();
			return 0;
		}
		s.next_in = static_cast<char *>(const_cast<void *>(in));
		s.avail_in = static_cast<unsigned int>(
		    std::min<uint64_t>(ilen, UINT_MAX));
		s.next_out = static_cast<char *>(out);
		s.avail_out = static_cast<unsigned int>(
		    std::min<uint64_t>(olen, UINT_MAX));
		const unsigned int room = s.avail_out;
		while (s.avail_out > 0 && BZ2_bzDecompress(&s) == BZ_OK &&
		    s.avail_in > 0)
			;
		const uint64_t got = room - s.avail_out;
		BZ2_bzDecompressEnd(&s);
		return got;
	}
	case VKIF_COMPRESSION_SNAPPY: {
		void *whole = nullptr;
		uint64_t n = snappy_decode(in, ilen, &whole, 0);
		if (n == 0)
			return 0;
		n = std::min(n, olen);
		std::copy_n(static_cast<const char *>(whole), n,
		    static_cast<char *>(out));
		vkif_mem()->free(whole);
		return n;
	}
	default: {
		const uint64_t n = std::min(ilen, olen);
		std::copy_n(static_cast<const char *>(in), n,
		    static_cast<char *>(out));
		return n;
	}
	}
}

void *
vkif_bz_scratch::take(size_t size)
{
	size_t best = kept_.size();
	for (size_t i = 0; i < kept_.size(); i++)
		if (kept_[i].size >= size &&
		    (best == kept_.size() || kept_[i].size < kept_[best].size))
			best = i;
	block b;
	if (best < kept_.size()) {
		b = kept_[best];
		kept_.erase(kept_.begin() + static_cast<ptrdiff_t>(best));
		kept_bytes_ -= b.size;
	} else {
		b = {std::malloc(size), size};
		if (b.p == nullptr) {
			vkif_mem_short_note();
			return nullptr;
		}
	}
	try {
		lent_.push_back(b);
	} catch (...) {
		vkif_mem_short_note();
		std::free(b.p);
		return nullptr;
	}
	return b.p;
}

void
vkif_bz_scratch::give(void *p)
{
	for (size_t i = 0; i < lent_.size(); i++) {
		if (lent_[i].p != p)
			continue;
		block b = lent_[i];
		lent_.erase(lent_.begin() + static_cast<ptrdiff_t>(i));
		if (kept_bytes_ + b.size <= kMaxKept) {
			try {
				kept_.push_back(b);
				kept_bytes_ += b.size;
				return;
			} catch (...) {
			}
		}
		std::free(b.p);
		return;
	}
	std::free(p);
}

void
vkif_bz_scratch::release()
{
	for (const block &b : kept_)
		std::free(b.p);
	for (const block &b : lent_)
		std::free(b.p);
	kept_.clear();
	lent_.clear();
	kept_bytes_ = 0;
}

uint64_t
vkif_transform_buffer(const vkif_section_t *sd, const void *in, uint64_t ilen,
    void **out, uint64_t olen)
{
	return vkif_transform_buffer_scratch(sd, in, ilen, out, olen, nullptr);
}

uint64_t
vkif_transform_buffer_scratch(const vkif_section_t *sd, const void *in,
    uint64_t ilen, void **out, uint64_t olen, vkif_bz_scratch *scratch)
{
	switch (sd->compression) {
	case VKIF_COMPRESSION_BZIP2:
	case VKIF_COMPRESSION_SNAPPY:
		if (ilen == 0 || in == nullptr) {
			VKIF_LOG(VOSTRAK_ERR, "empty compressed payload.");
			return 0;
		}
		return sd->compression == VKIF_COMPRESSION_BZIP2
		    ? bzip2_decode(in, ilen, out, olen, scratch)
		    : snappy_decode(in, ilen, out, olen);
	default:
		*out = const_cast<void *>(in);
		return ilen;
	}
}
