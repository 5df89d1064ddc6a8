// Loads arbitrary bytes as an asset file of this program (behind a valid
// header, or as the whole file), then walks its sections and queries the
// caches it carried.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "asset.h"
#include "fuzz_support.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	vxtest::QuietLibrary();
	// Opened once and kept for the life of the process, since each input's key and header are
	// built from it.
	static vx_bf *self = vx_bf_open("/proc/self/exe", 0, 0);
	if (self == nullptr || size == 0)
		return 0;
	int fd = memfd_create("asset", 0);
	if (fd < 0)
		return 0;
	std::vector<uint8_t> file;
	// The low bit of the first byte picks the form, and that byte is dropped in both: 0x01 makes
	// the rest the whole file, 0x00 puts it after the header.
	if (data[0] & 1) {
		file.assign(data + 1, data + size);
	} else {
		// A header that matches this program, then the input as sections.
		file.assign(VX_ASSET_HEADER_SIZE, 0);
		memcpy(file.data(), "VXAF", 4);
		file[8] = 1;
		memcpy(file.data() + 28, self->build.id, sizeof self->build.id);
		file[51] = self->build.length;
		snprintf(reinterpret_cast<char *>(file.data() + 60), 4096, "%s",
		    self->path);
		// Without a build identifier the header carries modification time and size instead; 2 s
		// and 5 ns are stored as 2000000005.
		if (self->build.length == 0) {
			uint64_t mtime =
			    uint64_t(self->st.st_mtim.tv_sec) * 1000000000u +
			    uint64_t(self->st.st_mtim.tv_nsec);
			uint64_t fsize = uint64_t(self->st.st_size);
			memcpy(file.data() + 12, &mtime, 8);
			memcpy(file.data() + 20, &fsize, 8);
		}
		file.insert(file.end(), data + 1, data + size);
	}
	if (write(fd, file.data(), file.size()) != ssize_t(file.size())) {
		close(fd);
		return 0;
	}
	char path[64];
	// Opening this path gives a fresh file position at 0, although the write left `fd` at the end.
	// `fd` must stay open until the path has been used.
	snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
	vx_asset asset;
	vx_asset_init(&asset);
	vx_asset_key key;
	vx_asset_key_init(&key);
	vx_asset_key_manual_path_set(&key, path);
	vx_asset_key_bf_set(&key, self);
	// The result is not checked, so the walks below also run after a refused load.
	vx_asset_load(&asset, 0, &key);
	vx_asset_key_destroy(&key);
	vx_am_iterator it;
	vx_am_iterator_init(&it, &asset, 0);
	vx_asset_section_data s;
	while (vx_am_iterator_next(&it, &s)) {
	}
	if (vx_tc *tc = vx_asset_type_cache(&asset)) {
		vx_tc_iterator ti;
		vx_tc_iterator_init(&ti, tc);
		vx_tc_iterator_entry te;
		// The cap of 64 entries bounds the time spent on one input.
		for (int i = 0; i < 64 && vx_tc_iterator_next(&ti, &te); i++) {
		}
	}
	for (vx_gvc *g : asset.globals.caches) {
		const char *queries[][3] = {{nullptr, nullptr, nullptr},
		    {nullptr, nullptr, "x"}, {nullptr, "a.c", nullptr},
		    {nullptr, "/a.c", "x"}, {"/p", nullptr, "x"}};
		for (auto &q : queries) {
			vx_gvc_iterator gi;
			if (!vx_gvc_iterator_init(&gi, g, q[0], q[1], q[2], 0))
				continue;
			vx_gvc_iterator_entry e;
			for (int i = 0; i < 64 && vx_gvc_iterator_next(&gi, &e);
			     i++) {
			}
			vx_gvc_iterator_deinit(&gi);
		}
	}
	vx_asset_close(&asset);
	close(fd);
	return 0;
}
