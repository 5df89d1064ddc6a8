// The fixture of object tests: an object subsystem started once with two
// index units, a fresh namespace per test bound to a stand-in project, and
// a listener counting publications and removals.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <json-c/json.h>

#include <functional>
#include <string>
#include <vector>

#include "../pu_env.h"
#include "../services/services_env.h"
#include "attribute_harness.h"
#include "services/buffer.h"
#include "objstore/disk_object.h"
#include "objstore/object.h"
#include "objstore/object_writer.h"
#include "objstore_env.h"

namespace rvl_test {

inline bool objects_started;
// The configuration the object subsystem starts with, once per program.
inline const char *objects_config = "{\"indexing\": {\"cores\": 2}}";

inline std::string
msg(const rvl_error_t *e)
{
	const char *m = rvl_error_message(e);
	return m != nullptr ? m : "";
}

struct Events {
	int created = 0;
	int deleted = 0;
};

inline void
on_create(rvl_object_t *, void *cl)
{
	static_cast<Events *>(cl)->created++;
}
inline void
on_delete(rvl_object_t *, void *cl)
{
	static_cast<Events *>(cl)->deleted++;
}

struct Published {
	bool called = false;
	bool ok = false;
	std::string error;
	uint64_t id = 0;
};

inline void
published(void *cl, rvl_object_writer_t *w, rvl_error_t *error)
{
	auto *p = static_cast<Published *>(cl);
	p->called = true;
	p->ok = rvl_object_writer_successful(w);
	p->error = msg(error);
	p->id = rvl_object_writer_object(w)->loc.id.value;
}

class Objects : public ::testing::Test {
protected:
	static void
	SetUpTestSuite()
	{
		if (!objects_started) {
			json_object *conf = json_tokener_parse(objects_config);
			rvl_object_subsystem_init(conf);
			json_object_put(conf);
			AttributeHarness::get().install();
			objects_started = true;
		}
	}
	void
	SetUp() override
	{
		static int n;
		rvl_error_t e = {};
		std::string name = "project" + std::to_string(n++);
		ns = rvl_ns_open(nullptr, rvl_disk_storage_find(0),
		    name.c_str(), 0, O_RDWR | O_CREAT, &e);
		ASSERT_NE(ns, nullptr) << rvl_error_message(&e);
		project.columns = {"_tx", "_rxid", "timestamp",
		    "timestamp.received", "object.size", "fingerprint",
		    "_deleted", "app", "version", "count", "neg"};
		AttributeHarness::get().bind(ns, &project);
		// Removal frees the listener after a grace period.
		listener = static_cast<rvl_ns_event_listener_t *>(
		    calloc(1, sizeof *listener));
		listener->cl = &events;
		listener->object_create = on_create;
		listener->object_delete = on_delete;
		rvl_ns_event_add(ns, listener);
	}
	void
	TearDown() override
	{
		for (rvl_object_t *obj : held_)
			rvl_object_close(obj, this);
		held_.clear();
		rvl_ns_event_del(ns, listener);
		// A buffer's release, then the record it held, are reclaimed
		// after grace periods: failed objects are freed by then.
		EXPECT_TRUE(rvl_test::GracePeriod());
		EXPECT_TRUE(rvl_test::GracePeriod());
	}

	// The record of a stored object as its namespace's table gives it,
	// held by the test until it ends (null when the table has none).
	rvl_object_t *
	held(uint64_t id)
	{
		rvl_object_t *obj = rvl_ns_object_get(ns, id, this);
		if (obj != nullptr)
			held_.push_back(obj);
		return obj;
	}
	std::vector<rvl_object_t *> held_;

	// Opens a new object, writes content and publishes it; waits for the
	// callback unless it finalized at once. fill, when given, adds to the
	// object's writer.
	Published
	submit(rvl_object_format_t fmt, const std::string &content,
	    bool *publish_ok = nullptr,
	    const std::function<void(rvl_object_writer_t *)> &fill = nullptr)
	{
		Published p;
		rvl_error_t e = {};
		rvl_object_t *obj = rvl_object_open(
		    ns, 0, fmt, O_RDWR | O_CREAT | O_EXCL, 0, this, &e);
		EXPECT_NE(obj, nullptr) << rvl_error_message(&e);
		if (obj == nullptr)
			return p;
		EXPECT_TRUE(rvl_object_id_is_rxid(obj->loc.id.value));
		rxid = obj->loc.id.value;
		rvl_buffer_t *b =
		    rvl_object_buffer_open(obj, O_RDWR | O_CREAT, &e);
		EXPECT_NE(b, nullptr) << rvl_error_message(&e);
		EXPECT_EQ(rvl_buffer_write(b, content.data(), content.size(),
		              RVL_BUFFER_CURSOR),
		    (ssize_t)content.size());
		rvl_object_writer_t *w = rvl_object_writer_create(obj, &e);
		EXPECT_TRUE(
		    rvl_object_writer_store_str(w, "version", "1.0", 3, &e));
		if (fill)
			fill(w);
		bool finalized = false;
		bool ok = rvl_object_publish(
		    &b, &w, published, &p, this, &finalized, &e);
		if (publish_ok != nullptr)
			*publish_ok = ok;
		EXPECT_EQ(w, nullptr);
		if (ok && !finalized)
			EXPECT_TRUE(run_until([&] { return p.called; }));
		else
			p.error = msg(&e);
		return p;
	}

	std::string
	ns_dir()
	{
		char path[512];
		rvl_ns_path(path, sizeof path, ns, rvl_disk_storage_find(0));
		return path;
	}

	// Path of the file an object with this id, state and format would have.
	std::string
	file_of(uint64_t id, uint32_t flags, rvl_object_format_t fmt)
	{
		rvl_object_t o = {};
		o.loc.ns = ns;
		o.loc.id.value = id;
		o.loc.flags = flags;
		o.loc.format = fmt;
		char rel[512];
		EXPECT_TRUE(rvl_disk_object_path(rel, sizeof rel, &o));
		return ns_dir() + rel;
	}

	rvl_ns_t *ns = nullptr;
	FakeProject project;
	Events events;
	rvl_ns_event_listener_t *listener = nullptr;
	uint64_t rxid = 0;
};

} // namespace rvl_test
