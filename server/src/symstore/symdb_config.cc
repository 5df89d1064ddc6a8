// Settings of the symbol store read once at start-up: the "symfile" units,
// the "kestrad" block (missing-symbol journal mode, the download daemon's
// queue, white and black lists) and the source-map converter's path.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json-c/json.h>

#include <vector>

#include "core/pu.h"
#include "base/fd.h"
#include "libminidump/bp_minidump.h"
#include "base/log.h"
#include "symstore/proguard.h"
#include "symstore/sourcemap.h"
#include "objstore/subsystems.h"
#include "symstore/symdb.h"
#include "symstore/symdb_upload.h"

namespace {

constexpr const char *DEFAULT_QUEUE = "/var/kestrad/queue";
constexpr const char *DEFAULT_DOWNLOAD = "/var/kestrad/symbols";
constexpr const char *DEFAULT_SOURCEMAP_CONVERT =
    "/opt/vexlund/bin/sourcemap_convert";
// Stays in force when `flush_frequency` is absent, is not an integer, or lies between 1 and 59.
constexpr uint64_t DEFAULT_FLUSH_FREQUENCY = 300;
constexpr uint64_t MIN_FLUSH_FREQUENCY = 60;
constexpr int64_t DEFAULT_MAX_ENTRIES = 4096;
// First capacity of a list; list_push doubles it afterwards, so capacities run 0, 1024, 2048 and
// so on.
constexpr size_t LIST_INITIAL = 1024;
// Names are looked up after the ".pdb"/".exe"/".dll" strip in a buffer of
// this size; longer names are never listed.
constexpr size_t LOOKUP_MAX = 4096;

// An owned array of owned strings. list_find relies on it being sorted by strcasecmp, so names may
// only be added before the sort at the end of list_load.
struct symbol_list {
	char **names;
	size_t count;
};

// One static instance holds the whole configuration. kestrad_block leaves at most one of
// ms_jlog_enabled and ms_journal_json.enabled true, and the two descriptors are -1 whenever no
// queue is open.
struct settings {
	bool ms_jlog_enabled;
	struct {
		bool enabled;
		int tmp_fd;
		int new_fd;
	} ms_journal_json;
	symbol_list whitelist;
	symbol_list blacklist;
	uint64_t ms_jlog_flush_frequency;
	int64_t max_ms_journal_entries;
	char *ms_download_path;
	char *sourcemap_convert_path;
	rvl_pu_group_t *symfile;
} s = {false, {false, -1, -1}, {}, {}, DEFAULT_FLUSH_FREQUENCY,
    DEFAULT_MAX_ENTRIES, nullptr, nullptr, nullptr};

// For settings the server must not start with. Since it does not return, callers go on as if the
// value had passed its check.
[[noreturn]] void
config_exit(const char *message)
{
	rvl_log(RVL_LOG_EMERG, "%s", message);
	rvl_exit_failure();
}

void
list_free(symbol_list *l)
{
	for (size_t i = 0; i < l->count; i++)
		free(l->names[i]);
	free(l->names);
	*l = {};
}

// Takes ownership of name only when it returns true. On failure the old array is still intact,
// because realloc leaves it alone, and the caller must free the name itself.
bool
list_push(symbol_list *l, size_t *capacity, char *name)
{
	if (l->count == *capacity) {
		size_t n = *capacity == 0 ? LIST_INITIAL : *capacity * 2;
		auto **grown =
		    static_cast<char **>(realloc(l->names, n * sizeof(char *)));
		if (grown == nullptr)
			return false;
		l->names = grown;
		*capacity = n;
	}
	l->names[l->count++] = name;
	return true;
}

// One list from the files named, in order; names sorted without regard to
// case. A list that cannot grow is dropped whole.
void
list_load(symbol_list *l, const char *const *files, size_t n_files)
{
	// Dropping the old contents first means a reload replaces the list, and that it ends up empty
	// if none of the files opens.
	list_free(l);
	size_t capacity = 0;
	for (size_t f = 0; f < n_files; f++) {
		FILE *in = fopen(files[f], "re");
		if (in == nullptr) {
			rvl_log(RVL_LOG_ERROR, "failed to open file %s: %s\n",
			    files[f], rvl_strerror(errno));
			// An unreadable file is logged and passed over, so the remaining files still
			// contribute names.
			continue;
		}
		char *line = nullptr;
		size_t cap = 0;
		ssize_t len;
		bool ok = true;
		while (ok && (len = getline(&line, &cap, in)) >= 0) {
			// Handles both Unix and DOS line ends: "foo\r\n" has length 5, becomes "foo\r" and
			// then "foo". A last line without a newline is kept as it is.
			if (len > 0 && line[len - 1] == '\n') {
				line[--len] = '\0';
				if (len > 0 && line[len - 1] == '\r')
					line[--len] = '\0';
			}
			// getline reuses its buffer for the next line, so each name needs its own copy.
			char *name = strdup(line);
			ok = name != nullptr && list_push(l, &capacity, name);
			if (!ok)
				free(name);
		}
		free(line);
		fclose(in);
		if (!ok) {
			rvl_log(RVL_LOG_ERROR, "out of memory\n");
			list_free(l);
			return;
		}
	}
	// Sorting waits until all files are read, so names from several files form one ordered array
	// fit for bsearch.
	if (l->count > 1)
		qsort(l->names, l->count, sizeof(char *),
		    [](const void *a, const void *b) {
			    return strcasecmp(*static_cast<char *const *>(a),
			        *static_cast<char *const *>(b));
		    });
}

bool
list_find(const symbol_list *l, const char *name)
{
	if (l->count == 0 || name == nullptr)
		return false;
	char key[LOOKUP_MAX];
	size_t len = strlen(name);
	// The terminator has to fit too: 4095 characters are accepted, 4096 are not.
	if (len >= sizeof key)
		return false;
	memcpy(key, name, len + 1);
	// Only one suffix is removed, whatever its case: "ntdll.PDB" is looked up as "ntdll", and
	// "a.dll.pdb" as "a.dll". List entries are not stripped, so an entry written with one of these
	// suffixes is matched only by a name carrying a second one.
	if (len >= 4 &&
	    (strcasecmp(key + len - 4, ".pdb") == 0 ||
	        strcasecmp(key + len - 4, ".exe") == 0 ||
	        strcasecmp(key + len - 4, ".dll") == 0))
		key[len - 4] = '\0';
	const char *k = key;
	// bsearch hands the key to the comparator in the form of an array element, a pointer to a char
	// pointer, hence &k. The ordering must stay identical to the one used by qsort in list_load.
	return bsearch(&k, l->names, l->count, sizeof(char *),
	           [](const void *a, const void *b) {
		           return strcasecmp(*static_cast<char *const *>(a),
		               *static_cast<char *const *>(b));
	           }) != nullptr;
}

// The queue directory with its "cur", "new" and "tmp"; false with a
// message in buf.
bool
queue_setup(const char *dir, char *buf, size_t size)
{
	// Only the last path component is created; a missing parent makes this fail. EEXIST also
	// covers a plain file of that name, which O_DIRECTORY then rejects at the open below.
	if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
		snprintf(buf, size,
		    "configuration error: journal directory `%s` could not be "
		    "created: %s",
		    dir, rvl_strerror(errno));
		return false;
	}
	int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dfd < 0) {
		snprintf(buf, size,
		    "configuration error: journal directory `%s` open failed: "
		    "%s",
		    dir, rvl_strerror(errno));
		return false;
	}
	for (const char *sub : {"cur", "new", "tmp"}) {
		if (mkdirat(dfd, sub, 0700) == 0)
			continue;
		// Saved at once, because the fstatat below can overwrite errno before the message is
		// built.
		int err = errno;
		struct stat st;
		if (err != EEXIST) {
			snprintf(buf, size,
			    "could not create directory `%s/%s: %s", dir, sub,
			    rvl_strerror(err));
		} else if (fstatat(dfd, sub, &st, 0) != 0) {
			snprintf(buf, size, "fstatat on `%s/%s`: %s", dir, sub,
			    rvl_strerror(errno));
		} else if (S_ISDIR(st.st_mode)) {
			continue;
		} else {
			snprintf(buf, size,
			    "json journal structure corrupted: `%s/%s` - file "
			    "not directory",
			    dir, sub);
		}
		close(dfd);
		return false;
	}
	int fds[2] = {-1, -1};
	const char *subs[2] = {"tmp", "new"};
	// "cur" is created above but needs no descriptor here. If "new" fails to open, the descriptor
	// already held for "tmp" is closed so nothing leaks.
	for (int i = 0; i < 2; i++) {
		fds[i] =
		    openat(dfd, subs[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (fds[i] < 0) {
			snprintf(buf, size,
			    "json journal could not open directory `%s/%s`: %s",
			    dir, subs[i], rvl_strerror(errno));
			if (i == 1)
				close(fds[0]);
			close(dfd);
			return false;
		}
	}
	close(dfd);
	// Stored only once both opens have succeeded, so a failed setup leaves the pair at -1 and
	// settings_reset has nothing to close.
	s.ms_journal_json.tmp_fd = fds[0];
	s.ms_journal_json.new_fd = fds[1];
	return true;
}

std::vector<char *> &
handed_paths(void)
{
	// Allocated once and never destroyed, so no static destructor runs on it at exit and the
	// recorded paths stay reachable.
	static std::vector<char *> &paths = *new std::vector<char *>;
	return paths;
}

// Frees a path unless it was handed to the dump model, which still points at it. The strdup'd
// default is never handed over, so it is freed normally.
void
download_path_free(char *path)
{
	for (char *h : handed_paths())
		if (h == path)
			return;
	free(path);
}

// Returns every setting to its default and releases what the previous configuration owned, which
// makes repeated configuration possible. Descriptors handed out by rvl_symbol_ms_json_dir are
// closed here.
void
settings_reset(void)
{
	if (s.ms_journal_json.tmp_fd >= 0)
		close(s.ms_journal_json.tmp_fd);
	if (s.ms_journal_json.new_fd >= 0)
		close(s.ms_journal_json.new_fd);
	list_free(&s.whitelist);
	list_free(&s.blacklist);
	download_path_free(s.ms_download_path);
	free(s.sourcemap_convert_path);
	// The processing units are spawned before the first configuration and must survive each reset,
	// so the pointer is carried across the assignment. Either strdup may yield null; the accessors
	// then return the constant default.
	rvl_pu_group_t *symfile = s.symfile;
	s = {false, {false, -1, -1}, {}, {}, DEFAULT_FLUSH_FREQUENCY,
	    DEFAULT_MAX_ENTRIES, strdup(DEFAULT_DOWNLOAD),
	    strdup(DEFAULT_SOURCEMAP_CONVERT), symfile};
}

void
kestrad_block(json_object *block)
{
	json_object *v;
	// json-c converts other types here, so a nonzero integer also enables the journal, whereas
	// `json_enable` below insists on a real boolean.
	if (json_object_object_get_ex(block, "enable", &v))
		s.ms_jlog_enabled = json_object_get_boolean(v);
	const char *queue = DEFAULT_QUEUE;
	if (json_object_object_get_ex(block, "json", &v)) {
		if (!json_object_is_type(v, json_type_string))
			config_exit(
			    "configuration error: `kestrad.json` requires path "
			    "to json journal directory\n");
		queue = json_object_get_string(v);
		if (queue[0] != '\0' && queue[0] != '/')
			config_exit("configuration error: `kestrad.json` "
			            "string requires absolute path\n");
	}
	// With `enable` true and `json_enable` absent, the JSON queue is the mode used; the private
	// journal needs an explicit `json_enable` of false.
	bool json_enable = true;
	if (json_object_object_get_ex(block, "json_enable", &v)) {
		if (!json_object_is_type(v, json_type_boolean))
			config_exit(
			    "configuration error: `kestrad.json_enable` "
			    "requires a boolean\n");
		json_enable = json_object_get_boolean(v);
	}

	if (s.ms_jlog_enabled && json_enable) {
		char message[1024];
		if (queue_setup(queue, message, sizeof message)) {
			s.ms_journal_json.enabled = true;
		} else {
			rvl_log(RVL_LOG_EMERG,
			    "error setting up global missing symbol json "
			    "journal: %s\n",
			    message);
		}
		// Cleared even when queue_setup failed: the private journal is no fallback for a broken
		// queue. In that case neither mode is on and the test below returns.
		s.ms_jlog_enabled = false;
	}
	if (!s.ms_jlog_enabled && !s.ms_journal_json.enabled) {
		rvl_log(RVL_LOG_WARNING,
		    "no missing symbol journal mode configured\n");
		// Leaves the lists, both limits and the download path at their defaults, even if the block
		// sets them.
		return;
	}

	if (json_object_object_get_ex(block, "blacklist", &v) &&
	    json_object_is_type(v, json_type_string)) {
		const char *file = json_object_get_string(v);
		list_load(&s.blacklist, &file, 1);
	}
	if (json_object_object_get_ex(block, "whitelist", &v)) {
		if (json_object_is_type(v, json_type_string)) {
			const char *file = json_object_get_string(v);
			list_load(&s.whitelist, &file, 1);
		} else if (json_object_is_type(v, json_type_array)) {
			size_t n = json_object_array_length(v);
			// One slot more than needed keeps the request nonzero for an empty array, so null can
			// only mean lack of memory. The strings remain owned by the JSON object; only the
			// array is freed.
			const char **files = static_cast<const char **>(
			    calloc(n + 1, sizeof(char *)));
			size_t k = 0;
			for (size_t i = 0; files != nullptr && i < n; i++) {
				json_object *f =
				    json_object_array_get_idx(v, i);
				// Elements that are not strings are skipped, and k counts just those kept, so
				// files has no gaps.
				if (json_object_is_type(f, json_type_string))
					files[k++] = json_object_get_string(f);
			}
			if (files != nullptr)
				list_load(&s.whitelist, files, k);
			free(files);
		}
	}
	if (json_object_object_get_ex(block, "flush_frequency", &v) &&
	    json_object_is_type(v, json_type_int)) {
		int64_t f = json_object_get_int64(v);
		// Worked values: 45 is refused and the default of 300 stays, 90 is taken as given, while
		// 0, negatives and anything above UINT32_MAX become UINT32_MAX.
		if (f >= 1 && f < (int64_t)MIN_FLUSH_FREQUENCY) {
			rvl_log(RVL_LOG_WARNING,
			    "missing symbol jlog flush frequency %ld is too "
			    "short, minimum %ld\n",
			    (long)f, (long)MIN_FLUSH_FREQUENCY);
		} else {
			s.ms_jlog_flush_frequency =
			    f <= 0 || f > (int64_t)UINT32_MAX ? UINT32_MAX
			                                      : (uint64_t)f;
		}
	}
	if (json_object_object_get_ex(block, "max_journal_entries", &v) &&
	    json_object_is_type(v, json_type_int)) {
		int64_t m = json_object_get_int64(v);
		if (m < 1)
			rvl_log(RVL_LOG_WARNING,
			    "invalid missing symbol maximum entries %d\n",
			    (int)m);
		else
			s.max_ms_journal_entries = m;
	}
	if (json_object_object_get_ex(block, "symbol_path", &v) &&
	    json_object_is_type(v, json_type_string) &&
	    json_object_get_string_len(v) > 0) {
		// The JSON object owns its string, so a copy is needed to outlive it. If the copy fails,
		// the current path stays in place.
		char *path = strdup(json_object_get_string(v));
		if (path != nullptr) {
			download_path_free(s.ms_download_path);
			s.ms_download_path = path;
			// The dump model keeps the pointer: the text is never freed.
			handed_paths().push_back(path);
			bp_symbol_download_path_set(path);
		}
	}
}

} // namespace

