#pragma once
// The object graph under test: the test thread is the maintenance unit (with
// reclamation), the "configuration" model is registered once, and every type
// has a recording route whose answers a test can script. Each test gets a
// fresh database and an empty object table.

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../core/runtime_env.h"
#include "../temp_dir.h"
#include "base/cbuf.h"
#include "mox/configuration/model.h"
#include "mox/engine.h"

namespace mox_test {

struct event {
	mox_op_t op;
	std::string path;
	mox_object_header_t *object;
};

// What the recording routes saw, and how they answer.
struct routes {
	std::vector<event> events;
	// Answers false (with the message) to this operation on this path.
	mox_op_t refuse_op = MOX_OP_COUNT;
	std::string refuse_path;
	const char *refuse_message = nullptr;
	// How the refusal is made: its message alone (no mark), or through
	// mox_refuse_object or mox_refuse.
	enum { MESSAGE, OBJECT, HOST } refuse_as = MESSAGE;
	// Runs inside the route, after recording (for checks at event time).
	std::function<void(const event &)> on_event;
};
inline routes recorded;

inline bool
record_route(mox_model_t *, mox_op_t op, mox_object_header_t *object,
    void *closure, mox_error_t *error)
{
	if (op == MOX_OP_STATE) {
		rvl_cbuf_printf(static_cast<rvl_cbuf_t **>(closure),
		    "        \"seen\" : true\n");
		return true;
	}
	event e{op, object->path, object};
	recorded.events.push_back(e);
	if (recorded.on_event)
		recorded.on_event(e);
	if (op == recorded.refuse_op && recorded.refuse_path == object->path) {
		if (recorded.refuse_as == routes::OBJECT)
			return mox_refuse_object(
			    error, recorded.refuse_message);
		if (recorded.refuse_as == routes::HOST)
			return mox_refuse(error, recorded.refuse_message);
		error->message = recorded.refuse_message;
		return false;
	}
	return true;
}

inline mox_model_t *
model()
{
	return mox_model_get("configuration");
}

// Registered beside the runtime's environment (core/runtime_main.cc).
class Env : public ::testing::Environment {
public:
	void
	SetUp() override
	{
		mox_engine_init();
		mox_model_configuration_register();
		for (int i = 0; i < MOX_CONFIGURATION_TYPE_COUNT; i++) {
			std::string path = std::string("configuration/") +
			    mox_configuration_types()[i].name;
			mox_route(path.c_str(), record_route, 0);
			mox_route_withdraws(path.c_str());
		}
	}
};

// Frees every live object without telling anyone: a clean table per test.
inline void
clear_table()
{
	while (mox_otable_length() > 0) {
		mox_object_header_t *h = mox_otable_at(0);
		mox_object_handler_t *handler = mox_object_find(h->path, NULL);
		handler->object.deinit(h);
		mox_free(h);
	}
}

// A fresh database file, applied as the model's source.
class Graph : public ::testing::Test {
protected:
	std::unique_ptr<rvl_test::TempDir> scratch;
	std::string dir, db;
	mox_source_t *source = nullptr;
	mox_error_t error = {};

	void
	SetUp() override
	{
		scratch = std::make_unique<rvl_test::TempDir>();
		dir = scratch->path();
		db = dir + "/configuration.db";
		clear_table();
		recorded = routes();
		source = mox_source_sqlite_open(db.c_str(), &error);
		ASSERT_NE(source, nullptr);
		ASSERT_TRUE(mox_model_apply("configuration", source, &error))
		    << error.message;
		recorded.events.clear();
	}

	void
	TearDown() override
	{
		clear_table();
		recorded = routes();
		model()->source.store = nullptr;
		mox_source_close(source, &error);
		scratch.reset();
		if (access(dir.c_str(), F_OK) == 0)
			ADD_FAILURE() << "cannot remove " << dir;
	}

	// Runs SQL on the source's own connection.
	void
	sql(const std::string &text)
	{
		char *msg = nullptr;
		ASSERT_EQ(
		    sqlite3_exec(source->md, text.c_str(), NULL, NULL, &msg),
		    SQLITE_OK)
		    << text << ": " << (msg ? msg : "");
	}

	// The rows of a table, each as its columns joined by "|" (blobs in
	// hex), in row-id order when the table has one.
	std::vector<std::string>
	rows(const std::string &table)
	{
		std::vector<std::string> out;
		sqlite3_stmt *st;
		std::string q = "SELECT * FROM " + table;
		if (sqlite3_prepare_v2(source->md, q.c_str(), -1, &st, NULL) !=
		    SQLITE_OK)
			return {"prepare failed"};
		while (sqlite3_step(st) == SQLITE_ROW) {
			std::string row;
			for (int i = 0; i < sqlite3_column_count(st); i++) {
				if (i > 0)
					row += "|";
				int type = sqlite3_column_type(st, i);
				if (type == SQLITE_NULL) {
					row += "NULL";
				} else if (type == SQLITE_BLOB) {
					auto *b =
					    static_cast<const unsigned char *>(
					        sqlite3_column_blob(st, i));
					char hex[3];
					for (int k = 0;
					     k < sqlite3_column_bytes(st, i);
					     k++) {
						snprintf(hex, sizeof hex,
						    "%02x", b[k]);
						row += hex;
					}
					row = "x'" + row + "'";
				} else {
					row += reinterpret_cast<const char *>(
					    sqlite3_column_text(st, i));
				}
			}
			out.push_back(row);
		}
		sqlite3_finalize(st);
		return out;
	}

	// Every table's rows, for "nothing changed" checks.
	std::vector<std::vector<std::string>>
	all_rows()
	{
		std::vector<std::vector<std::string>> out;
		for (int i = 0; i < MOX_CONFIGURATION_TYPE_COUNT; i++)
			out.push_back(rows(mox_configuration_types()[i].name));
		return out;
	}

	// Builds an object from JSON text in the given decoder mode.
	mox_object_header_t *
	from_json(const std::string &path, const std::string &text,
	    unsigned int flags = MOX_JSON_FULL)
	{
		json_object *j = json_tokener_parse(text.c_str());
		EXPECT_NE(j, nullptr) << text;
		mox_object_header_t *o =
		    mox_object_from_json(path.c_str(), j, flags, &error);
		json_object_put(j);
		return o;
	}

	// Creates a live object from JSON; null (with the error) on failure.
	mox_object_header_t *
	create(const std::string &path, const std::string &text)
	{
		mox_object_header_t *buffer = from_json(path, text);
		if (buffer == nullptr)
			return nullptr;
		mox_reference_t ref = {};
		if (_mox_object_create(buffer, &ref, &error)) {
			free(buffer); // the fields belong to the live object
			return ref.header;
		}
		std::string why = error.message;
		if (why == "duplicate object creation attempt" ||
		    why == "object dependencies are not met")
			mox_object_destroy(buffer); // nothing was taken over
		else
			free(buffer); // released through the new object
		return nullptr;
	}

	std::string
	json_of(const mox_object_header_t *h)
	{
		rvl_cbuf_t *b = rvl_cbuf_create(0);
		mox_reference_t r = {const_cast<mox_object_header_t *>(h)};
		EXPECT_TRUE(mox_object_to_json(&b, &r));
		std::string s(rvl_cbuf_memory(b, nullptr));
		rvl_cbuf_destroy(b);
		return s;
	}
};

} // namespace mox_test
