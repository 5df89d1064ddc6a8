// The dictionary's on-disk string table: records of {u32 identifier, u32
// group, u64 first seen, u64 length, text and its zero byte}, appended in
// identifier order, with a check value per identifier in "string.check".
// Loading reads every record through the bounded reader.
#include "dictionary.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../byte_reader.h"
#include "rvldb/support.h"

namespace {

// A string-table record as read from the file.
struct table_record {
	uint32_t index;
	uint32_t group_id;
	uint64_t first_seen;
	uint64_t len; // with the terminating zero byte
	const char *text;
};

// Reads the record at the reader's place and steps past it; false when the
// bytes there cannot be a whole record.
bool
read_record(rvldb_byte_reader *in, table_record *r)
{
	const uint8_t *text;
	if (!in->read_u32(&r->index) || !in->read_u32(&r->group_id) ||
	    !in->read_u64(&r->first_seen) || !in->read_u64(&r->len) ||
	    r->index == 0 || r->index == kNoString || r->len == 0 ||
	    !in->read_span(r->len, &text))
		return false;
	// Identifiers are handed out one by one, a record each; one far beyond
	// what the file could hold is damage, and would size the lookup table
	// from garbage.
	if (r->index > in->size / kRecordHeader + kIdentifierSlack)
		return false;
	r->text = reinterpret_cast<const char *>(text);
	return r->text[r->len - 1] == 0 &&
	    memchr(r->text, 0, r->len - 1) == nullptr;
}

// The offset of the next place from `from` on where two records in a row
// (or one ending the table) read whole, or the table's size when there is
// none.
uint64_t
resynchronise(rvldb_byte_reader in, uint64_t from)
{
	for (uint64_t at = from; in.seek(at) && in.remaining() >= kRecordHeader;
	     at++) {
		table_record r, next;
		if (!read_record(&in, &r))
			continue;
		if (in.remaining() == 0 || read_record(&in, &next))
			return at;
	}
	return in.size;
}

// Reads the check values of the records ("string.check"; shorter or absent
// for tables written before check values existed).
bool
read_checks(
    string_column *sc, std::vector<uint32_t> *checks, rvldb_error *error)
{
	rvldb_file_use file(sc->file.check);
	if (file.fd() < 0)
		return rvldb_error_set(
		    error, "failed to open string map", errno);
	struct stat st;
	if (fstat(file.fd(), &st) != 0)
		return rvldb_error_set(
		    error, "failed to fstat string map", errno);
	try {
		checks->assign(
		    static_cast<size_t>(st.st_size) / sizeof(uint32_t), 0);
	} catch (...) {
		return rvldb_error_set(
		    error, "memory allocation failure", ENOMEM);
	}
	size_t bytes = checks->size() * sizeof(uint32_t);
	if (bytes != 0 &&
	    rvldb_io_pread(file.fd(), checks->data(), bytes, 0) !=
	        static_cast<ssize_t>(bytes))
		return rvldb_error_set(
		    error, "failed to read string map", errno);
	return true;
}

} // namespace

// The check value of a record: CRC-32C of its header and text, never 0 (0
// marks an identifier without one: tables written before check values
// existed, or a put torn before its check value was written).
uint32_t
dict_record_check(uint32_t index, uint32_t group_id, uint64_t first_seen,
    uint64_t len, const char *text)
{
	uint8_t header[kRecordHeader];
	memcpy(header, &index, 4);
	memcpy(header + 4, &group_id, 4);
	memcpy(header + 8, &first_seen, 8);
	memcpy(header + 16, &len, 8);
	uint32_t crc = rvldb_crc32c(~0u, header, sizeof(header));
	crc = rvldb_crc32c(crc, text, len);
	return crc != 0 ? crc : 1;
}

