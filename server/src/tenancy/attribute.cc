/*
 * Keeps a project's attributes, built-in and custom, and writes the values of reports into the
 * matching columns of its column database. The attributes form a linked list that readers walk
 * without a lock while inserts and removals publish through atomic stores, so changes must come
 * one at a time. A store looks its column up by name; a name without one may be noted in a bounded
 * list of disabled attributes, which the JSON listing can show. Query templates are built from the
 * custom attributes on first use and cached until another is added. The object layer reaches the
 * storing functions through a table of function pointers.
 */
#include "tenancy/attribute.h"

#include <ctype.h>
#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "base/alloc.h"
#include "base/cbuf.h"
#include "base/config.h"
#include "tenancy/issue.h"
#include "tenancy/project.h"
#include "core/smr.h"
#include "base/escape.h"
#include "base/log.h"
#include "mox/mox.h"
#include "objstore/ns.h"
#include "objstore/object.h"
#include "objstore/object_writer.h"
#include "tenancy/query_json.h"
#include "objstore/sampling.h"

// A node of the set's list. Apart from next, its fields are filled before link publishes it and
// are not changed afterwards, which is what lets readers use them without a lock.
typedef struct rvl_attribute {
	char *label;
	char *description; // plain text; escaped when written
	char *format;
	rvldb_column_type type;
	bool custom;
	bool has_column;
	std::atomic<struct rvl_attribute *> next;
} rvl_attribute_t;

namespace {

// What is remembered of a name that had no column: the latest sighting in Unix seconds and the
// value offered at the first sighting. Later sightings move the time but leave the value alone.
struct disabled {
	uint64_t seen;
	std::string value; // JSON-escaped, empty when none was offered
};

// Template texts, published by compare-and-swap and dropped when a custom
// attribute is added.
enum { TEMPLATE_SELECT, TEMPLATE_UNIQUE, TEMPLATE_WATCHER, TEMPLATE_COUNT };
// Indexed by the TEMPLATE_ constants, so both lists must keep the same order.
const char *const template_names[TEMPLATE_COUNT] = {
    "select", "unique", "watcher"};

// Memory of this thread kept from one stored text to the next: a few KiB
// serve every attribute of a report without an allocation; what a long
// text needed beyond that is given back after it.
struct scratch {
	char *memory = nullptr;
	size_t size = 0;

	// 64 KiB, that is 65536 bytes. A text of 65535 characters plus its terminator just fits and
	// stays; one character more makes trim give the memory back.
	static constexpr size_t kept = 64 << 10;

	~scratch() { free(memory); }

	// At least n bytes, valid until the next take on this thread; null
	// when memory runs out.
	char *take(size_t n)
	{
		// Callers ask for one byte or more (len + 1 for a text). A request for 0 on an empty
		// scratch would return null and look like exhausted memory.
		if (n <= size)
			return memory;
		// The old block goes before the new one is allocated, so its content is lost and pointers
		// from an earlier take dangle. The 4096 floor spares small texts repeated reallocation.
		free(memory);
		size = n > 4096 ? n : 4096;
		memory = static_cast<char *>(malloc(size));
		if (memory == NULL)
			size = 0;
		return memory;
	}

	void trim()
	{
		if (size > kept) {
			free(memory);
			memory = NULL;
			size = 0;
		}
	}
};

// The copy of a text and its escaped form.
thread_local scratch text_scratch[2];

// Trims both buffers when the storing function leaves by whichever return, so nothing taken from
// them may be used after that scope.
struct scratch_trim {
	~scratch_trim()
	{
		text_scratch[0].trim();
		text_scratch[1].trim();
	}
};

} // namespace

// The state of one project's attributes. List, templates and counters are atomics read without a
// lock; only the map and order of the disabled names need the mutex.
struct rvl_attribute_set {
	std::atomic<rvl_attribute_t *> attributes;
	// Null means not built yet, or dropped since; rvl_attribute_query builds the text again on
	// demand.
	std::atomic<char *> templates[TEMPLATE_COUNT];
	struct {
		std::mutex mutex;
		// Newest first by insertion: a map keyed by name plus the order.
		std::map<std::string, disabled> map;
		// Holds each key of the map exactly once, in order of arrival; the listing walks it
		// backwards. Both must change together under the mutex, because the listing looks each
		// name up with at(), which throws for a missing key.
		std::vector<std::string> order;
		std::atomic<uint64_t> dropped;
	} disabled;
	// Counts custom attributes only; built-in ones and the ";first_seen" companions are left out.
	std::atomic<uint32_t> custom;
};

