// Drives a native-crash adapter the way the object store does: a published
// object of the adapter's format, its writer, the adapter found in the
// linker set, and the finalization that delivers missing symbols. The
// symbol store is a fake holding one project's symbol root and its white
// and black lists.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../callstack/callstack_fixture.h"
#include "../objstore/attribute_harness.h"
#include "../temp_dir.h"
#include "services/buffer.h"
#include "dumpkit/dumpkit.h"
#include "objstore/object.h"
#include "objstore/object_writer.h"

extern const rvl_object_adapter_t *const __start_rvl_object_adapters_section[];
extern const rvl_object_adapter_t *const __stop_rvl_object_adapters_section[];

namespace native_test {

using namespace rvl_test;

inline const rvl_object_adapter_t *
adapter_of(rvl_object_format_t format)
{
	for (auto *a = __start_rvl_object_adapters_section;
	     a < __stop_rvl_object_adapters_section; a++)
		if ((*a)->format == format)
			return *a;
	return nullptr;
}

// The symbol store of the one test project.
struct SymbolStore {
	std::string root;
	std::set<std::string> blacklist, whitelist;
	std::vector<std::pair<std::string, std::string>>
	    missing; // as added, in order
	int deliveries = 0;
	uint32_t delivered_whitelisted = 0;
	bool delivering = true; // a delivery mode is configured

	static SymbolStore &
	get()
	{
		static SymbolStore s;
		return s;
	}
	static const char **
	paths(void *, unsigned *count)
	{
		static const char *p[1];
		p[0] = get().root.c_str();
		*count = 1;
		return p;
	}
	static bool
	blacklisted(void *, const char *f)
	{
		return get().blacklist.count(f) != 0;
	}
	static bool
	whitelisted(void *, const char *f)
	{
		return get().whitelist.count(f) != 0;
	}
	static bool
	add(void *, uint64_t, const rvl_dumpkit_missing_symbol_t *list,
	    size_t n, rvl_error_t *)
	{
		for (size_t i = 0; i < n; i++)
			get().missing.emplace_back(
			    list[i].debug_file, list[i].debug_id);
		return true;
	}
	static bool
	deliver(bp_minidump_t *, uint32_t whitelisted, uint64_t, rvl_object_t *,
	    rvl_error_t *)
	{
		get().deliveries++;
		get().delivered_whitelisted = whitelisted;
		return true;
	}
	static bool
	delivers()
	{
		return get().delivering;
	}
	void
	install()
	{
		static const rvl_dumpkit_symbol_store_ops_t ops = {
		    paths, blacklisted, whitelisted, add, deliver, nullptr,
		    delivers};
		rvl_dumpkit_symbol_store_set(&ops);
		blacklist.clear();
		whitelist.clear();
		missing.clear();
		deliveries = 0;
		delivering = true;
	}
};

struct Indexed {
	bool aborted = false;
	std::string error;
	bool client = false; // the error refuses the upload as the client's
	std::map<std::string, std::string> values; // first value of each name
	std::string signature;
	uint64_t timestamp = 0;
	bool had_context = false;
};

struct Project {
	FakeProject fake;
	Rules rules;
	int ns_tag = 0;
	rvl_test::TempDir made;
	const std::string root = made.path();
	rvl_ns_t *
	ns()
	{
		return reinterpret_cast<rvl_ns_t *>(&ns_tag);
	}

	Project()
	{
		AttributeHarness::get().install();
		AttributeHarness::get().bind(ns(), &fake);
		rvl_callstack_project_rules_set(
		    [](void *p) -> rvl_callstack_rules_t * {
			    return reinterpret_cast<Project *>(p)->rules.list;
		    });
		SymbolStore::get().install();
		SymbolStore::get().root = root;
	}
	// A symbol file at its place under the project's root.
	void
	write_symbols(const std::string &relative, const std::string &bytes)
	{
		std::filesystem::path file(root + "/" + relative);
		std::filesystem::create_directories(file.parent_path());
		std::ofstream(file, std::ios::binary) << bytes;
	}
};

// Runs the handler, then the finalization the object store would run.
inline Indexed
index_object(rvl_object_format_t format, rvl_ns_t *ns, const std::string &body,
    const std::vector<std::pair<std::string, std::string>> &queued = {},
    bool retain = true)
{
	const rvl_object_adapter_t *adapter = adapter_of(format);
	rvl_object_t obj = {};
	obj.loc.ns = ns;
	obj.loc.format = format;
	std::string bytes = body;
	rvl_buffer_ephemeral_t eb = {};
	rvl_buffer_init(&eb.buf, &obj, nullptr, &rvl_buffer_ephemeral_ops);
	eb.buf.refs = 100; // never released through the runtime here
	eb.buf.size = (int64_t)bytes.size();
	eb.backing = bytes.data();
	obj.buf = &eb.buf;

	rvl_object_writer_t *w = rvl_object_writer_create(&obj, nullptr);
	for (const auto &q : queued)
		rvl_object_writer_store_str(w, q.first.c_str(), q.second.data(),
		    q.second.size(), nullptr);
	rvl_error_t e = {};
	adapter->handler(&obj, w, &e);

	Indexed out;
	out.aborted = rvl_object_writer_has(w, RVL_OBJECT_WRITER_F_ABORT);
	if (out.aborted) {
		out.error = rvl_error_message(&e) != nullptr
		    ? rvl_error_message(&e)
		    : "";
		out.client = rvl_error_is_client(&e);
	}
	rvl_object_writer_kv_t *kv;
	STAILQ_FOREACH(kv, &w->values, linkage)
	{
		std::string v = kv->type == RVL_OBJECT_WRITER_T_STR
		    ? std::string(kv->data.s, kv->val_len)
		    : kv->type == RVL_OBJECT_WRITER_T_BOOL
		    ? (kv->data.b ? "bool:1" : "bool:0")
		    : "int:" + std::to_string(kv->data.u);
		out.values.emplace(kv->key, v);
	}
	out.signature = w->signature;
	out.timestamp = w->timestamp;
	auto *ctx = reinterpret_cast<rvl_dumpkit_finalize_context_t *>(
	    rvl_object_writer_finalize_context(w));
	out.had_context = ctx->bpdump != nullptr;
	if (!retain)
		rvl_object_writer_clear(w, RVL_OBJECT_WRITER_F_RETAIN);
	adapter->finalize(w);
	EXPECT_EQ(ctx->bpdump, nullptr);
	w->obj->loc.format =
	    RVL_OBJECT_FORMAT_BLOB; // nothing more of ours to run
	rvl_object_writer_destroy(w);
	return out;
}

} // namespace native_test
