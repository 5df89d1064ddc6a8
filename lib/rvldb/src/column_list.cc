// The column list "_columns": which columns a database holds, the checksum
// of each one's definition and the chunk map of its data file.
//
//   column=<name>;<type>;<checksum of _metadata, %08x>;<id>:<pages>,...
//   check=<checksum of the lines before, %08x>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "internal.h"
#include "rvldb/slab.h"
#include "slab/dictionary.h"
#include "slab/fw_common.h"

namespace {

// Keeps a catalog of a database's stored columns in memory and in a checksummed text file, and
// uses that file at open to tell what has gone missing. A load runs in a fixed order:
// rvldb_catalog_load_begin parses the list, rvldb_catalog_check_definition and
// rvldb_catalog_opened vet and record the definitions found, and rvldb_catalog_load_end compares
// the listed columns with those handled. Adding, removing or syncing columns then goes through
// write_locked, which replaces the file by rename. The catalog has its own mutex; rvldb_sync and
// the end of rvldb_load take it while already holding the database's column lock.
constexpr const char *kList = "_columns";
// Bounds what a damaged or hostile list can make a load read.
constexpr size_t kMaxFile = size_t{64} << 20;

// One column as the list describes it. Entries parsed from the file carry their chunk map here;
// entries in known leave it empty, because write_locked asks the open column for its current map.
struct listed_column {
	std::string name;
	rvldb_column_type type = RVLDB_COLUMN_T_COUNT;
	uint32_t crc = 0;
	std::vector<rvldb_slab_extent> map;
};

} // namespace

// The next list is built from known, plus lost in recover mode. The members listed and handled
// serve one load and are emptied when it ends well.
struct rvldb_catalog {
	std::mutex mutex;
	// Stored columns by name: type and the checksum of their definition.
	std::map<std::string, listed_column> known;
	// Columns a load found lost; recover mode keeps them in the list until
	// a repaired sync.
	std::vector<listed_column> lost;
	bool keep_lost = false;
	// Damage of the list or of columns: the first message, and the rows.
	const char *damage = nullptr;
	uint64_t damage_code = 0;
	std::vector<std::pair<uint64_t, uint64_t>> lost_rows;
	std::string written; // the list as last written
	// Load state.
	bool have_list = false;
	// With no list file, this tells a database whose list vanished from one that was written
	// without a list.
	bool saw_checked = false; // a definition with a checksum line
	bool rewritten = false;   // an open rewrote a listed definition
	std::vector<listed_column> listed;
	// Names whose definitions were opened or refused. Refused ones are included so that
	// rvldb_catalog_load_end does not count them as lost a second time.
	std::vector<std::string> handled;
};

namespace {

// The check line, the listed checksums and the comparisons at load all go through this one start
// value; changing it would make existing files fail their checks.
uint32_t
crc_of(const std::string &s)
{
	return rvldb_crc32c(~0u, s.data(), s.size());
}

// Reads a whole small file; false with errno set when it cannot.
bool
read_all(const char *path, std::string *out)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	out->clear();
	char buf[65536];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		// The limit is tested before the append, so the text never grows past kMaxFile; a larger
		// file fails with EFBIG. The error number is saved because close may overwrite it.
		if (n < 0 || out->size() + static_cast<size_t>(n) > kMaxFile) {
			int err = n < 0 ? errno : EFBIG;
			close(fd);
			errno = err;
			return false;
		}
		if (n == 0)
			break;
		out->append(buf, static_cast<size_t>(n));
	}
	close(fd);
	return true;
}

// Splits text ending in a "check=%08x\n" line; -1: no such line, 0: it does
// not match the text before it, 1: it matches.
int
check_line(const std::string &text, std::string *body)
{
	// The line is 15 bytes: 6 for the key, 8 digits and the newline. In a text of 100 bytes it
	// starts at 85, the digits are bytes 91 to 98, and the body is the first 85 bytes.
	constexpr size_t kLine = sizeof("check=00000000\n") - 1;
	if (text.size() < kLine || text.back() != '\n')
		return -1;
	size_t at = text.size() - kLine;
	// The key must begin a line, so the same characters at the end of a longer line do not count.
	// A start of 0 is a file with nothing but the check line, and its body is empty.
	if ((at != 0 && text[at - 1] != '\n') ||
	    text.compare(at, 6, "check=") != 0)
		return -1;
	*body = text.substr(0, at);
	char *end = nullptr;
	std::string hex = text.substr(at + 6, 8);
	unsigned long v = strtoul(hex.c_str(), &end, 16);
	if (end != hex.c_str() + 8)
		return 0;
	return crc_of(*body) == static_cast<uint32_t>(v) ? 1 : 0;
}