namespace {

bool
always(void)
{
	return true;
}

bool
callstack_verbose(void)
{
	return rvl_config_callstack_verbose;
}

bool (*client_ip_enabled)(void) = always;

bool
client_ip(void)
{
	return client_ip_enabled();
}

// One row of the built-in table. A null enabled means the attribute is unconditional, and a
// virtual one is listed in the set without a column being opened for it.
struct builtin {
	const char *label;
	const char *description;
	const char *format;
	rvldb_column_type type;
	bool (*enabled)(void);
	bool is_virtual;
};

// Short forms for the table below only; they are undefined right after it so that they cannot
// clash with other code.
#define D RVLDB_COLUMN_T_DICTIONARY
#define U64 RVLDB_COLUMN_T_U64
#define U32 RVLDB_COLUMN_T_U32
#define BM RVLDB_COLUMN_T_BITMAP
#define UUID RVLDB_COLUMN_T_UUID

// Inserted from top to bottom, each at the head of the list, so walks of the list meet the last
// row first. A new row gets its column created when the defaults are next applied to a project.
const builtin builtins[] = {
    {"_deleted", "object is physically deleted", NULL, BM, NULL, false},
    {"_delete_reason", "reason object was physically deleted", NULL, D, NULL,
        false},
    {"_delete_reason_audit", "context object was physically deleted by", NULL,
        D, NULL, false},
    {"_missing_symbol", "object has missing symbols", NULL, BM, NULL, false},
    {"_tx", "object transaction identifier", NULL, U64, NULL, false},
    {"_rxid", "object receive identifier", "uuid", UUID, NULL, false},
    {"fault.address", "address of the fault", "memory_address", U64, NULL,
        false},
    {"fingerprint", "primary fault signature", "sha256", D, NULL, false},
    {"fingerprint;original", "query for the original fingerprints", NULL, D,
        NULL, true},
    {"application", "name of the crashed application", NULL, D, NULL, false},
    {"classifiers", "labels classifying the fault", "labels", D, NULL, false},
    {"callstack", "callstack of fault signature", "callstack", D, NULL, false},
    {"guid", "identifier of the reporting machine", "uuid", UUID, NULL, false},
    {"hostname", "host name of the reporting machine", "hostname", D, NULL,
        false},
    {"uname.release", "kernel release", NULL, D, NULL, false},
    {"uname.machine", "machine architecture", NULL, D, NULL, false},
    {"uname.sysname", "operating system name", NULL, D, NULL, false},
    {"uname.version", "operating system version", NULL, D, NULL, false},
    {"timestamp", "timestamp of fault", "unix_timestamp", U64, NULL, false},
    {"timestamp.received", "receive timestamp of fault", "unix_timestamp", U64,
        NULL, false},
    {"process.age", "age of the process", "seconds", U64, NULL, false},
    {"process.thread.count", "number of threads", "count", U32, NULL, false},
    {"descriptor.count", "number of open descriptors", NULL, U64, NULL, false},
    {"vm.vma.peak", "peak virtual memory size", "kilobytes", U64, NULL, false},
    {"vm.vma.size", "virtual memory size", "kilobytes", U64, NULL, false},
    {"vm.locked.size", "locked memory size", "kilobytes", U64, NULL, false},
    {"vm.rss.peak", "peak resident set size", "kilobytes", U64, NULL, false},
    {"vm.rss.size", "resident set size", "kilobytes", U64, NULL, false},
    {"vm.stack.size", "stack size", "kilobytes", U64, NULL, false},
    {"vm.data.size", "data segment size", "kilobytes", U64, NULL, false},
    {"vm.shared.size", "shared memory size", "kilobytes", U64, NULL, false},
    {"vm.pte.size", "page table size", "kilobytes", U64, NULL, false},
    {"vm.swap.size", "swapped memory size", "kilobytes", U64, NULL, false},
    {"sched.cs.voluntary", "voluntary context switches", NULL, U64, NULL,
        false},
    {"sched.cs.involuntary", "involuntary context switches", NULL, U64, NULL,
        false},
    {"system.memory.total", "total system memory", "kilobytes", U64, NULL,
        false},
    {"system.memory.free", "free system memory", "kilobytes", U64, NULL, false},
    {"system.memory.buffers", "buffer memory", "kilobytes", U64, NULL, false},
    {"system.memory.cached", "cached memory", "kilobytes", U64, NULL, false},
    {"system.memory.swap.cached", "cached swap memory", "kilobytes", U64, NULL,
        false},
    {"system.memory.active", "active memory", "kilobytes", U64, NULL, false},
    {"system.memory.inactive", "inactive memory", "kilobytes", U64, NULL,
        false},
    {"system.memory.swap.total", "total swap", "kilobytes", U64, NULL, false},
    {"system.memory.swap.free", "free swap", "kilobytes", U64, NULL, false},
    {"system.memory.dirty", "dirty memory", "kilobytes", U64, NULL, false},
    {"system.memory.writeback", "memory under writeback", "kilobytes", U64,
        NULL, false},
    {"system.memory.slab", "slab memory", "kilobytes", U64, NULL, false},
    {"system.memory.vmalloc.total", "total vmalloc memory", "kilobytes", U64,
        NULL, false},
    {"system.memory.vmalloc.used", "used vmalloc memory", "kilobytes", U64,
        NULL, false},
    {"system.memory.vmalloc.chunk", "largest vmalloc chunk", "kilobytes", U64,
        NULL, false},
    {"cpu.user", "cpu time in user mode", NULL, U64, NULL, false},
    {"cpu.nice", "cpu time in niced user mode", NULL, U64, NULL, false},
    {"cpu.kernel", "cpu time in kernel mode", NULL, U64, NULL, false},
    {"cpu.idle", "idle cpu time", NULL, U64, NULL, false},
    {"cpu.iowait", "cpu time waiting for i/o", NULL, U64, NULL, false},
    {"cpu.irq", "cpu time servicing interrupts", NULL, U64, NULL, false},
    {"cpu.softirq", "cpu time servicing soft interrupts", NULL, U64, NULL,
        false},
    {"cpu.context", "context switches", NULL, U64, NULL, false},
    {"cpu.boottime", "boot time", NULL, U64, NULL, false},
    {"cpu.count", "number of cpus", NULL, U64, NULL, false},
    {"cpu.arch", "cpu architecture", NULL, D, NULL, false},
    {"cpu.brand", "cpu brand", NULL, D, NULL, false},
    {"cpu.process.count", "number of processes", NULL, U64, NULL, false},
    {"cpu.process.running", "number of running processes", NULL, U64, NULL,
        false},
    {"cpu.process.blocked", "number of blocked processes", NULL, U64, NULL,
        false},
    {"gc.heap.total", "total garbage-collected heap", "bytes", U64, NULL,
        false},
    {"gc.heap.used", "used garbage-collected heap", "bytes", U64, NULL, false},
    {"lang.name", "language of the application", NULL, D, NULL, false},
    {"lang.version", "language version", NULL, D, NULL, false},
    {"error.message", "error message", NULL, D, NULL, false},
    {"object.size", "size in bytes of submitted object", "bytes", U64, NULL,
        false},
    {"client.ipv4", "ipv4 address of remote client", "ipv4", U32, client_ip,
        false},
    {"callstack.modules", "A normalized list of modules in fault", "callstack",
        D, callstack_verbose, false},
    {"callstack.files", "A normalized list of source files in fault",
        "callstack", D, callstack_verbose, false},
};

#undef D
#undef U64
#undef U32
#undef BM
#undef UUID

// Submission parameters that reach the store but are not attributes.
const char *const not_attributes[] = {"token", "format", "upload_file",
    "upload_file_minidump", "universe", "project"};

// Also takes a half-built node: the node is value-initialised, so strings not yet set are null and
// free ignores them.
void
attribute_free(rvl_attribute_t *a)
{
	free(a->label);
	free(a->description);
	free(a->format);
	delete a;
}

// Adapter with the void pointer signature that rvl_smr_defer expects.
void
attribute_retire(void *p)
{
	attribute_free(static_cast<rvl_attribute_t *>(p));
}

// Linear search from the newest node. The result stays valid only while the node cannot be
// retired, so call it inside a read section or from the code that serialises changes.
rvl_attribute_t *
attribute_find(rvl_attribute_set_t *set, const char *label)
{
	for (rvl_attribute_t *a =
	         set->attributes.load(std::memory_order_acquire);
	     a != NULL; a = a->next.load(std::memory_order_acquire))
		if (strcmp(a->label, label) == 0)
			return a;
	return NULL;
}

// Takes each text out of its slot by exchange, so two droppers cannot free the same one. Readers
// may still hold the pointer, hence the deferred free; a caller on a thread without an SMR record
// frees at once and must know that no reader is left.
void
templates_drop(rvl_attribute_set_t *set)
{
	for (auto &t : set->templates) {
		char *old = t.exchange(nullptr);
		if (old != NULL) {
			if (rvl_smr_current() != nullptr)
				rvl_smr_defer(free, old);
			else
				free(old);
		}
	}
}

// Puts the node at the head. The release store comes after next is set, so a reader that sees the
// node also sees its fields and the rest of the list. Load and store are two steps: concurrent
// writers would lose a node.
bool
link(rvl_attribute_set_t *set, rvl_attribute_t *a)
{
	a->next.store(set->attributes.load(std::memory_order_relaxed),
	    std::memory_order_relaxed);
	set->attributes.store(a, std::memory_order_release);
	return true;
}

// Shared path of built-in and custom attributes: check, build the node, open its column, and only
// then publish it. Any failure before link therefore leaves the list unchanged. Only custom labels
// are checked for characters and duplicates.
bool
attribute_insert(rvl_project_t *p, const char *label, const char *format,
    const char *description, rvldb_column_type type, bool custom,
    bool is_virtual, rvl_error_t *error)
{
	rvl_attribute_set_t *set = p->attributes;
	if (custom) {
		// Labels are copied unescaped into the quoted strings of the query templates, where a
		// double quote would end the name early.
		if (strpbrk(label, "\"()") != NULL)
			return rvl_error_client_set(
			    error, "invalid characters in attribute name", 0);
		if (attribute_find(set, label) != NULL)
			return rvl_error_client_set(
			    error, "attribute already exists", 0);
	}
	rvl_attribute_t *a = new (std::nothrow) rvl_attribute_t();
	if (a == NULL)
		return rvl_error_set(error, "allocation failure", ENOMEM);
	a->label = strdup(label);
	a->format = format != NULL ? strdup(format) : NULL;
	a->description = description != NULL ? strdup(description) : NULL;
	a->type = type;
	a->custom = custom;
	a->has_column = !is_virtual;
	if (a->label == NULL || (format != NULL && a->format == NULL) ||
	    (description != NULL && a->description == NULL)) {
		attribute_free(a);
		return rvl_error_set(error, "allocation failure", ENOMEM);
	}
	if (!is_virtual) {
		// Keeps the database from being reclaimed while the column is opened, and must therefore
		// be entered before prvldb is read.
		rvl_smr_read_section rs;
		rvldb_error e = {};
		if (!rvldb_column_open(p->prvldb, label, format, type,
		        RVLDB_OPEN_CREATE, NULL, &e)) {
			attribute_free(a);
			return rvl_error_set(error, e.message, (int)e.error);
		}
	}
	link(set, a);
	if (custom) {
		{
			// The name now has a column, so it stops being a disabled one. The order entry must go
			// with the map entry, or the listing would look up a key that no longer exists.
			std::lock_guard<std::mutex> g(set->disabled.mutex);
			if (set->disabled.map.erase(label) > 0) {
				auto &o = set->disabled.order;
				for (auto it = o.begin(); it != o.end(); ++it)
					if (*it == label) {
						o.erase(it);
						break;
					}
			}
		}
		// Runs after link, so a template built from here on includes the new attribute.
		templates_drop(set);
		set->custom.fetch_add(1);
	}
	// Each dictionary attribute gets a companion for the time a value was first seen: "hostname"
	// brings "hostname;first_seen". Labels that already hold a ';', such as
	// "fingerprint;original", get none. The companion is optional: when memory runs out the insert
	// still succeeds without it.
	if (type == RVLDB_COLUMN_T_DICTIONARY && strchr(label, ';') == NULL) {
		rvl_attribute_t *fs = new (std::nothrow) rvl_attribute_t();
		if (fs == NULL)
			return true;
		if (rvl_xasprintf(&fs->label, "%s;first_seen", label) < 0)
			fs->label = NULL;
		// The companion stays non-custom, so it is neither counted nor put into templates, and no
		// column is opened for it here.
		fs->format = strdup("unix_timestamp");
		if (description != NULL &&
		    rvl_xasprintf(
		        &fs->description, "%s (first_seen)", description) < 0)
			fs->description = NULL;
		fs->type = RVLDB_COLUMN_T_U64;
		if (fs->label == NULL || fs->format == NULL) {
			attribute_free(fs);
			return true;
		}
		link(set, fs);
	}
	return true;
}

uint64_t
now(void)
{
	return (uint64_t)time(NULL);
}

// The cast to unsigned char is needed because isprint is undefined for negative values, which
// bytes from 0x80 up would be where char is signed.
bool
printable(const char *name)
{
	for (const unsigned char *c = (const unsigned char *)name; *c; c++)
		if (!isprint(*c))
			return false;
	return true;
}

// Notes a name that a report used but the project has no column for. Empty names, attachments and
// submission parameters are passed over silently; a name already known only gets a newer time.
void
attribute_disabled_set(
    rvl_attribute_set_t *set, const char *name, const char *value, size_t len)
{
	if (name == NULL || *name == '\0' ||
	    strncmp(name, "attachment_", 11) == 0)
		return;
	for (const char *n : not_attributes)
		if (strcmp(name, n) == 0)
			return;
	std::lock_guard<std::mutex> g(set->disabled.mutex);
	// Known names are handled before the checks and the size limit, so their time keeps advancing
	// even when the list is full.
	auto it = set->disabled.map.find(name);
	if (it != set->disabled.map.end()) {
		uint64_t t = now();
		// The clock may step back; the time recorded never does.
		if (t > it->second.seen)
			it->second.seen = t;
		return;
	}
	if (!mox_validate_not_path(name) || !printable(name))
		return;
	if (set->disabled.map.size() >= RVL_ATTRIBUTE_DISABLED_MAX) {
		// The count after this drop. With n = 4 (100 in binary), n & 3 is 0 and the message is
		// logged; with n = 6 (110), n & 5 is 4 and it is not.
		uint64_t n = set->disabled.dropped.fetch_add(1) + 1;
		// Once per power of two, so a flood of names cannot flood the log.
		if ((n & (n - 1)) == 0)
			rvl_log(RVL_LOG_WARNING,
			    "Disabled attribute list is full (%d names); "
			    "%" PRIu64 " names dropped.\n",
			    RVL_ATTRIBUTE_DISABLED_MAX, n);
		return;
	}
	disabled d;
	d.seen = now();
	if (value != NULL && len > 0) {
		// The value comes with a length and need not be zero-terminated, while the escaper reads
		// up to a terminator. If escaping fails the name is still listed, with no value.
		std::string plain(value, len);
		char *escaped = NULL;
		if (rvl_string_json_escape(&escaped, plain.c_str()) &&
		    escaped != NULL) {
			d.value = escaped;
			free(escaped);
		}
	}
	set->disabled.map.emplace(name, std::move(d));
	set->disabled.order.emplace_back(name);
}

// Null when the database is gone or has no such column. Call it inside a read section and use the
// column only there, since both can be retired once the section ends.
rvldb_column *
column_of(rvl_project_t *p, const char *name)
{
	return p->prvldb != NULL ? rvldb_column_get(p->prvldb, name) : NULL;
}

// A column not found. A value that names no attribute is the report's (left
// out of the row); a built-in column the project must have, or a project
// whose databases were let go, is the server's failure: the report is kept
// to be indexed again.
bool
no_column(const rvl_project_t *p, const char *name, rvl_error_t *error)
{
	// Tested first, because in a deleted project every lookup fails and the name would otherwise
	// be blamed on the report. EAGAIN marks the failure as one to retry.
	if (p->deleted.load() || p->prvldb == NULL)
		return rvl_error_set(error, "project deleted", EAGAIN);
	// A built-in that is switched off, such as "client.ipv4" when its enabled function returns
	// false, is treated like an unknown name, not as a missing column.
	for (const builtin &b : builtins)
		if (strcmp(b.label, name) == 0 && !b.is_virtual &&
		    (b.enabled == NULL || b.enabled()))
			return rvl_error_set(
			    error, "built-in column missing", EIO);
	return rvl_error_client_set(error, "No such attribute", ENOENT);
}

// A value its column cannot hold: the report's own (its value is left
// out of the row), never a failure of the storage.
bool
value_refused(rvl_error_t *error, const char *why, int errnum = EINVAL)
{
	return rvl_error_client_set(error, why, errnum);
}

// A failure of the column database is one of the server's storage,
// whatever its number (often none).
bool
db_fail(rvl_error_t *error, const rvldb_error &e)
{
	return rvl_error_storage_set(
	    error, e.message != NULL ? e.message : "rvldb error", (int)e.error);
}

const char *
type_name(rvldb_column *c)
{
	const char *n = rvldb_type_from_value(rvldb_column_type_get(c));
	return n != NULL ? n : "unknown";
}

// Builds one template as new heap text for the caller, or null on failure. The select template
// names custom attributes of every type; the two grouping ones take only dictionary attributes,
// which they fold as histograms.
char *
template_build(rvl_attribute_set_t *set, int which)
{
	// For custom attributes a and b, b being newer, this becomes "b","a" for select and
	// "b":[["histogram"]],"a":[["histogram"]] for the others.
	std::string customs;
	for (rvl_attribute_t *a =
	         set->attributes.load(std::memory_order_acquire);
	     a != NULL; a = a->next.load(std::memory_order_acquire)) {
		if (!a->custom)
			continue;
		if (which == TEMPLATE_SELECT) {
			if (!customs.empty())
				customs += ',';
			customs += '"';
			customs += a->label;
			customs += '"';
		} else if (a->type == RVLDB_COLUMN_T_DICTIONARY) {
			if (!customs.empty())
				customs += ',';
			customs += '"';
			customs += a->label;
			customs += "\":[[\"histogram\"]]";
		}
	}
	char *out = NULL;
	int n = -1;
	switch (which) {
	case TEMPLATE_SELECT:
		n = rvl_xasprintf(&out,
		    "{\"select\":[\"application\",\"callstack\","
		    "\"classifiers\","
		    "\"uname.sysname\",\"uname.version\",\"hostname\","
		    "\"timestamp\",\"_deleted\",%s]}",
		    customs.c_str());
		break;
	case TEMPLATE_UNIQUE:
		n = rvl_xasprintf(&out,
		    "{\"group\":[\"fingerprint\"],\"fold\":{"
		    "\"application\":[[\"head\"]],\"callstack\":[[\"head\"]],"
		    "\"classifiers\":[[\"head\"]],"
		    "\"uname.machine\":[[\"histogram\"]],"
		    "\"uname.sysname\":[[\"histogram\"]],"
		    "\"uname.version\":[[\"histogram\"]],"
		    "\"hostname\":[[\"unique\"]],%s}}",
		    customs.c_str());
		break;
	case TEMPLATE_WATCHER:
		n = rvl_xasprintf(&out,
		    "{\"group\":[\"fingerprint\"],\"fold\":{"
		    "\"application\":[[\"head\"],[\"object\"]],"
		    "\"callstack\":[[\"head\"]],\"classifiers\":[[\"head\"]],"
		    "\"hostname\":[[\"unique\"]],%s}}",
		    customs.c_str());
		break;
	}
	return n < 0 ? NULL : out;
}

} // namespace

