// Compression of section payloads on the writing side, by the configured
// method; the inverse of vkif_transform_buffer.
#include <bzlib.h>
#include <snappy-c.h>

#include <algorithm>
#include <climits>

#include "vostrak/vkif.h"

namespace {

// bzip2 parameters: block size (x 100 kB), verbosity, work factor.
constexpr int kBlockSize = 8;
constexpr int kWorkFactor = 125;
// The first output buffer is never smaller than this: an empty input
// still compresses to a stream header and trailer, and a zero-sized
// buffer would stay zero-sized however often it is doubled.
constexpr uint64_t kMinOutput = 64;

uint64_t
bzip2_encode(const void *in, uint64_t len, void **out)
{
	const vkif_malloc_t *m = vkif_mem();
	uint64_t size = std::max(len, kMinOutput);
	char *buf = static_cast<char *>(m->malloc(size));
	if (buf == nullptr) {
		VKIF_LOG(VOSTRAK_ERR, "failed to allocate compression buffer");
		return 0;
	}
	bz_stream s = {};
	if (BZ2_bzCompressInit(&s, kBlockSize, 0, kWorkFactor) != BZ_OK) {
		VKIF_LOG(VOSTRAK_ERR, "failed to initialize bz_stream.");
		m->free(buf);
		return 0;
	}
	const char *next_in = static_cast<const char *>(in);
	uint64_t left_in = len;
	uint64_t produced = 0;
	int rc;
	do {
		if (produced == size) {
			char *grown = size <= UINT64_MAX / 2
			    ? static_cast<char *>(m->realloc(buf, size * 2))
			    : nullptr;
			if (grown == nullptr) {
				VKIF_LOG(VOSTRAK_ERR,
				    "failed to reallocate compression buffer");
				BZ2_bzCompressEnd(&s);
				m->free(buf);
				return 0;
			}
			buf = grown;
			size *= 2;
		}
		// The stream counts in unsigned ints: feed it in pieces, and finish
		// only once the last piece is in.
		unsigned int avail_in = static_cast<unsigned int>(
		    std::min<uint64_t>(left_in, UINT_MAX));
		unsigned int avail_out = static_cast<unsigned int>(
		    std::min<uint64_t>(size - produced, UINT_MAX));
		s.next_in = const_cast<char *>(next_in);
		s.avail_in = avail_in;
		s.next_out = buf + produced;
		s.avail_out = avail_out;
		rc = BZ2_bzCompress(
		    &s, left_in == avail_in ? BZ_FINISH : BZ_RUN);
		next_in += avail_in - s.avail_in;
		left_in -= avail_in - s.avail_in;
		produced += avail_out - s.avail_out;
		if (rc < 0) {
			VKIF_LOG(VOSTRAK_ERR, "BZ2 error: %i", rc);
			BZ2_bzCompressEnd(&s);
			m->free(buf);
			return 0;
		}
	} while (rc != BZ_STREAM_END);
	if (BZ2_bzCompressEnd(&s) != BZ_OK) {
		VKIF_LOG(VOSTRAK_ERR, "bzCompressEnd failed.");
		m->free(buf);
		return 0;
	}
	*out = buf;
	return produced;
}

uint64_t
snappy_encode(const void *in, uint64_t len, void **out)
{
	const vkif_malloc_t *m = vkif_mem();
	size_t n = snappy_max_compressed_length(static_cast<size_t>(len));
	char *buf = static_cast<char *>(m->malloc(std::max<size_t>(n, 1)));
	if (buf == nullptr) {
		VKIF_LOG(VOSTRAK_ERR, "failed to allocate compression buffer");
		return 0;
	}
	if (snappy_compress(static_cast<const char *>(in),
	        static_cast<size_t>(len), buf, &n) != SNAPPY_OK) {
		VKIF_LOG(VOSTRAK_ERR, "compression failed");
		m->free(buf);
		return 0;
	}
	*out = buf;
	return n;
}

} // namespace

uint64_t
compress_buffer(const void *in, uint64_t len, void **out)
{
	switch (vkif_config_get()->compression) {
	case VKIF_COMPRESSION_BZIP2:
		return bzip2_encode(in, len, out);
	case VKIF_COMPRESSION_SNAPPY:
		// The snappy format records the uncompressed length in 32 bits.
		if (len > UINT32_MAX) {
			VKIF_LOG(VOSTRAK_ERR, "compression failed");
			return 0;
		}
		return snappy_encode(in, len, out);
	default:
		return 0;
	}
}