// The width of one row's value in the data file. Zero marks a type that has none here: column_slab
// returns null for it and parse_list refuses it, which also keeps the division in note_lost from
// dividing by zero.
uint32_t
value_bits(rvldb_column_type type)
{
	switch (type) {
	case RVLDB_COLUMN_T_U8:
		return 8;
	case RVLDB_COLUMN_T_U16:
		return 16;
	case RVLDB_COLUMN_T_U32:
	case RVLDB_COLUMN_T_DICTIONARY:
		return 32;
	case RVLDB_COLUMN_T_U64:
		return 64;
	case RVLDB_COLUMN_T_U128:
	case RVLDB_COLUMN_T_UUID:
		return 128;
	case RVLDB_COLUMN_T_BITMAP:
		return 1;
	default:
		return 0;
	}
}

// The data file of a stored column, or null.
rvldb_slab *
column_slab(rvldb_column *c)
{
	if (c == nullptr || c->virtual_ || c->md == nullptr ||
	    value_bits(c->type) == 0)
		return nullptr;
	if (c->type == RVLDB_COLUMN_T_DICTIONARY)
		return static_cast<string_column *>(c->md)->sparse;
	return fw_slab(c->md);
}

rvldb_column *
find_column(rvldb *db, const std::string &name)
{
	uint32_t n = rvldb_column_count(db);
	for (uint32_t i = 0; i < n; i++) {
		rvldb_column *c = rvldb_column_at_index(db, i);
		if (c != nullptr && !c->virtual_ && c->name == name)
			return c;
	}
	return nullptr;
}

// Reads pairs of chunk id and page count: "0:4,3:1" becomes {0, 4} and {3, 1} if a chunk has at
// least 4 pages. Empty text is a valid empty map, which write_locked produces for a column without
// a data file. A count of zero or above the chunk size is refused.
bool
parse_map(const char *s, std::vector<rvldb_slab_extent> *map)
{
	while (*s != 0) {
		char *end = nullptr;
		// A number that overflows is reported only through errno, so it has to be zero before the
		// conversions.
		errno = 0;
		unsigned long long id = strtoull(s, &end, 10);
		if (errno != 0 || end == s || *end != ':')
			return false;
		s = end + 1;
		unsigned long slots = strtoul(s, &end, 10);
		if (errno != 0 || end == s || slots == 0 ||
		    slots > RVLDB_SLAB_CHUNK_PAGES || (*end != ',' && *end != 0))
			return false;
		map->push_back({id, static_cast<uint32_t>(slots)});
		s = *end == ',' ? end + 1 : end;
	}
	return true;
}

// One bad line fails the whole list. Entries parsed before it stay in out, so the caller has to
// drop them.
bool
parse_list(const std::string &body, std::vector<listed_column> *out)
{
	size_t at = 0;
	while (at < body.size()) {
		size_t nl = body.find('\n', at);
		if (nl == std::string::npos)
			return false;
		std::string line = body.substr(at, nl - at);
		at = nl + 1;
		if (line.compare(0, 7, "column=") != 0)
			return false;
		std::string fields[4];
		size_t from = 7;
		for (int f = 0; f < 3; f++) {
			size_t semi = line.find(';', from);
			if (semi == std::string::npos)
				return false;
			fields[f] = line.substr(from, semi - from);
			from = semi + 1;
		}
		fields[3] = line.substr(from);
		listed_column c;
		c.name = fields[0];
		c.type = rvldb_type_from_string(fields[1].c_str());
		char *end = nullptr;
		unsigned long crc = strtoul(fields[2].c_str(), &end, 16);
		// The checksum must be exactly 8 characters and be read to its end, matching the
		// zero-padded form write_locked prints.
		if (c.name.empty() || value_bits(c.type) == 0 ||
		    fields[2].size() != 8 || *end != 0 ||
		    !parse_map(fields[3].c_str(), &c.map))
			return false;
		c.crc = static_cast<uint32_t>(crc);
		out->push_back(std::move(c));
	}
	return true;
}