rvl_attribute_set_t *
rvl_attribute_set_create(void)
{
	return new (std::nothrow) rvl_attribute_set_t();
}

// Frees nodes and texts at once, without deferring, so no reader or writer may still be using the
// set.
void
rvl_attribute_set_destroy(rvl_attribute_set_t *set)
{
	if (set == NULL)
		return;
	rvl_attribute_t *a = set->attributes.load();
	while (a != NULL) {
		rvl_attribute_t *next = a->next.load();
		attribute_free(a);
		a = next;
	}
	for (auto &t : set->templates)
		free(t.load());
	delete set;
}

// Stops at the first failure and leaves the attributes inserted so far in the set; the caller has
// to dispose of them with the set.
bool
rvl_attribute_defaults(rvl_project_t *p, rvl_error_t *error)
{
	for (const builtin &b : builtins) {
		if (b.enabled != NULL && !b.enabled())
			continue;
		if (!attribute_insert(p, b.label, b.format, b.description,
		        b.type, false, b.is_virtual, error))
			return false;
	}
	return true;
}

uint32_t
rvl_attribute_set_count(rvl_attribute_set_t *set, uint32_t)
{
	return set->custom.load();
}

uint64_t
rvl_attribute_disabled_dropped(rvl_attribute_set_t *set)
{
	return set->disabled.dropped.load();
}

