#include "seeds.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

extern "C" __attribute__((weak)) void RvlFuzzerSeeds(
    void (*add)(const uint8_t *data, size_t size, void *ctx), void *ctx);

namespace rvl_fuzz {

void
add_code_seeds(std::vector<Input> *seeds)
{
	if (!RvlFuzzerSeeds)
		return;
	RvlFuzzerSeeds(
	    [](const uint8_t *d, size_t n, void *ctx) {
		    static_cast<std::vector<Input> *>(ctx)->emplace_back(
		        d, d + n);
	    },
	    seeds);
}

bool
write_seeds(const std::string &dir, const std::vector<Input> &seeds)
{
	namespace fs = std::filesystem;
	std::error_code ec;
	fs::create_directories(dir, ec);
	if (ec) {
		fprintf(stderr, "cannot create %s: %s\n", dir.c_str(),
		    ec.message().c_str());
		return false;
	}
	for (const auto &e : fs::directory_iterator(dir, ec))
		if (e.path().filename().string().rfind("seed-", 0) == 0)
			fs::remove(e.path(), ec);
	for (size_t i = 0; i < seeds.size(); i++) {
		fs::path path = fs::path(dir) / ("seed-" + std::to_string(i));
		std::ofstream f(path, std::ios::binary);
		f.write(reinterpret_cast<const char *>(seeds[i].data()),
		    static_cast<std::streamsize>(seeds[i].size()));
		if (!f.flush()) {
			fprintf(stderr, "cannot write %s\n", path.c_str());
			return false;
		}
	}
	return true;
}

} // namespace rvl_fuzz
