// Tests of the symbol store run on the tenancy tests' runtime: two disks,
// the "rvldb" units and projects of stand-in universes, with metrics so
// that the deobfuscation caches can count.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "../tenancy/tenancy_env.h"
#include "services/cache.h"
#include "base/log.h"
#include "core/metrics.h"
#include "symstore/symdb.h"

namespace rvl_test {

class SymstoreEnv : public TenancyEnv {
public:
	void
	SetUp() override
	{
		TenancyEnv::SetUp();
		if (rvl_metric_root == nullptr)
			rvl_metric_setup(nullptr);
		rvl_cache_subsystem_init(nullptr);
		rvl_symdb_configure(nullptr);
	}
};

// Every log record written while it lives, from any thread.
class LogCapture {
public:
	LogCapture()
	{
		std::lock_guard<std::mutex> g(mutex());
		saved_ = rvl_log_options_inst.stderr_mask;
		rvl_log_options_inst.stderr_mask = 0xff;
		records().clear();
		rvl_log_sinks_set([](int, const char *) {},
		    [](const char *record) {
			    std::lock_guard<std::mutex> g(mutex());
			    records().push_back(record);
		    });
	}
	~LogCapture()
	{
		rvl_log_sinks_set(nullptr, nullptr);
		rvl_log_options_inst.stderr_mask = saved_;
	}
	bool
	has(const std::string &text) const
	{
		std::lock_guard<std::mutex> g(mutex());
		for (const std::string &r : records())
			if (r.find(text) != std::string::npos)
				return true;
		return false;
	}
	size_t
	count(const std::string &text) const
	{
		std::lock_guard<std::mutex> g(mutex());
		size_t n = 0;
		for (const std::string &r : records())
			n += r.find(text) != std::string::npos;
		return n;
	}

private:
	static std::mutex &
	mutex()
	{
		static std::mutex m;
		return m;
	}
	static std::vector<std::string> &
	records()
	{
		static std::vector<std::string> r;
		return r;
	}
	uint32_t saved_;
};

inline bool
exists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

inline mode_t
mode_of(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

inline std::vector<std::string>
entries(const std::string &dir)
{
	std::vector<std::string> out;
	DIR *d = opendir(dir.c_str());
	if (d == nullptr)
		return out;
	while (struct dirent *de = readdir(d))
		if (strcmp(de->d_name, ".") != 0 &&
		    strcmp(de->d_name, "..") != 0)
			out.push_back(de->d_name);
	closedir(d);
	std::sort(out.begin(), out.end());
	return out;
}

// The project's directory on a disk ("first" or "second").
inline std::string
project_dir(const char *disk, const char *universe, const char *project)
{
	return disk_path(disk) + "/" + universe + "/" + project;
}

inline void
write_file(const std::string &path, const std::string &text)
{
	std::filesystem::create_directories(
	    std::filesystem::path(path).parent_path());
	FILE *f = fopen(path.c_str(), "w");
	ASSERT_NE(f, nullptr) << path;
	fwrite(text.data(), 1, text.size(), f);
	fclose(f);
}

} // namespace rvl_test

#include <sqlite3.h>

namespace rvl_test {

// Rows of a query on an SQLite file, columns joined by '|' (NULL as "").
inline std::vector<std::string>
sql_rows(const std::string &db, const std::string &sql)
{
	std::vector<std::string> out;
	sqlite3 *h = nullptr;
	if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) !=
	    SQLITE_OK) {
		sqlite3_close(h);
		return out;
	}
	sqlite3_stmt *st = nullptr;
	if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
		while (sqlite3_step(st) == SQLITE_ROW) {
			std::string row;
			for (int i = 0; i < sqlite3_column_count(st); i++) {
				if (i > 0)
					row += "|";
				const unsigned char *t =
				    sqlite3_column_text(st, i);
				row += t != nullptr
				    ? reinterpret_cast<const char *>(t)
				    : "";
			}
			out.push_back(row);
		}
	}
	sqlite3_finalize(st);
	sqlite3_close(h);
	return out;
}

// Closes a project's symbol database, keeping its files, and opens it
// again, as a restart would.
inline rvl_symdb_t *
reopen_symdb(rvl_project_t *p)
{
	rvl_symdb_deinit(p->symdb);
	p->symdb = nullptr;
	EXPECT_TRUE(GracePeriod());
	rvl_error_t e;
	p->symdb = rvl_symdb_init(p->ns, &e);
	EXPECT_NE(p->symdb, nullptr) << rvl_error_message(&e);
	return p->symdb;
}

inline std::string
db_path_of(rvl_project_t *p)
{
	return p->symdb != nullptr && p->symdb->db_path != nullptr
	    ? p->symdb->db_path
	    : "";
}

} // namespace rvl_test