// Adds a custom attribute from a type name; RVLDB_COLUMN_T_COUNT is the answer for a name that is
// no type. It then asks for the "unique" and "select" templates so that they are ready before the
// first query, ignoring a failure, as a later query tries again.
bool
rvl_attribute_insert(rvl_project_t *p, const char *label, const char *format,
    const char *description, const char *type, rvl_error_t *error)
{
	rvldb_column_type t = rvldb_type_from_string(type != NULL ? type : "");
	if (t == RVLDB_COLUMN_T_COUNT)
		return rvl_error_client_set(error, "unknown column type", 0);
	if (!attribute_insert(
	        p, label, format, description, t, true, false, error))
		return false;
	(void)rvl_attribute_query(p->attributes, "unique");
	(void)rvl_attribute_query(p->attributes, "select");
	return true;
}

// Takes an attribute out of the list and, if unlink is set, its column out of the database;
// otherwise the column and its data remain. Must not run alongside another insert or removal.
bool
rvl_attribute_remove(
    rvl_project_t *p, const char *label, rvl_error_t *error, bool unlink)
{
	rvl_attribute_set_t *set = p->attributes;
	if (set == NULL)
		return rvl_error_set(error, "project has no attributes", 0);
	// Points at the slot that leads to the current node, the list head or a predecessor's next, so
	// removing the first node needs no special case.
	std::atomic<rvl_attribute_t *> *link = &set->attributes;
	rvl_attribute_t *a;
	while ((a = link->load()) != NULL && strcmp(a->label, label) != 0)
		link = &a->next;
	if (a == NULL)
		return rvl_error_client_set(error, "attribute not found", 0);
	// The node's own next is left as it is: a reader standing on the removed node can still walk
	// on to the rest of the list.
	link->store(a->next.load(), std::memory_order_release);
	{
		rvl_smr_read_section rs;
		rvldb_column *c = column_of(p, label);
		rvldb_error e = {};
		// A failed unlink is ignored: the attribute has already left the list, and the removal is
		// reported as done.
		if (c != NULL && unlink)
			(void)rvldb_column_unlink(p->prvldb, c, 0, &e);
	}
	if (a->custom)
		set->custom.fetch_sub(1);
	// Readers that found the node before it was unlinked may still be reading its label, so it is
	// freed only after their sections end. Without an SMR record it goes immediately.
	if (rvl_smr_current() != nullptr)
		rvl_smr_defer(attribute_retire, a);
	else
		attribute_free(a);
	return true;
}

