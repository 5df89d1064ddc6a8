// The full reader, the renderings of what it read, the section access and
// the damage check on hostile files: whatever the bytes, a read ends,
// whatever it built renders (a damaged file's partial model included), and
// it is released; the check ends and names what it refuses.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vkif_snapshot.h"
#include "vkif_writer.h"
#include "vostrak/reader.h"
#include "vostrak/render.h"

namespace {

void
release_symbol(void *e)
{
	free(static_cast<vkif_symbol_t *>(e)->sym);
	free(e);
}

void
release_chunk(void *e)
{
	free(static_cast<vkif_ffi_data_t *>(e)->buf);
	free(e);
}

bool
discard(void *, const char *, size_t)
{
	return true;
}

} // namespace

// A use of freed memory is caught while the block waits in the sanitizer's
// quarantine. One input frees at most a few megabytes (the decompressor's
// tables, payloads of at most the decoded-size cap), far below 64 MB; the
// default 256 MB only makes every allocation walk a larger working set.
extern "C" const char *
__asan_default_options()
{
	return "quarantine_size_mb=64";
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready =
	    vkif_test::init(vkif_test::kFuzzMaxDecompressed, true);
	if (!ready)
		return 0;
	// One in-memory file holds each input in turn (made once: creating and
	// tearing down a file per input costs more than reading most inputs),
	// cut to the input's size; each handle gets a descriptor of its own.
	static const int file = memfd_create("vkif", MFD_CLOEXEC);
	if (file == -1)
		return 0;
	if (ftruncate(file, off_t(size)) != 0 ||
	    pwrite(file, data, size, 0) != ssize_t(size))
		return 0;
	int fd = dup(file);
	if (fd == -1)
		return 0;
	// The handle owns the descriptor from here.
	vkif_handle_t *h = vkif_handle_create(nullptr, true, true, fd);
	if (h == nullptr) {
		close(fd);
		return 0;
	}
	vexlund_t vx = {};
	vkif_deserialize(h, &vx);
	vkif_render_json(&vx, discard, nullptr);
	vkif_render_text(&vx, discard, nullptr);
	vexlund_deinit(&vx);
	// Every section on demand, released as its kind says.
	for (unsigned id = 0; id <= VKIF_SECTION_MAX; id++) {
		vostrak_array_t *a = vkif_section_get(h, id);
		if (a == nullptr ||
		    (id >= VKIF_SECTION_CLASSIFIERS &&
		        id <= VKIF_SECTION_KV_INTS))
			continue;
		void (*release)(void *) = nullptr;
		if (id == VKIF_SECTION_SYMBOLS)
			release = release_symbol;
		else if (id != VKIF_SECTION_SIGNATURE_JSON)
			release = release_chunk;
		vostrak_array_free(a, release);
		free(a);
	}
	vkif_handle_destroy(h);
	vostrak_array_free(vostrak_deserialized_logs_get(), free);
	const char *failed = nullptr;
	std::vector<vkif_stack_frame> stack;
	if (!vkif_check(data, size, &failed, &stack) && failed == nullptr)
		abort();
	return 0;
}

// Seeds: the sample snapshot written in each compression.
extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	vkif_test::init(vkif_test::kFuzzMaxDecompressed, true);
	for (vkif_compression_t c : {VKIF_COMPRESSION_NONE,
	         VKIF_COMPRESSION_BZIP2, VKIF_COMPRESSION_SNAPPY}) {
		vkif_config_t conf = *vkif_config_get();
		conf.compression = c;
		vkif_init(&conf, vkif_mem());
		std::string file =
		    vkif_test::serialized([](vkif_handle_t *h, vexlund_t *vx) {
			    vkif_test::sample_snapshot(h, vx, "");
		    });
		// The writer compresses in 800 kB blocks, for which a reader
		// allocates 3.2 MB of tables on every input. The sample's sections
		// are far smaller than 100 kB, so each is one block that a stream
		// naming the smallest block size describes as well: the same
		// stream with its header's size digit lowered.
		static const char kStream[] = "BZh81AY&SY";
		for (size_t at = file.find(kStream); at != std::string::npos;
		     at = file.find(kStream, at + 1))
			file[at + 3] = '1';
		add(reinterpret_cast<const uint8_t *>(file.data()), file.size(),
		    ctx);
	}
}
