// Replay driver for fuzz targets in the normal (non-libFuzzer) build.
//
// Usage: target [-runs=N] [-max_total_time=S] [-write_seeds=DIR] [seed file or dir]...
//
// Every seed is run once, then mutations of the seeds are run until N inputs
// or S seconds, whichever comes first. Mutations come from a fixed-seed
// generator, so a failing run reproduces. A target may contribute seeds made
// in code by defining RvlFuzzerSeeds(); -write_seeds stores them as files for
// a libFuzzer corpus.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(
    int *argc, char ***argv);

namespace {

using rvl_fuzz::Input;

struct Rng {
	uint64_t s = 0x9e3779b97f4a7c15ull;
	uint64_t
	next()
	{
		s ^= s << 13;
		s ^= s >> 7;
		s ^= s << 17;
		return s;
	}
	size_t
	below(size_t n)
	{
		return n == 0 ? 0 : next() % n;
	}
};

constexpr size_t kMaxInput = 1 << 20;

void
run(const Input &in)
{
	// Copy into an exact-size heap block so reads past the end are caught.
	uint8_t *p = static_cast<uint8_t *>(malloc(in.empty() ? 1 : in.size()));
	if (!in.empty())
		memcpy(p, in.data(), in.size());
	LLVMFuzzerTestOneInput(p, in.size());
	free(p);
}

void
mutate(Input &in, Rng &rng)
{
	static const uint32_t interesting[] = {0, 1, 0x7f, 0x80, 0xff, 0x7fff,
	    0x8000, 0xffff, 0x7fffffff, 0x80000000u, 0xffffffffu};
	switch (rng.below(8)) {
	case 0: // flip a bit
		if (!in.empty())
			in[rng.below(in.size())] ^= uint8_t(1u << rng.below(8));
		break;
	case 1: // random byte
		if (!in.empty())
			in[rng.below(in.size())] = uint8_t(rng.next());
		break;
	case 2: { // interesting 32-bit value, either byte order
		if (in.size() < 4)
			break;
		uint32_t v = interesting[rng.below(std::size(interesting))];
		if (rng.below(2))
			v = __builtin_bswap32(v);
		memcpy(&in[rng.below(in.size() - 3)], &v, 4);
		break;
	}
	case 3: { // insert random bytes
		size_t n = 1 + rng.below(16);
		size_t at = rng.below(in.size() + 1);
		Input bytes(n);
		for (auto &b : bytes)
			b = uint8_t(rng.next());
		in.insert(in.begin() + at, bytes.begin(), bytes.end());
		break;
	}
	case 4: { // erase a range
		if (in.empty())
			break;
		size_t at = rng.below(in.size());
		size_t n = 1 + rng.below(std::min<size_t>(in.size() - at, 64));
		in.erase(in.begin() + at, in.begin() + at + n);
		break;
	}
	case 5: // truncate
		in.resize(rng.below(in.size() + 1));
		break;
	case 6: { // duplicate a range
		if (in.empty())
			break;
		size_t at = rng.below(in.size());
		size_t n = 1 + rng.below(std::min<size_t>(in.size() - at, 64));
		Input copy(in.begin() + at, in.begin() + at + n);
		in.insert(in.begin() + rng.below(in.size() + 1), copy.begin(),
		    copy.end());
		break;
	}
	default: { // copy bytes within the input
		if (in.size() < 2)
			break;
		size_t from = rng.below(in.size()), to = rng.below(in.size());
		size_t n =
		    1 + rng.below(std::min(in.size() - from, in.size() - to));
		memmove(&in[to], &in[from], n);
		break;
	}
	}
	if (in.size() > kMaxInput)
		in.resize(kMaxInput);
}

void
add_file(std::vector<Input> &seeds, const std::filesystem::path &p)
{
	std::ifstream f(p, std::ios::binary);
	seeds.emplace_back(std::istreambuf_iterator<char>(f),
	    std::istreambuf_iterator<char>());
}

} // namespace

int
main(int argc, char **argv)
{
	long runs = 3000;
	double max_seconds = 20;
	std::string write_seeds;
	std::vector<Input> seeds;
	std::vector<std::filesystem::path> paths;

	if (LLVMFuzzerInitialize)
		LLVMFuzzerInitialize(&argc, &argv);
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (a.rfind("-runs=", 0) == 0)
			runs = strtol(a.c_str() + 6, nullptr, 10);
		else if (a.rfind("-max_total_time=", 0) == 0)
			max_seconds = strtod(a.c_str() + 16, nullptr);
		else if (a.rfind("-write_seeds=", 0) == 0)
			write_seeds = a.substr(13);
		else if (a[0] == '-')
			continue; // libFuzzer flags we do not implement
		else
			paths.emplace_back(a);
	}
	for (const auto &p : paths) {
		if (std::filesystem::is_directory(p)) {
			std::vector<std::filesystem::path> files;
			for (const auto &e :
			    std::filesystem::directory_iterator(p))
				if (e.is_regular_file())
					files.push_back(e.path());
			std::sort(files.begin(), files.end());
			for (const auto &f : files)
				add_file(seeds, f);
		} else if (std::filesystem::exists(p)) {
			add_file(seeds, p);
		}
	}
	rvl_fuzz::add_code_seeds(&seeds);
	if (!write_seeds.empty())
		return rvl_fuzz::write_seeds(write_seeds, seeds) ? 0 : 1;
	if (seeds.empty())
		seeds.emplace_back();

	auto start = std::chrono::steady_clock::now();
	long done = 0;
	for (const auto &s : seeds) {
		run(s);
		done++;
	}
	Rng rng;
	while (done < runs) {
		double elapsed = std::chrono::duration<double>(
		    std::chrono::steady_clock::now() - start)
		                     .count();
		if (elapsed > max_seconds)
			break;
		Input in = seeds[rng.below(seeds.size())];
		size_t n = 1 + rng.below(4);
		for (size_t i = 0; i < n; i++)
			mutate(in, rng);
		run(in);
		done++;
	}
	double elapsed = std::chrono::duration<double>(
	    std::chrono::steady_clock::now() - start)
	                     .count();
	printf("fuzz: %ld inputs (%zu seeds) in %.1fs, no failure\n", done,
	    seeds.size(), elapsed);
	return 0;
}