// Writes an integer into whatever numeric width the column has, chosen by the column's type and
// not by the caller. A value too wide is refused instead of cut: 4294967295 fits a U32 column,
// 4294967296 does not.
bool
rvl_attribute_store_int(rvl_project_t *p, const char *name, uint64_t row,
    uint64_t value, rvl_error_t *error)
{
	// Its column stays while the section lasts, though the project
	// is deleted meanwhile.
	rvl_smr_read_section rs;
	rvldb_column *c = column_of(p, name);
	if (c == NULL) {
		attribute_disabled_set(p->attributes, name, NULL, 0);
		return no_column(p, name, error);
	}
	rvldb_error e = {};
	bool ok;
	rvldb_id id = {row};
	switch (rvldb_column_type_get(c)) {
	case RVLDB_COLUMN_T_U64:
		ok = rvldb_column_u64_put(c, value, id, &e);
		break;
	case RVLDB_COLUMN_T_U32:
		if (value > UINT32_MAX)
			return value_refused(error, "value too large");
		ok = rvldb_column_u32_put(c, (uint32_t)value, id, &e);
		break;
	case RVLDB_COLUMN_T_U16:
		if (value > UINT16_MAX)
			return value_refused(error, "value too large");
		ok = rvldb_column_u16_put(c, (uint16_t)value, id, &e);
		break;
	case RVLDB_COLUMN_T_U8:
		if (value > UINT8_MAX)
			return value_refused(error, "value too large");
		ok = rvldb_column_u8_put(c, (uint8_t)value, id, &e);
		break;
	case RVLDB_COLUMN_T_BITMAP:
		// Any non-zero number sets the bit.
		ok = rvldb_column_bitmap_put(c, value != 0, id, &e);
		break;
	case RVLDB_COLUMN_T_U128:
	case RVLDB_COLUMN_T_UUID:
		// The 64-bit value fills the low half; the high half is zero.
		ok = rvldb_column_u128_put(c, (rvldb_u128_t)value, id, &e);
		break;
	default:
		return value_refused(
		    error, "column type not supported", EOPNOTSUPP);
	}
	rvl_log(RVL_LOG_DEBUG,
	    "%" PRIx64 ": %s setting %s(%s)=%" PRIu64 "%s%s\n", row,
	    ok ? "success" : "failure", name, type_name(c), value,
	    ok ? "" : ": ", ok ? "" : e.message);
	return ok ? true : db_fail(error, e);
}

