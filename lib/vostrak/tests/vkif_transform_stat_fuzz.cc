// Decompression and statistics decoding of hostile section payloads: the
// first byte picks the compression, the rest is the stored payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vkif_writer.h"
#include "vostrak/stat.h"
#include "vostrak/vkif.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready =
	    vkif_test::init(vkif_test::kFuzzMaxDecompressed, true);
	if (!ready || size < 1)
		return 0;
	vkif_section_t sd = {VKIF_SECTION_METADATA,
	    static_cast<uint8_t>(data[0] % 3), VKIF_FORMAT_PROTOBUF, 0,
	    size - 1};
	// The statistics decoder decompresses through vkif_transform_buffer
	// (with no expected size), so one call covers both.
	vostrak_stat_t st;
	if (vkif_deserialize_stat(&st, &sd, data + 1, size - 1))
		vkif_deinit_stat(&st);
	return 0;
}

// Seeds: a metadata message stored in each compression.
extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	const std::string message =
	    vkif_test::metadata_message([](Metadata *m) {
		    m->has_fault_set = true;
		    m->fault_set = true;
	    });
	for (uint8_t c = 0; c < 3; c++) {
		std::string seed(1, static_cast<char>(c));
		seed += vkif_test::compress(
		    static_cast<vkif_compression_t>(c), message);
		add(reinterpret_cast<const uint8_t *>(seed.data()), seed.size(),
		    ctx);
	}
}