namespace {

// Converter programs by task type; none keeps the built-in default.
char *converter_paths[UNKNOWN_TASK];

void
converters_block(json_object *block)
{
	static const struct {
		const char *key;
		symbol_task_type_t type;
	} keys[] = {
	    {"pdb", PDB_TASK},
	    {"symdump_mac", DSYM_TASK},
	    {"symdump", ELF_TASK},
	    {"proguard", PROGUARD_TASK},
	};
	for (const auto &k : keys) {
		json_object *v;
		if (!json_object_object_get_ex(block, k.key, &v))
			continue;
		const char *path = json_object_is_type(v, json_type_string)
		    ? json_object_get_string(v)
		    : nullptr;
		if (path == nullptr || path[0] != '/')
			config_exit(
			    "configuration error: `symbol_converters` entries "
			    "require absolute paths\n");
		// upload_settings has emptied the slots beforehand, so no earlier path is overwritten. A
		// failed copy leaves null, which reads as not configured.
		converter_paths[k.type] = strdup(path);
	}
}

void
archive_limits_block(json_object *block)
{
	static const char *const keys[] = {
	    "max_total_bytes", "max_member_bytes", "max_members"};
	// Keys that are absent are passed on as 0: a block with only `max_members` 500 yields {0, 0,
	// 500}. A configured 0 is refused, so it cannot be confused with an absent key.
	uint64_t values[3] = {};
	for (size_t i = 0; i < 3; i++) {
		json_object *v;
		if (!json_object_object_get_ex(block, keys[i], &v))
			continue;
		if (!json_object_is_type(v, json_type_int) ||
		    json_object_get_int64(v) <= 0)
			config_exit("configuration error: "
			            "`symbol_archive_limits` values "
			            "require positive integers\n");
		values[i] = (uint64_t)json_object_get_int64(v);
	}
	rvl_symdb_extract_limits_t limits = {values[0], values[1], values[2]};
	rvl_symdb_extract_limits_set(&limits);
}

void
upload_settings(json_object *json)
{
	// Converter paths and limits are cleared first, so a key dropped from the configuration does
	// not keep its value from an earlier run.
	for (char *&p : converter_paths) {
		free(p);
		p = nullptr;
	}
	rvl_symdb_extract_limits_t none = {};
	rvl_symdb_extract_limits_set(&none);
	json_object *block;
	if (json != nullptr &&
	    json_object_object_get_ex(json, "symbol_converters", &block)) {
		if (!json_object_is_type(block, json_type_object))
			config_exit("configuration error: `symbol_converters` "
			            "requires an object\n");
		converters_block(block);
	}
	if (json != nullptr &&
	    json_object_object_get_ex(json, "symbol_archive_limits", &block)) {
		if (!json_object_is_type(block, json_type_object))
			config_exit(
			    "configuration error: `symbol_archive_limits` "
			    "requires an object\n");
		archive_limits_block(block);
	}
}

} // namespace