// Converts a version-0 string table ({u32 id, text\0} records) in place.
bool
dict_table_convert_v0(const char *dir, const char *table, rvldb_error *error)
{
	int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dfd < 0)
		return rvldb_error_set(error,
		    "migration failed: could not open migrate directory",
		    errno);
	int fd = open(table, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		dict_close(dfd);
		if (errno == ENOENT)
			return true;
		return rvldb_error_set(error,
		    "migration failed: could not open string table", errno);
	}
	struct stat st;
	if (fstat(fd, &st) != 0) {
		dict_close(fd);
		dict_close(dfd);
		return rvldb_error_set(error,
		    "migration failed: could not fstat string table", errno);
	}
	size_t size = static_cast<size_t>(st.st_size);
	if (size == 0) {
		dict_close(fd);
		dict_close(dfd);
		return true;
	}
	void *map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
	dict_close(fd);
	if (map == MAP_FAILED) {
		dict_close(dfd);
		return rvldb_error_set(error,
		    "migration failed: could not map string table", errno);
	}
	char tmp[4200];
	snprintf(tmp, sizeof(tmp), "%s/string.dictv2_migration", dir);
	bool ok = true;
	int out = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
	FILE *f = nullptr;
	if (out < 0) {
		ok = rvldb_error_set(error,
		    "migration failed: could not open new string table", errno);
	} else if ((f = fdopen(out, "w")) == nullptr) {
		dict_close(out);
		unlink(tmp);
		ok = rvldb_error_set(error,
		    "migration failed: could not open file stream", errno);
	}
	rvldb_byte_reader in = rvldb_byte_reader_over(map, size);
	while (ok && in.remaining() > 0) {
		uint32_t id;
		const char *text;
		uint64_t len; // with the terminating zero byte
		if (!in.read_u32(&id) || !in.read_text(&text, &len)) {
			ok = rvldb_error_set(
			    error, "migration failed: file inconsistent", 0);
			break;
		}
		uint32_t group = 0;
		uint64_t first_seen = 0;
		if (fwrite(&id, 4, 1, f) != 1 || fwrite(&group, 4, 1, f) != 1 ||
		    fwrite(&first_seen, 8, 1, f) != 1 ||
		    fwrite(&len, 8, 1, f) != 1 ||
		    fwrite(text, len, 1, f) != 1) {
			ok = rvldb_error_set(error,
			    "migration failed: could not write new dictionary",
			    errno);
			break;
		}
	}
	munmap(map, size);
	if (f != nullptr) {
		if (ok && (fflush(f) != 0 || fsync(fileno(f)) != 0))
			ok = rvldb_error_set(error,
			    "migration failed: could not write new dictionary",
			    errno);
		fclose(f);
		if (ok && rename(tmp, table) != 0)
			ok = rvldb_error_set(error,
			    "migration failed: rename failed to bring new dict "
			    "in place",
			    errno);
		if (!ok)
			unlink(tmp);
	}
	// The rename is the migration: it stands only once the directory
	// holding it is on the disk.
	if (ok && fsync(dfd) != 0)
		ok = rvldb_error_set(error,
		    "migration failed: could not flush the directory of the new "
		    "dictionary",
		    errno);
	dict_close(dfd);
	return ok;
}