// Accepts bitmap columns only; a boolean is not turned into 0 or 1 for a numeric column.
bool
rvl_attribute_store_bool(rvl_project_t *p, const char *name, uint64_t row,
    bool value, rvl_error_t *error)
{
	// Its column stays while the section lasts, though the project
	// is deleted meanwhile.
	rvl_smr_read_section rs;
	rvldb_column *c = column_of(p, name);
	if (c == NULL) {
		attribute_disabled_set(p->attributes, name, NULL, 0);
		return no_column(p, name, error);
	}
	rvldb_error e = {};
	if (rvldb_column_type_get(c) != RVLDB_COLUMN_T_BITMAP)
		return value_refused(
		    error, "column type not supported", EOPNOTSUPP);
	bool ok = rvldb_column_bitmap_put(c, value, {row}, &e);
	rvl_log(RVL_LOG_DEBUG, "%" PRIx64 ": %s setting %s(%s)=%s%s%s\n", row,
	    ok ? "success" : "failure", name, type_name(c),
	    value ? "true" : "false", ok ? "" : ": ", ok ? "" : e.message);
	return ok ? true : db_fail(error, e);
}

// Stores a text in the form its column's type asks for. Pass (size_t)-1 as len for a
// zero-terminated value; otherwise value may lack a terminator. Texts that do not fit the type
// come back as client errors, failures of the database as storage errors.
bool
rvl_attribute_store_str(rvl_project_t *p, const char *name, uint64_t row,
    const char *value, size_t len, uint32_t *flags, int64_t timestamp,
    rvl_error_t *error)
{
	// Cleared before anything can fail, so the caller never reads a stale value; only the
	// dictionary case passes flags on to the database.
	if (flags != NULL)
		*flags = 0;
	if (len == (size_t)-1)
		len = strlen(value);
	// Its column stays while the section lasts, though the project is
	// deleted meanwhile.
	rvl_smr_read_section rs;
	rvldb_column *c = column_of(p, name);
	if (c == NULL) {
		attribute_disabled_set(p->attributes, name, value, len);
		return no_column(p, name, error);
	}
	// The column database takes zero-terminated texts: a copy of the
	// value (and its escaped form) in this thread's scratch memory.
	scratch_trim trim;
	char *text = text_scratch[0].take(len + 1);
	if (text == NULL)
		return rvl_error_set(error, "out of memory", ENOMEM);
	if (len > 0)
		memcpy(text, value, len);
	text[len] = '\0';
	rvldb_error e = {};
	rvldb_id id = {row};
	rvldb_column_type type = rvldb_column_type_get(c);
	bool ok;
	switch (type) {
	case RVLDB_COLUMN_T_DATE:
		return value_refused(error, "date column not supported");
	case RVLDB_COLUMN_T_DICTIONARY:
	case RVLDB_COLUMN_T_U128: {
		// Both tests are needed: the length rules out longer texts, and strspn stops at a zero
		// byte inside the 32, which the length alone would let through.
		if (type == RVLDB_COLUMN_T_U128 &&
		    (len != 32 ||
		        strspn(text, "0123456789abcdefABCDEF") != 32))
			return value_refused(error, "invalid hex string");
		// A text with nothing to escape is stored as it is, without an
		// escaped copy.
		const char *stored = text;
		if (rvl_string_json_escapes(text)) {
			// The size is computed first so that the escaped copy can go into the second buffer.
			// It cannot share the first, since a take may free the text being read. A failed size
			// computation leaves escaped null and is reported as out of memory too.
			size_t escaped_size, plain;
			char *escaped = NULL;
			if (__escaped_json_sizeof(text, &escaped_size, &plain))
				escaped = text_scratch[1].take(escaped_size);
			if (escaped == NULL)
				return rvl_error_set(
				    error, "out of memory", ENOMEM);
			rvl_string_json_escape_into(escaped, text);
			stored = escaped;
		}
		// Only a dictionary column takes the timestamp and returns flags.
		ok = type == RVLDB_COLUMN_T_DICTIONARY
		    ? rvldb_column_string_put_flags(
		          c, stored, id, flags, (uint64_t)timestamp, &e)
		    : rvldb_column_string_put(c, stored, id, &e);
		break;
	}
	case RVLDB_COLUMN_T_U64:
	case RVLDB_COLUMN_T_U32:
	case RVLDB_COLUMN_T_U16:
	case RVLDB_COLUMN_T_U8: {
		// A number the column cannot hold is the value's fault.
		errno = 0;
		// ULLONG_MAX is a legal number as well, so errno decides: 18446744073709551615 passes,
		// while 18446744073709551616 returns the same value with ERANGE and is refused. The parsed
		// number serves only this test; the column is given the text.
		unsigned long long v = strtoull(text, NULL, 10);
		if (v == ~0ull && (errno == ERANGE || errno == EINVAL))
			return value_refused(
			    error, "invalid string conversion");
		ok = rvldb_column_string_put(c, text, id, &e);
		break;
	}
	case RVLDB_COLUMN_T_UUID: {
		ok = false;
		// 32 is the length of bare hex digits and 36 that of the form with dashes. Such a text is
		// offered as it stands; if the column rejects it, the fallback below decides.
		if (len == 32 || len == 36)
			ok = rvldb_column_string_put(c, text, id, &e);
		// The fallback takes hex digits only, so a dashed text that was rejected above ends here
		// as the value's fault.
		if (!ok) {
			for (size_t i = 0; i < len; i++)
				if (!isxdigit((unsigned char)text[i]))
					return value_refused(
					    error, "invalid hex string");
			// Cut to 32 digits, or zeros before up to 32.
			char digits[33];
			// "abc" becomes 29 zeros followed by "abc"; of 40 digits the first 32 are kept.
			size_t keep = len < 32 ? len : 32;
			memset(digits, '0', 32 - keep);
			memcpy(digits + 32 - keep, text, keep);
			digits[32] = '\0';
			ok = rvldb_column_string_put(c, digits, id, &e);
		}
		break;
	}
	default:
		return value_refused(
		    error, "column type not supported", EOPNOTSUPP);
	}
	// Logs the value as it was given, not the escaped or padded form. The precision caps it at
	// 1000 bytes and also keeps the format from reading past a value without a terminator.
	rvl_log(RVL_LOG_DEBUG,
	    "%" PRIx64 ": %s setting %s(%s)='%.*s'%s%s ts %" PRIu64 "\n", row,
	    ok ? "success" : "failure", name, type_name(c),
	    (int)(len > 1000 ? 1000 : len), value, ok ? "" : ": ",
	    ok ? "" : e.message,
	    type == RVLDB_COLUMN_T_DICTIONARY ? (uint64_t)timestamp : 0);
	return ok ? true : db_fail(error, e);
}