const char *
rvl_symbol_converter_configured(symbol_task_type_t type)
{
	// UNKNOWN_TASK is the size of the array, so this test is also the bounds check. Null means
	// that no program was configured for the type.
	return type < UNKNOWN_TASK ? converter_paths[type] : nullptr;
}

void
rvl_symdb_configure(struct json_object *json)
{
	// Must come first: the blocks below set only the keys they find and rely on defaults for the
	// rest.
	settings_reset();
	upload_settings(json);
	json_object *block, *v;
	if (json != nullptr &&
	    json_object_object_get_ex(json, "kestrad", &block) &&
	    json_object_is_type(block, json_type_object))
		kestrad_block(block);
	if (rvl_symbol_ms_jlog_enabled())
		rvl_log(RVL_LOG_INFO,
		    "Missing symbol journal is enabled; whitelist has %ld "
		    "entries\n",
		    (long)s.whitelist.count);
	if (json != nullptr &&
	    json_object_object_get_ex(json, "sourcemap", &block) &&
	    json_object_object_get_ex(block, "convert_path", &v) &&
	    json_object_is_type(v, json_type_string)) {
		char *path = strdup(json_object_get_string(v));
		if (path != nullptr) {
			free(s.sourcemap_convert_path);
			s.sourcemap_convert_path = path;
		}
	}
}

