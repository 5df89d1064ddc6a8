// A journal directory whose segment and checkpoint hold arbitrary bytes, as
// a crash, a full disk or a careless hand can leave it: reading, checkpointing
// and writing on must neither crash nor read out of bounds, and a message
// written afterwards must be readable.
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "journal/jlog.h"

namespace {

// In memory where /dev/shm is, so that the journal's syncs cost nothing.
std::string
scratch()
{
	return rvl_fuzz_scratch_dir();
}

void
put(const std::string &file, const uint8_t *data, size_t size)
{
	int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (fd < 0)
		abort();
	if (size > 0 && write(fd, data, size) != (ssize_t)size)
		abort();
	close(fd);
}

// Reads the messages after the checkpoint; with checkpoint, stores each
// interval's end and goes on (without, the next interval would be the same).
int
drain(jlog_ctx *r, bool checkpoint)
{
	int total = 0;
	for (int round = 0; round < (checkpoint ? 64 : 1); round++) {
		jlog_id start, end;
		int n = jlog_ctx_read_interval(r, &start, &end);
		if (n <= 0)
			return total;
		jlog_id at = start;
		for (int i = 0; i < n; i++, at.marker++) {
			jlog_message m;
			if (jlog_ctx_read_message(r, &at, &m) != 0)
				abort(); // every record in an interval was checked
			if (m.mess_len > JLOG_MAX_MESSAGE)
				abort();
			total++;
		}
		if (checkpoint && jlog_ctx_read_checkpoint(r, &end) != 0)
			abort();
	}
	return total;
}

std::string
slurp(const std::string &file)
{
	std::string out;
	int fd = open(file.c_str(), O_RDONLY);
	if (fd < 0)
		return out;
	char b[4096];
	ssize_t n;
	while ((n = read(fd, b, sizeof b)) > 0)
		out.append(b, (size_t)n);
	close(fd);
	return out;
}

// The journal directory every input starts from: made once, and put back to
// the files it had then before each input (the files an input's writer added
// removed, the others rewritten), instead of a fresh directory each time.
const std::string &
fresh_journal()
{
	static const std::string path = scratch() + "/j";
	static const std::map<std::string, std::string> made = [] {
		jlog_ctx *ctx = jlog_new(path.c_str());
		if (jlog_ctx_init(ctx) != 0)
			abort();
		jlog_ctx_close(ctx);
		std::map<std::string, std::string> files;
		for (const auto &e : std::filesystem::directory_iterator(path))
			files[e.path().filename().string()] =
			    slurp(e.path().string());
		return files;
	}();
	// One open directory, rewound each time (opening it costs more than
	// reading it).
	static DIR *dir = opendir(path.c_str());
	if (dir == nullptr)
		abort();
	rewinddir(dir);
	std::vector<std::string> extra;
	while (struct dirent *de = readdir(dir))
		if (strcmp(de->d_name, ".") != 0 &&
		    strcmp(de->d_name, "..") != 0 && !made.count(de->d_name))
			extra.push_back(path + "/" + de->d_name);
	for (const auto &name : extra) {
		std::error_code ec;
		std::filesystem::remove_all(name, ec);
		if (ec)
			abort();
	}
	for (const auto &[name, bytes] : made)
		put(path + "/" + name,
		    reinterpret_cast<const uint8_t *>(bytes.data()),
		    bytes.size());
	return path;
}

} // namespace

// A healthy journal to start from: a checkpoint after the first of three
// messages, then the segment.
extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *cl)
{
	std::string path = scratch() + "/seed";
	jlog_ctx *w = jlog_new(path.c_str());
	jlog_ctx_init(w);
	jlog_ctx_open_writer(w);
	jlog_ctx_add_subscriber(w, "s", JLOG_BEGIN);
	for (const char *m : {"first", "second message", ""})
		jlog_ctx_write(w, m, strlen(m));
	jlog_ctx_close(w);
	jlog_ctx *r = jlog_new(path.c_str());
	jlog_ctx_open_reader(r, "s");
	jlog_id first = {0, 1};
	jlog_ctx_read_checkpoint(r, &first);
	jlog_ctx_close(r);
	std::string seed = slurp(path + "/cp.73") + slurp(path + "/00000000");
	add(reinterpret_cast<const uint8_t *>(seed.data()), seed.size(), cl);
	std::error_code ec;
	std::filesystem::remove_all(path, ec);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string &path = fresh_journal();

	// The first 12 bytes (when there are so many) are the checkpoint of
	// subscriber "s", the rest the first segment.
	size_t cp = size < 12 ? size : 12;
	put(path + "/cp.73", data, cp);
	put(path + "/00000000", data + cp, size - cp);

	jlog_ctx *r = jlog_new(path.c_str());
	if (jlog_ctx_open_reader(r, "s") != 0)
		abort();
	drain(r, size % 2 == 0);

	jlog_ctx *w = jlog_new(path.c_str());
	jlog_ctx_set_pre_commit_buffer_size(w, 0);
	if (jlog_ctx_open_writer(w) != 0 || jlog_ctx_write(w, "end", 3) != 0)
		abort();
	jlog_ctx_close(w);
	if (drain(r, true) < 1)
		abort(); // the repaired journal shows the new message
	jlog_ctx_close(r);
	return 0;
}