// Clears one column of one row. An unknown name gives the same errors as a store but is not added
// to the disabled list.
bool
rvl_attribute_clear_row(
    rvl_project_t *p, const char *name, uint64_t row, rvl_error_t *error)
{
	// Its column stays while the section lasts, though the project
	// is deleted meanwhile.
	rvl_smr_read_section rs;
	rvldb_column *c = column_of(p, name);
	if (c == NULL)
		return no_column(p, name, error);
	rvldb_error e = {};
	return rvldb_column_clear(c, {row}, &e) ? true : db_fail(error, e);
}

// Opens no read section of its own, so the caller must keep the project's database open for the
// whole call.
bool
rvl_attribute_clear(char *failed, size_t size, rvl_project_t *p, uint64_t row,
    rvl_error_t *error)
{
	rvldb_error e = {};
	return rvldb_clear(failed, size, p->prvldb, {row}, &e)
	    ? true
	    : db_fail(error, e);
}

// Returns the cached template, building it on first use, or null for an unknown name or a failed
// build. The text belongs to the set and is freed after the next custom insert, so do not free it,
// and read it inside a read section.
const char *
rvl_attribute_query(rvl_attribute_set_t *set, const char *name)
{
	int which = -1;
	for (int i = 0; i < TEMPLATE_COUNT; i++)
		if (name != NULL && strcmp(name, template_names[i]) == 0)
			which = i;
	if (which < 0)
		return NULL;
	char *text = set->templates[which].load(std::memory_order_acquire);
	if (text != NULL)
		return text;
	char *built = template_build(set, which);
	if (built == NULL)
		return NULL;
	// Several threads may build at once. One exchange succeeds; the others find the winner's text
	// in expected, free their own copy and return the shared one.
	char *expected = NULL;
	if (set->templates[which].compare_exchange_strong(expected, built))
		return built;
	free(built);
	return expected;
}

// Appends a JSON array with the attributes, then the disabled names if bit 0 of flags is set, then
// what the issue code adds. The read section covers the whole walk, so neither nodes nor columns
// vanish under it.
bool
rvl_attribute_set_json(rvl_cbuf_t **b, rvl_project_t *p, uint32_t flags)
{
	rvl_smr_read_section rs;
	rvl_attribute_set_t *set = p->attributes;
	rvl_cbuf_append(b, "[", 1);
	bool first = true;
	for (rvl_attribute_t *a =
	         set->attributes.load(std::memory_order_acquire);
	     a != NULL; a = a->next.load(std::memory_order_acquire)) {
		// Attributes whose name the database does not resolve are left out, because the
		// description is made from the column.
		rvldb_column *c = column_of(p, a->label);
		if (c == NULL)
			continue;
		if (!first)
			rvl_cbuf_append(b, ",", 1);
		first = false;
		rvl_rvldb_column_describe(
		    b, a->label, a->description, a->format, a->custom, c);
	}
	if (flags & 1) {
		std::lock_guard<std::mutex> g(set->disabled.mutex);
		auto &o = set->disabled.order;
		for (auto it = o.rbegin(); it != o.rend(); ++it) {
			const disabled &d = set->disabled.map.at(*it);
			char *n = NULL;
			// The name is kept raw, as it is the map key, and is escaped here; the value was
			// escaped when it was recorded and is printed as it is. A name that cannot be escaped
			// is skipped.
			if (!rvl_string_json_escape(&n, it->c_str()) ||
			    n == NULL)
				continue;
			rvl_cbuf_printf(b,
			    "%s{\"name\":\"%s\",\"state\":\"disabled\","
			    "\"seen\":%" PRIu64 ",\"value\":\"%s\"}",
			    first ? "" : ",", n, d.seen, d.value.c_str());
			free(n);
			first = false;
		}
	}
	rvl_issues_set_json(b, p, 0, false);
	rvl_cbuf_append(b, "]", 1);
	return true;
}