// Records damage the list found; the first message is kept.
void
note_damage(rvldb_catalog *cat, const char *message, uint64_t code)
{
	if (cat->damage == nullptr) {
		cat->damage = message;
		cat->damage_code = code;
	}
}

// The rows of a lost column: every chunk its map names, whole.
void
note_lost(rvldb_catalog *cat, const listed_column &c, uint64_t flags)
{
	note_damage(cat, "column lost", 0);
	// Rows per chunk follow from the value width: a 64-bit column has 32256 / 64 = 504 rows per
	// page, so chunk 2 runs from 2 * 504 * pages per chunk up to the first row of chunk 3.
	uint64_t chunk_rows =
	    uint64_t{RVLDB_SLAB_CHUNK_PAGES} * (32256 / value_bits(c.type));
	for (const auto &e : c.map)
		cat->lost_rows.push_back(
		    {e.id * chunk_rows, (e.id + 1) * chunk_rows});
	// Outside recover mode the entry is not kept, and the next list written no longer names the
	// column.
	if (flags & RVLDB_OPEN_RECOVER)
		cat->lost.push_back(c);
}

const listed_column *
listed(const rvldb_catalog *cat, const char *name)
{
	for (const auto &c : cat->listed)
		if (c.name == name)
			return &c;
	return nullptr;
}

std::string
list_path(const rvldb *db, const char *suffix)
{
	return std::string(db->path) + "/" + kList + suffix;
}

// Expects cat->mutex to be held. It also looks up open columns for their chunk maps, so the column
// table must not change during the call.
bool
write_locked(rvldb *db, rvldb_catalog *cat, rvldb_error *error)
{
	std::string body;
	// The longest piece printed here is a map entry: a comma, 20 digits, a colon and 10 digits, 32
	// characters. Names have no such bound and are appended as strings.
	char buf[64];
	auto add = [&](const std::string &name, rvldb_column_type type,
	               uint32_t crc,
	               const std::vector<rvldb_slab_extent> &map) {
		const char *t = rvldb_type_from_value(type);
		snprintf(buf, sizeof(buf), ";%08x;", crc);
		body += "column=" + name + ";" + (t != nullptr ? t : "") + buf;
		for (size_t i = 0; i < map.size(); i++) {
			snprintf(buf, sizeof(buf), "%s%" PRIu64 ":%" PRIu32,
			    i == 0 ? "" : ",", map[i].id, map[i].slots);
			body += buf;
		}
		body += "\n";
	};
	try {
		for (const auto &[name, c] : cat->known) {
			rvldb_slab *slab = column_slab(find_column(db, name));
			add(name, c.type, c.crc,
			    slab != nullptr ? rvldb_slab_map(slab)
			                    : std::vector<rvldb_slab_extent>{});
		}
		// A lost column whose name is in use again is left out, so the stored column's entry is
		// the one that counts.
		if (cat->keep_lost)
			for (const auto &c : cat->lost)
				if (cat->known.count(c.name) == 0)
					add(c.name, c.type, c.crc, c.map);
		snprintf(buf, sizeof(buf), "check=%08x\n", crc_of(body));
		body += buf;
	} catch (...) {
		return rvldb_error_set(error, "memory allocation failure", 0);
	}
	// An unchanged list costs no disk write. On a new handle written is empty while body has at
	// least its check line, so the first call does write.
	if (body == cat->written)
		return true;
	std::string tmp = list_path(db, ".tmp"), path = list_path(db, "");
	int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
	    0644);
	if (fd < 0)
		return rvldb_error_set(
		    error, "failed to write column list", errno);
	// The data must be on the disk before the rename; otherwise a crash could leave the new name
	// on an incomplete file. Until the rename the old list stays in place.
	bool ok = rvldb_io_pwrite(fd, body.data(), body.size(), 0) ==
	        static_cast<ssize_t>(body.size()) &&
	    fsync(fd) == 0;
	int err = errno;
	if (close(fd) != 0 && ok) {
		ok = false;
		err = errno;
	}
	if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
		if (ok)
			err = errno;
		unlink(tmp.c_str());
		return rvldb_error_set(error, "failed to write column list", err);
	}
	// Not recorded as written until the rename is on the disk: the next
	// write tries again.
	if ((err = rvldb_dir_sync(path.c_str())) != 0)
		return rvldb_error_set(error, "failed to write column list", err);
	try {
		cat->written = std::move(body);
	} catch (...) {
		cat->written.clear();
	}
	return true;
}

} // namespace