// Reads the string table. Every record is bounds-checked. A damaged record
// is skipped and reading resumes at the next whole record, so one bad record
// loses only its own text; a torn tail (a crash mid-append) with nothing
// whole after it is cut off so new records follow the last whole one. Two
// records claiming one identifier or one text cannot both be right: both
// are dropped. Rows holding an identifier whose text is lost are found by
// the cell scan after loading.
bool
dict_table_load(string_column *sc, rvldb_error *error)
{
	rvldb_file_use file(sc->file.table);
	if (file.fd() < 0)
		return rvldb_error_set(
		    error, "failed to open string map", errno);
	struct stat st;
	if (fstat(file.fd(), &st) != 0)
		return rvldb_error_set(
		    error, "failed to fstat string map", errno);
	uint64_t size = static_cast<uint64_t>(st.st_size);
	sc->file.offset = 0;
	if (size == 0)
		return true;
	// A small table is read into memory: mapping it and unmapping it after
	// costs more (every processor the process ran on flushes its address
	// translations at the unmapping) than reading it.
	constexpr uint64_t kReadAtMost = uint64_t{1} << 20;
	std::vector<uint8_t> copy;
	void *map;
	if (size <= kReadAtMost) {
		try {
			copy.resize(size);
		} catch (...) {
			return rvldb_error_set(
			    error, "memory allocation failure", ENOMEM);
		}
		ssize_t got = rvldb_io_pread(file.fd(), copy.data(), size, 0);
		if (got < 0)
			return rvldb_error_set(
			    error, "failed to read string map", errno);
		size = static_cast<uint64_t>(got); // shorter: cut since fstat
		map = copy.data();
	} else {
		map = mmap(nullptr, size, PROT_READ, MAP_SHARED, file.fd(), 0);
		if (map == MAP_FAILED)
			return rvldb_error_set(
			    error, "failed to map string map", errno);
	}
	auto unmap = [&] {
		if (copy.empty())
			munmap(map, size);
	};
	std::vector<uint32_t> checks;
	if (!read_checks(sc, &checks, error)) {
		unmap();
		return false;
	}
	rvldb_byte_reader in = rvldb_byte_reader_over(map, size);
	uint64_t end = 0; // just after the last whole record
	bool ok = true;
	std::vector<uint32_t> conflicts;
	while (ok && in.remaining() > 0) {
		uint64_t at = in.at;
		table_record r;
		if (!read_record(&in, &r)) {
			in.seek(resynchronise(in, at + 1));
			continue;
		}
		uint64_t next = in.at;
		if (r.index < checks.size() && checks[r.index] != 0 &&
		    checks[r.index] !=
		        dict_record_check(
		            r.index, r.group_id, r.first_seen, r.len, r.text)) {
			// A damaged record: its text is lost, the rest stays.
			end = next;
			continue;
		}
		string_value *same_id = dict_by_id(sc, r.index);
		string_value *same_text = dict_find(sc, r.text);
		if (same_id != nullptr || same_text != nullptr) {
			try {
				conflicts.push_back(r.index);
				if (same_id != nullptr)
					conflicts.push_back(same_id->index);
				if (same_text != nullptr)
					conflicts.push_back(same_text->index);
			} catch (...) {
				ok = rvldb_error_set(
				    error, "memory allocation failure", ENOMEM);
			}
			if (r.index > sc->lut.index.load())
				sc->lut.index.store(r.index);
			end = next;
			continue;
		}
		string_value *v =
		    dict_value_new(r.text, r.len - 1, r.index, r.first_seen);
		if (v == nullptr ||
		    !rvldb_lut_grow_append(&sc->lut.map, r.index)) {
			free(v);
			ok = rvldb_error_set(
			    error, "memory allocation failure", ENOMEM);
			break;
		}
		v->offset = at;
		v->group.store(r.group_id);
		rvldb_lut_set(&sc->lut.map, r.index, v);
		if (!dict_value_insert(sc, v)) {
			rvldb_lut_set(&sc->lut.map, r.index, nullptr);
			free(v);
			ok = rvldb_error_set(
			    error, "memory allocation failure", ENOMEM);
			break;
		}
		if (r.index > sc->lut.index.load())
			sc->lut.index.store(r.index);
		end = next;
	}
	for (uint32_t id : conflicts)
		if (string_value *v = dict_by_id(sc, id))
			dict_value_drop(sc, v);
	// Groups are added once the surviving texts are known.
	uint32_t n = dict_last_id(sc);
	for (uint32_t id = 1; ok && id <= n; id++) {
		string_value *v = dict_by_id(sc, id);
		uint32_t group_id = v != nullptr ? v->group.load() : 0;
		if (group_id == 0)
			continue;
		if (!sc->sha256) {
			ok = rvldb_error_set(error,
			    "we don't allow groups on non-sha256 tagged "
			    "columns",
			    0);
			break;
		}
		if (!dict_group_add(sc, group_id, &id, 1)) {
			ok = rvldb_error_set(
			    error, "failed to add group to group_index", 0);
			break;
		}
		if (group_id > sc->max_group.load())
			sc->max_group.store(group_id);
	}
	unmap();
	if (ok && end < size) {
		// Drop the torn tail so that new records follow the last whole one.
		if (ftruncate(file.fd(), static_cast<off_t>(end)) != 0)
			ok = rvldb_error_set(
			    error, "failed to truncate string map", errno);
	}
	sc->file.offset = end;
	return ok;
}

bool
dict_seal(string_column *sc, const string_value *v, uint32_t group_id,
    uint64_t first_seen)
{
	if (sc->file.check == nullptr)
		return true;
	uint32_t check =
	    dict_record_check(v->index, group_id, first_seen, v->len, v->value);
	rvldb_file_use file(sc->file.check);
	return file.fd() >= 0 &&
	    rvldb_io_pwrite(file.fd(), &check, sizeof(check),
	        static_cast<off_t>(uint64_t{v->index} * sizeof(check))) ==
	    static_cast<ssize_t>(sizeof(check));
}
