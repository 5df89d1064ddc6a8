/*
 * Gives the library a test allocator whose deferred frees wait in one process-wide queue until a
 * test asks for them. init() installs it once, deferred work collects in g_deferred under g_mutex,
 * and drain_deferred() runs it when the caller knows that no reader is left. Around that stand
 * helpers for temporary directories, open descriptors, whole files and row sets.
 */
#include "test_support.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace rvldb_test {

namespace {

std::mutex g_mutex;
std::vector<std::pair<rvldb_smr_cb_t *, void *>> g_deferred;

struct deferred_block {
	void *p;
};

void
defer_call(rvldb_smr_cb_t *cb, void *p)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_deferred.emplace_back(cb, p);
}

void
free_block(void *p)
{
	free(p);
}

void *
test_malloc(size_t n)
{
	return malloc(n);
}

// A deferred resize copies into a new block and queues the old one, so readers may go on using it;
// growing 8 bytes to 16 copies 8. If malloc fails, the old block is not queued and stays with the
// caller.
void *
test_realloc(void *p, size_t old_size, size_t new_size, bool defer)
{
	if (!defer)
		return realloc(p, new_size);
	void *n = malloc(new_size);
	if (n == nullptr)
		return nullptr;
	memcpy(n, p, old_size < new_size ? old_size : new_size);
	defer_call(free_block, p);
	return n;
}

void
test_free(void *p, size_t, bool defer)
{
	if (defer)
		defer_call(free_block, p);
	else
		free(p);
}

} // namespace

void
init()
{
	static bool done = [] {
		rvldb_allocator a = {
		    {test_malloc, test_realloc, test_free}, {defer_call}};
		rvldb_error e = {};
		bool ok = rvldb_init(&a, &e);
		if (!ok)
			abort();
		// Registered once g_deferred exists, so at exit it runs before that vector is destroyed.
		atexit(drain_deferred);
		return ok;
	}();
	(void)done;
}

void
drain_deferred()
{
	std::vector<std::pair<rvldb_smr_cb_t *, void *>> batch;
	// Callbacks run without the lock, since one that defers more work would block on g_mutex; the
	// next round picks up what it added.
	for (;;) {
		{
			std::lock_guard<std::mutex> lock(g_mutex);
			batch.swap(g_deferred);
		}
		if (batch.empty())
			return;
		for (auto &[cb, p] : batch)
			cb(p);
		// Without this the next swap would put finished entries back into the queue, and they
		// would run twice.
		batch.clear();
	}
}

size_t
deferred_count()
{
	std::lock_guard<std::mutex> lock(g_mutex);
	return g_deferred.size();
}

TempDir::TempDir()
{
	std::string tmpl = std::filesystem::temp_directory_path().string() +
	    "/rvldb-test-XXXXXX";
	// mkdtemp() replaces the X characters in place, so it needs a writable, zero-terminated copy.
	std::vector<char> buf(tmpl.begin(), tmpl.end());
	buf.push_back(0);
	if (mkdtemp(buf.data()) == nullptr)
		abort();
	path_ = buf.data();
}

TempDir::~TempDir()
{
	std::error_code ec;
	std::filesystem::remove_all(path_, ec);
}

size_t
descriptors_open(const std::string &under)
{
	size_t n = 0;
	DIR *d = opendir("/proc/self/fd");
	if (d == nullptr)
		return 0;
	while (struct dirent *e = readdir(d)) {
		// Leaves out the dot entries and the descriptor that opendir() itself holds.
		if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(d))
			continue;
		if (under.empty()) {
			n++;
			continue;
		}
		char target[4096];
		ssize_t len = readlink(
		    (std::string("/proc/self/fd/") + e->d_name).c_str(), target,
		    sizeof target - 1);
		// The added slash keeps /tmp/ab/f from matching /tmp/a. readlink() writes no terminator,
		// so len bounds the string.
		if (len > 0 &&
		    std::string(target, (size_t)len).compare(
		        0, under.size() + 1, under + "/") == 0)
			n++;
	}
	closedir(d);
	return n;
}

std::vector<uint8_t>
read_file(const std::string &path)
{
	// In one read of the whole file, not character by character: the
	// damage tests read data files of megabytes many times.
	std::ifstream in(path, std::ios::binary | std::ios::ate);
	// A file that cannot be opened gives an empty result, the same as an empty file.
	std::vector<uint8_t> bytes;
	if (!in)
		return bytes;
	bytes.resize(static_cast<size_t>(in.tellg()));
	in.seekg(0);
	in.read(reinterpret_cast<char *>(bytes.data()),
	    static_cast<std::streamsize>(bytes.size()));
	bytes.resize(static_cast<size_t>(in.gcount()));
	return bytes;
}

void
write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(reinterpret_cast<const char *>(bytes.data()),
	    static_cast<std::streamsize>(bytes.size()));
}

void
write_text(const std::string &path, const std::string &text)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << text;
}

std::string
read_text(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

std::vector<uint64_t>
rows_of(rvldb_sb *sb)
{
	std::vector<uint64_t> rows;
	rvldb_sb_iterator_t it;
	rvldb_sb_iterator_init(&it, sb);
	uint64_t r;
	while (rvldb_sb_iterator_next(&it, &r))
		rows.push_back(r);
	return rows;
}

} // namespace rvldb_test