bool
rvldb_catalog_create(rvldb *db, rvldb_error *error)
{
	db->catalog = new (std::nothrow) rvldb_catalog;
	if (db->catalog == nullptr)
		return rvldb_error_set(error, "allocation failure", ENOMEM);
	return true;
}

void
rvldb_catalog_free(rvldb *db)
{
	delete db->catalog;
	db->catalog = nullptr;
}

bool
rvldb_catalog_load_begin(rvldb *db, uint64_t flags, rvldb_error *error)
{
	rvldb_catalog *cat = db->catalog;
	std::lock_guard<std::mutex> lock(cat->mutex);
	cat->keep_lost = (flags & RVLDB_OPEN_RECOVER) != 0;
	std::string text, body;
	if (!read_all(list_path(db, "").c_str(), &text)) {
		// A missing list is not yet damage. rvldb_catalog_load_end decides, once it is known
		// whether a definition with a check line turned up.
		if (errno == ENOENT)
			return true;
		if (!(flags & (RVLDB_OPEN_RECOVER | RVLDB_OPEN_IGNORE)))
			return rvldb_error_set(
			    error, "failed to read column list", errno);
		note_damage(cat, "column list damaged", 0);
		return true;
	}
	// Set even when the text proves damaged, so that the same list is not reported as lost too.
	cat->have_list = true;
	if (check_line(text, &body) != 1 || !parse_list(body, &cat->listed)) {
		cat->listed.clear();
		if (!(flags & (RVLDB_OPEN_RECOVER | RVLDB_OPEN_IGNORE)))
			return rvldb_error_set(error, "column list damaged", 0);
		note_damage(cat, "column list damaged", 0);
	}
	return true;
}

bool
rvldb_catalog_check_definition(rvldb *db, const char *name, const char *path,
    uint64_t flags, bool *open, rvldb_error *error)
{
	rvldb_catalog *cat = db->catalog;
	std::lock_guard<std::mutex> lock(cat->mutex);
	*open = true;
	std::string text, body;
	// The name is not marked as handled here, so a listed column whose definition cannot be read
	// counts as lost at the end of the load if its map has chunks.
	if (!read_all(path, &text))
		return true; // the definition reader says what is wrong
	const listed_column *l = listed(cat, name);
	int own = check_line(text, &body);
	if (own == 1)
		cat->saw_checked = true;
	// A definition without a check line passes unless the list disagrees; one with a wrong check
	// line never does. The listed checksum covers the whole file, check line included, so an
	// intact but different definition is also refused.
	if (own != 0 && (l == nullptr || l->crc == crc_of(text)))
		return true;
	if (!(flags & (RVLDB_OPEN_RECOVER | RVLDB_OPEN_IGNORE)))
		return rvldb_error_set(error, "column metadata damaged", 0);
	*open = false;
	try {
		cat->handled.push_back(name);
		if (l != nullptr)
			note_lost(cat, *l, flags);
		else
			note_damage(cat, "column metadata damaged", 0);
	} catch (...) {
		return rvldb_error_set(error, "memory allocation failure", 0);
	}
	return true;
}

bool
rvldb_catalog_opened(rvldb *db, const column_definition *def,
    rvldb_error *error)
{
	rvldb_catalog *cat = db->catalog;
	std::lock_guard<std::mutex> lock(cat->mutex);
	char path[4096];
	// The path fits: rvldb_load built the same one with a length check and made sure that the
	// definition's name equals its directory.
	snprintf(path, sizeof(path), "%s/%s/_metadata", db->path, def->name);
	std::string text;
	try {
		cat->handled.push_back(def->name);
		if (!read_all(path, &text))
			return true;
		listed_column c;
		c.name = def->name;
		c.type = def->type;
		c.crc = crc_of(text);
		// A type's open may convert its files and write the definition anew.
		const listed_column *l = listed(cat, def->name);
		// The checksum matched before the column was opened, so a difference now comes from the
		// open itself. The list must then be written again, or the next load would refuse the new
		// definition.
		if (l != nullptr && l->crc != c.crc)
			cat->rewritten = true;
		cat->known[c.name] = std::move(c);
	} catch (...) {
		return rvldb_error_set(error, "memory allocation failure", 0);
	}
	return true;
}