namespace {

void *
provider_project(struct rvl_ns *ns)
{
	return rvl_project_from_ns(ns);
}

bool
provider_int(
    void *p, const char *name, uint64_t row, uint64_t v, rvl_error_t *e)
{
	return rvl_attribute_store_int(
	    static_cast<rvl_project_t *>(p), name, row, v, e);
}

bool
provider_bool(void *p, const char *name, uint64_t row, bool v, rvl_error_t *e)
{
	return rvl_attribute_store_bool(
	    static_cast<rvl_project_t *>(p), name, row, v, e);
}

bool
provider_str(void *p, const char *name, uint64_t row, const char *v, size_t len,
    uint32_t *flags, int64_t time, rvl_error_t *e)
{
	return rvl_attribute_store_str(
	    static_cast<rvl_project_t *>(p), name, row, v, len, flags, time, e);
}

bool
provider_clear(void *p, const char *name, uint64_t row, rvl_error_t *e)
{
	return rvl_attribute_clear_row(
	    static_cast<rvl_project_t *>(p), name, row, e);
}

bool
provider_clear_all(
    char *column, size_t size, void *p, uint64_t row, rvl_error_t *e)
{
	return rvl_attribute_clear(
	    column, size, static_cast<rvl_project_t *>(p), row, e);
}

// Returns 0 when the row has no readable timestamp, so a caller cannot tell that from a stored 0.
uint64_t
provider_row_timestamp(void *p, uint64_t row)
{
	rvldb *db = rvl_project_rvldb_get(static_cast<rvl_project_t *>(p));
	rvl_smr_read_section rs;
	uint64_t v = 0;
	rvldb_error e = {};
	if (rvldb_column_get(db, "timestamp") == NULL ||
	    !rvldb_u64_value(&v, db, "timestamp", {row}, &e))
		return 0;
	return v;
}

bool
provider_row_of_rxid(void *p, uint64_t rxid, uint64_t *row)
{
	return rvl_object_row_of_rxid(
	    rvl_project_rvldb_get(static_cast<rvl_project_t *>(p)), rxid, row,
	    NULL);
}

rvldb *
provider_rvldb(void *p)
{
	return rvl_project_rvldb_get(static_cast<rvl_project_t *>(p));
}

rvl_sampling_set_t *
provider_sampling_set(void *p)
{
	return static_cast<rvl_project_t *>(p)->sampling.set;
}

// The dictionary key of a value of a string column, and back: sampling
// groups are made of keys and printed with their texts.
bool
provider_key_get(
    void *p, const char *column, const char *value, size_t len, uint64_t *key)
{
	rvldb *db = rvl_project_rvldb_get(static_cast<rvl_project_t *>(p));
	// A terminated copy, because the key lookup takes a C string and value comes with a length.
	std::string text(value, len);
	rvldb_error e = {};
	return db != NULL && rvldb_key_get(key, db, column, text.c_str(), &e);
}

// The text stays the dictionary's: the caller reads it inside its epoch
// section.
bool
provider_key_text(
    void *p, const char *column, uint64_t key, const char **text, size_t *len)
{
	rvldb *db = rvl_project_rvldb_get(static_cast<rvl_project_t *>(p));
	rvldb_value v = {};
	rvldb_error e = {};
	if (db == NULL || !rvldb_key_value_get(&v, db, column, key, 0, &e))
		return false;
	// Only a text borrowed from the dictionary can be handed out, since it outlives this call. One
	// owned by v would be freed with it, so it is released and reported as not found.
	if (v.value.string == NULL || v.flags.is_owned) {
		rvldb_value_release(&v);
		return false;
	}
	*text = v.value.string;
	*len = strlen(v.value.string);
	return true;
}

// Hands out the address of the project's pointer, not the histogram, so the caller sees the
// current one and can put one in place.
rvl_histogram_t **
provider_ingest_histogram(void *p)
{
	return &static_cast<rvl_project_t *>(p)->histogram.ingest.processor;
}

// Returns the project with a hold that provider_project_release must give back. Null has two
// meanings: with EAGAIN the project is being deleted, and with error untouched the namespace is no
// project at all.
void *
provider_project_hold(struct rvl_ns *ns, rvl_error_t *error)
{
	rvl_project_t *p = rvl_project_from_ns(ns);
	if (p != NULL && rvl_project_hold(p))
		return p;
	const char *type = __atomic_load_n(&ns->type, __ATOMIC_ACQUIRE);
	// A namespace still typed "project" but without a project object counts as being deleted, not
	// as some other kind of namespace.
	if (p != NULL || (type != NULL && strcmp(type, "project") == 0))
		rvl_error_set(error, "project is being deleted", EAGAIN);
	return NULL;
}

void
provider_project_release(void *p)
{
	rvl_project_release(static_cast<rvl_project_t *>(p));
}

std::atomic<uint32_t> *
provider_missing_symbols(void *p, bool private_only)
{
	rvl_project_t *project = static_cast<rvl_project_t *>(p);
	return private_only ? &project->sampling.private_missing_symbols
	                    : &project->sampling.missing_symbols;
}

// Filled by position, so the entries must follow the member order of rvl_object_attribute_ops_t.
// It has static lifetime, so its address stays valid after the install call.
const rvl_object_attribute_ops_t provider = {
    provider_project,
    provider_int,
    provider_bool,
    provider_str,
    provider_clear,
    provider_clear_all,
    provider_row_timestamp,
    provider_row_of_rxid,
    provider_sampling_set,
    provider_key_get,
    provider_key_text,
    provider_rvldb,
    provider_ingest_histogram,
    provider_project_hold,
    provider_project_release,
    provider_missing_symbols,
};

} // namespace

// Run this before the object layer handles reports, since this call is what hands it the functions
// above.
void
rvl_attribute_provider_install(void)
{
	rvl_object_attribute_ops_set(&provider);
}