void
rvl_symdb_subsystem_init(struct json_object *json)
{
	rvl_log(RVL_LOG_NOTICE, "Initializing symdb subsystem.\n");
	// Spawned before rvl_symdb_configure, whose reset preserves the group. Without it start-up
	// ends here.
	s.symfile = rvl_pu_group_spawn(nullptr, nullptr, 1, RVL_PU_WORKLOAD_CPU,
	    RVL_PU_F_EPOLL | RVL_PU_F_SMR, "symfile");
	if (s.symfile == nullptr)
		config_exit("Failed to create symfile processing units.\n");
	// Fills in the converter paths, so whatever reads them through rvl_symbol_converter_configured
	// has to run after this call.
	rvl_symdb_configure(json);
	rvl_symbol_converters_check();
	rvl_proguard_cache_subsystem_init(json);
	rvl_sourcemap_cache_subsystem_init();
}

bool
rvl_symbol_ms_jlog_enabled(void)
{
	// An empty whitelist turns the private journal off. kestrad_block tests the raw flag instead,
	// because the whitelist is not loaded yet at that point.
	return s.ms_jlog_enabled && s.whitelist.count > 0;
}

bool
rvl_symbol_ms_json_enabled(void)
{
	return s.ms_journal_json.enabled;
}

int
rvl_symbol_ms_json_dir(bool new_dir)
{
	// The descriptor stays owned by the settings, so callers must not close it. It is -1 when no
	// queue was set up.
	return new_dir ? s.ms_journal_json.new_fd : s.ms_journal_json.tmp_fd;
}