bool
rvldb_catalog_load_end(rvldb *db, uint64_t flags, rvldb_error *error)
{
	rvldb_catalog *cat = db->catalog;
	std::lock_guard<std::mutex> lock(cat->mutex);
	bool recovery = flags & (RVLDB_OPEN_RECOVER | RVLDB_OPEN_IGNORE);
	if (!cat->have_list && cat->saw_checked) {
		// Definitions written with the list exist, the list does not.
		if (!recovery)
			return rvldb_error_set(error, "column list lost", 0);
		note_damage(cat, "column list lost", 0);
	}
	try {
		for (const auto &l : cat->listed) {
			bool seen = std::find(cat->handled.begin(),
			                cat->handled.end(),
			                l.name) != cat->handled.end();
			if (!seen) {
				// Listed, no definition left: lost if it held pages.
				if (l.map.empty())
					continue;
				if (!recovery)
					return rvldb_error_set(
					    error, "column lost", 0);
				note_lost(cat, l, flags);
				continue;
			}
			rvldb_slab *slab = column_slab(find_column(db, l.name));
			// The listed map is handed over only if the open data file has the value width of the
			// listed type, since chunks of another width cover other rows.
			if (slab != nullptr &&
			    slab->value_bits == value_bits(l.type) &&
			    !rvldb_slab_expect(slab, l.map, error))
				return false;
		}
	} catch (...) {
		return rvldb_error_set(error, "memory allocation failure", 0);
	}
	cat->listed.clear();
	cat->handled.clear();
	// Done last, after the listed maps were compared. It reads the column table, which rvldb_load
	// keeps locked for writing around this call.
	if (cat->rewritten) {
		cat->rewritten = false;
		return write_locked(db, cat, error);
	}
	return true;
}

bool
rvldb_catalog_write(rvldb *db, rvldb_error *error)
{
	std::lock_guard<std::mutex> lock(db->catalog->mutex);
	return write_locked(db, db->catalog, error);
}

// The metadata must be the complete text of the definition file, because a load checksums the
// whole file. An entry of the same name is replaced. If the write fails the entry stays in known,
// and a later write includes it.
bool
rvldb_catalog_add(rvldb *db, const column_definition *def,
    const std::string &metadata, rvldb_error *error)
{
	rvldb_catalog *cat = db->catalog;
	std::lock_guard<std::mutex> lock(cat->mutex);
	try {
		listed_column c;
		c.name = def->name;
		c.type = def->type;
		c.crc = crc_of(metadata);
		cat->known[c.name] = std::move(c);
	} catch (...) {
		return rvldb_error_set(error, "memory allocation failure", 0);
	}
	return write_locked(db, cat, error);
}

bool
rvldb_catalog_remove(rvldb *db, const char *name, rvldb_error *error)
{
	rvldb_catalog *cat = db->catalog;
	std::lock_guard<std::mutex> lock(cat->mutex);
	// Removing a name that is not stored succeeds and leaves the file alone.
	if (cat->known.erase(name) == 0)
		return true;
	return write_locked(db, cat, error);
}

bool
rvldb_catalog_corrupted(rvldb *db, rvldb_error *error)
{
	rvldb_catalog *cat = db->catalog;
	std::lock_guard<std::mutex> lock(cat->mutex);
	if (cat->damage == nullptr)
		return false;
	// rvldb_error_set returns false, as the failure paths here rely on; negated, it reports that
	// there is damage.
	return !rvldb_error_set(error, cat->damage, cat->damage_code);
}

bool
rvldb_catalog_corrupted_rows(rvldb *db, rvldb_sb *sb, rvldb_error *error)
{
	rvldb_catalog *cat = db->catalog;
	std::lock_guard<std::mutex> lock(cat->mutex);
	for (const auto &[lo, hi] : cat->lost_rows)
		if (!rvldb_sb_set_range(sb, lo, hi, error))
			return false;
	return true;
}

// Forgets the damage in memory only. The file still names the lost columns until the next write,
// which rvldb_sync makes right after this call.
void
rvldb_catalog_repaired(rvldb *db)
{
	rvldb_catalog *cat = db->catalog;
	std::lock_guard<std::mutex> lock(cat->mutex);
	cat->lost.clear();
	cat->lost_rows.clear();
	cat->damage = nullptr;
	cat->damage_code = 0;
}
