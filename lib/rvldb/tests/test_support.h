// Test stand-ins: the allocator record's deferred free, temporary database
// directories and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "../src/internal.h"
#include "rvldb/rvldb.h"

namespace rvldb_test {

// Initialises the library once with an allocator whose deferred frees wait
// in a queue until drain_deferred() (the grace period of these tests).
void init();
void drain_deferred();
size_t deferred_count();

class TempDir {
public:
	TempDir();
	~TempDir();
	const std::string &
	path() const
	{
		return path_;
	}
	std::string
	sub(const std::string &name) const
	{
		return path_ + "/" + name;
	}

private:
	std::string path_;
};

// The descriptors of the process open on files under `under` (every one
// when empty): a test counts its own files' descriptors only, whatever
// else the process has open meanwhile (a sanitizer's log, a neighbour's).
size_t descriptors_open(const std::string &under = "");

std::vector<uint8_t> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);
void write_text(const std::string &path, const std::string &text);
std::string read_text(const std::string &path);

// Databases opened by a test, released (with the grace period drained) at
// its end.
class Dbs {
public:
	~Dbs()
	{
		for (rvldb *db : dbs_)
			_rvldb_free(db);
		drain_deferred();
	}
	rvldb *
	open(const std::string &path, uint64_t flags, rvldb_error *e)
	{
		rvldb *db = rvldb_open(path.c_str(), flags, e);
		if (db != nullptr)
			dbs_.push_back(db);
		return db;
	}

private:
	std::vector<rvldb *> dbs_;
};

// Rows of a row set, in iteration order.
std::vector<uint64_t> rows_of(rvldb_sb *sb);

struct SbDeleter {
	void
	operator()(rvldb_sb *sb) const
	{
		rvldb_sb_destroy(sb);
	}
};
using Sb = std::unique_ptr<rvldb_sb, SbDeleter>;
inline Sb
make_sb()
{
	return Sb(rvldb_sb_create());
}

} // namespace rvldb_test