int64_t
rvl_symbol_ms_jlog_max_entries(void)
{
	return s.max_ms_journal_entries;
}

uint64_t
rvl_symbol_ms_jlog_flush_frequency(void)
{
	return s.ms_jlog_flush_frequency;
}

const char *
rvl_symbol_download_path(void)
{
	return s.ms_download_path != nullptr ? s.ms_download_path
	                                     : DEFAULT_DOWNLOAD;
}

const char *
rvl_symbol_sourcemap_convert_path(void)
{
	// The configured string is freed by the next rvl_symdb_configure, so callers should not hold
	// the pointer across one.
	return s.sourcemap_convert_path != nullptr ? s.sourcemap_convert_path
	                                           : DEFAULT_SOURCEMAP_CONVERT;
}

rvl_pu_group_t *
rvl_symbol_symfile_group(void)
{
	return s.symfile;
}

bool
rvl_symbol_in_whitelist(const char *name)
{
	// False for every name while the whitelist is empty, so an absent list does not mean that
	// everything is allowed.
	return list_find(&s.whitelist, name);
}

bool
rvl_symbol_in_blacklist(const char *name)
{
	return list_find(&s.blacklist, name);
}

size_t
rvl_symbol_whitelist_count(void)
{
	return s.whitelist.count;
}
