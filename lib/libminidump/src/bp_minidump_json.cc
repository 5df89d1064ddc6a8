// JSON crash reports whose threads carry already-walked stacks: read into
// the supplied-stack classes, symbolicated like a minidump, and returned as a
// BP_DUMP_JSON record.
#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <exception>

#include "bp_minidump_internal.h"
#include "dumpkit/processor/supplied/path_processor.h"
#include "dumpkit/processor/symbols/source_line_resolver_interface.h"

namespace {

// Small enough that a read's byte count fits the int length json-c takes.
constexpr size_t kReadChunk = 16384;

using Threads = std::vector<std::unique_ptr<dumpkit::CrashThread>>;

// strtoull in base 16, with every character after the optional white space,
// sign and "0x" a hexadecimal digit; the largest value (also what overflow
// gives) is refused. An empty text is 0.
bool
ParseHex(const char *text, uint64_t *value)
{
	errno = 0;
	char *end = nullptr;
	unsigned long long v = strtoull(text, &end, 16);
	// "1f" gives 31; "1fz" stops at the z and is refused. "-1" wraps to the largest value and is
	// refused with it. On refusal *value is left as it was.
	if (*end != '\0' || v == ULLONG_MAX)
		return false;
	*value = v;
	return true;
}

// A document owned here (parsed from text) or borrowed (the caller's).
struct Document {
	json_object *root = nullptr;
	bool owned = false;
	~Document()
	{
		// The put drops the reference the parser handed over. A borrowed root keeps its count, so
		// the caller's object outlives the load.
		if (owned)
			json_object_put(root);
	}
};

// Parses up to the first complete value; bytes after it are not looked at. On failure `doc` is
// left untouched, so its destructor has nothing to release.
bool
ParseMemory(const void *memory, size_t memory_len, Document *doc,
    bp_minidump_error_t *be)
{
	json_tokener *tok = json_tokener_new();
	if (!tok) {
		bp_minidump_error_set(be, "failed to create json tokenizer");
		return false;
	}
	// json-c takes int lengths: feed large texts in pieces.
	const char *p = static_cast<const char *>(memory);
	size_t left = memory_len;
	json_object *root = nullptr;
	enum json_tokener_error err = json_tokener_continue;
	// The body runs once even for an empty text: json-c gets zero bytes, asks for more, and the
	// text is refused below as incomplete.
	do {
		// A text of 2.5 GiB goes in as 1 GiB, 1 GiB and 0.5 GiB; the tokener keeps its state
		// between calls, so a value may straddle two pieces.
		const int n =
		    static_cast<int>(left < (1u << 30) ? left : (1u << 30));
		root = json_tokener_parse_ex(tok, p, n);
		err = json_tokener_get_error(tok);
		p += n;
		left -= static_cast<size_t>(n);
	} while (!root && err == json_tokener_continue && left > 0);
	json_tokener_free(tok);
	if (!root) {
		// Still asking for more here means the bytes ran out inside a value. The description comes
		// from json-c's static table, so it stays valid after the tokener is freed.
		bp_minidump_error_refuse(be,
		    err == json_tokener_continue
		        ? "incomplete object"
		        : json_tokener_error_desc(err));
		return false;
	}
	doc->root = root;
	doc->owned = true;
	return true;
}

bool
ParseFile(const char *jsonfile, Document *doc, bp_minidump_error_t *be)
{
	json_tokener *tok = json_tokener_new();
	if (!tok) {
		bp_minidump_error_set(be, "failed to create json tokenizer");
		return false;
	}
	int fd = open(jsonfile, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		// The message is fetched before the tokener is freed, since freeing may change errno.
		bp_minidump_error_set(be, strerror(errno));
		json_tokener_free(tok);
		return false;
	}
	bool ok = false;
	char buf[kReadChunk];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			bp_minidump_error_set(be, strerror(errno));
			break;
		}
		// A complete value leaves the loop before another read, so end of file here means the text
		// stopped early or the file was empty. That is the report's fault, hence a refusal, while
		// a read error is not.
		if (n == 0) {
			bp_minidump_error_refuse(be, "short read");
			break;
		}
		json_object *root =
		    json_tokener_parse_ex(tok, buf, static_cast<int>(n));
		// `doc` takes ownership here; the shared exit below still closes the descriptor and frees
		// the tokener, neither of which the parsed tree depends on.
		if (root) {
			doc->root = root;
			doc->owned = true;
			ok = true;
			break;
		}
		enum json_tokener_error err = json_tokener_get_error(tok);
		if (err != json_tokener_continue) {
			bp_minidump_error_refuse(
			    be, json_tokener_error_desc(err));
			break;
		}
	}
	close(fd);
	json_tokener_free(tok);
	return ok;
}

// The report's own structure refused.
bool
Refuse(bp_minidump_error_t *be, const char *message)
{
	bp_minidump_error_refuse(be, message);
	return false;
}

// A failure that says nothing of the report.
bool
Fail(bp_minidump_error_t *be, const char *message)
{
	bp_minidump_error_set(be, message);
	return false;
}

bool
ReadModules(json_object *list, dumpkit::CodeModulesPath *modules,
    bp_minidump_error_t *be)
{
	const size_t count = json_object_array_length(list);
	for (size_t i = 0; i < count; ++i) {
		json_object *m = json_object_array_get_idx(list, i);
		if (!json_object_is_type(m, json_type_object))
			return Refuse(be, "non-object memory object");
		json_object *start, *size, *debug_file, *debug_id;
		// An entry lacking one of the four keys is skipped, but a key that is present with the
		// wrong type, JSON null included, refuses the whole report.
		if (!json_object_object_get_ex(m, "start", &start) ||
		    !json_object_object_get_ex(m, "size", &size) ||
		    !json_object_object_get_ex(m, "debug_file", &debug_file) ||
		    !json_object_object_get_ex(
		        m, "debug_identifier", &debug_id))
			continue;
		if (!json_object_is_type(start, json_type_string))
			return Refuse(be, "start not a string");
		if (!json_object_is_type(size, json_type_int))
			return Refuse(be, "size not an integer");
		if (!json_object_is_type(debug_file, json_type_string))
			return Refuse(be, "debug_file not a string");
		if (!json_object_is_type(debug_id, json_type_string))
			return Refuse(be, "debug_identifier not a string");
		uint64_t base = 0;
		if (!ParseHex(json_object_get_string(start), &base))
			return Refuse(be, "start out of range");
		// A signed 32-bit size (json-c clamps), sign-extended.
		const uint64_t extent = static_cast<uint64_t>(
		    static_cast<int64_t>(json_object_get_int(size)));
		// By the clamp above, a size of 4096 stays 4096, 3000000000 becomes 2147483647, and -1
		// becomes 2^64-1. A range the list does not accept fails the load.
		if (!modules->AddModule(json_object_get_string(debug_file),
		        json_object_get_string(debug_id), base, extent))
			return Refuse(be, "could not store module range");
	}
	return true;
}

bool
ReadThread(json_object *value, dumpkit::CodeModulesPath *modules,
    Threads *threads, bp_minidump_error_t *be)
{
	auto thread = std::make_unique<dumpkit::CrashThread>();
	if (!json_object_is_type(value, json_type_object))
		return Refuse(be, "non-object thread value");
	json_object *stack;
	// A thread without a stack is dropped, not refused: the load goes on and nothing is pushed to
	// `threads`.
	if (!json_object_object_get_ex(value, "stack", &stack))
		return true;
	if (!json_object_is_type(stack, json_type_array))
		return Refuse(be, "non-array stack");
	bool any_faulted = false;
	const size_t count = json_object_array_length(stack);
	for (size_t i = 0; i < count; ++i) {
		json_object *frame = json_object_array_get_idx(stack, i);
		json_object *address = nullptr, *library = nullptr,
		            *debug_id = nullptr, *faulted = nullptr;
		if (json_object_is_type(frame, json_type_object)) {
			json_object_object_get_ex(frame, "address", &address);
			json_object_object_get_ex(frame, "library", &library);
			json_object_object_get_ex(
			    frame, "debug_identifier", &debug_id);
			json_object_object_get_ex(frame, "faulted", &faulted);
		}
		// Skips frames that are not objects and those whose address is missing or JSON null. The
		// optional keys treat null as absent too, leaving an empty name or identifier, or an unset
		// flag.
		if (!address)
			continue;
		if (!json_object_is_type(address, json_type_string))
			return Refuse(be, "address not a string");
		std::string library_name, identifier;
		bool flag = false;
		if (library) {
			if (!json_object_is_type(library, json_type_string))
				return Refuse(be, "library not a string");
			library_name = json_object_get_string(library);
		}
		if (debug_id) {
			if (!json_object_is_type(debug_id, json_type_string))
				return Refuse(
				    be, "debug_identifier not a string");
			identifier = json_object_get_string(debug_id);
		}
		if (faulted) {
			if (!json_object_is_type(faulted, json_type_boolean))
				return Refuse(be, "faulted not a boolean");
			flag = json_object_get_boolean(faulted);
		}
		uint64_t pc = 0;
		if (!ParseHex(json_object_get_string(address), &pc))
			return Refuse(be, "address out of range");
		(void)modules->AddModule(library_name, identifier);
		// The frame is added whatever the name-only AddModule above returned; that call gives no
		// base or size, unlike the ones in ReadModules.
		thread->AddStackFrame(library_name, identifier, pc, flag);
		any_faulted |= flag;
	}
	bool crashing = any_faulted;
	// A faulted frame settles the matter and "fault" is not read. Otherwise the thread must carry
	// a boolean "fault", even with an empty stack, or the report is refused.
	if (!any_faulted) {
		json_object *fault = nullptr;
		if (!json_object_object_get_ex(value, "fault", &fault) ||
		    !json_object_is_type(fault, json_type_boolean))
			return Refuse(be, "fault is not boolean");
		crashing = json_object_get_boolean(fault);
	}
	if (crashing)
		thread->faulted_ = true;
	// Pushed once fully read, so a refusal midway leaves no half-built thread in the list.
	threads->push_back(std::move(thread));
	return true;
}

} // namespace

// Needs `bpdump->modules` to be set already. On failure `threads` may hold the threads read before
// the bad one.
bool
json_load(const char *jsonfile, const void *memory, size_t memory_len,
    json_object *obj, bp_minidump *bpdump, Threads &threads,
    bp_minidump_error_t *be)
{
	// Counts the sources given: a file and a memory block make 2, none makes 0, and both are
	// turned down.
	if ((jsonfile != nullptr) + (memory != nullptr) + (obj != nullptr) !=
	    1) {
		bp_minidump_error_set(be,
		    "exactly one of memory, jsonfile, or obj required", EINVAL);
		return false;
	}
	// Owns the parsed tree until return; `modules` and `thread_map` below are borrowed pointers
	// into it.
	Document doc;
	if (obj) {
		doc.root = obj;
	} else if (memory ? !ParseMemory(memory, memory_len, &doc, be)
	                  : !ParseFile(jsonfile, &doc, be)) {
		return false;
	}
	json_object *modules = nullptr, *thread_map = nullptr;
	const bool has_modules =
	    json_object_object_get_ex(doc.root, "modules", &modules);
	// A root that is not an object also ends here, as json-c finds no key in it.
	if (!json_object_object_get_ex(doc.root, "threads", &thread_map))
		return Refuse(be, "no threads");
	if (!json_object_is_type(thread_map, json_type_object))
		return Refuse(be, "threads not an object");
	if (has_modules && !json_object_is_type(modules, json_type_array))
		return Refuse(be, "memory not an array");
	dumpkit::CodeModulesPath *list = bpdump->modules.get();
	if (has_modules && !ReadModules(modules, list, be))
		return false;
	// Decided by the array's length, not by what was accepted: a list whose one entry was skipped
	// still passes false. It is set before the threads add their own modules.
	list->SetLogicalMap(
	    !has_modules || json_object_array_length(modules) == 0);
	// The keys are ignored; threads are stored in the order json-c iterates the object.
	json_object_object_foreach(thread_map, key, value)
	{
		(void)key;
		if (!ReadThread(value, list, &threads, be))
			return false;
	}
	return true;
}

// Sets up a record, has json_load fill its module list and the local threads, then lets
// PathProcessor write the process state. `*dumpp` is written on success alone; on failure the
// record is freed here and `be` tells why.
bool
bp_minidump_load_json_with_resolver(const char *jsonfile, const void *memory,
    size_t memory_len, json_object *obj, unsigned num_path, const char **paths,
    void *cached_resolver, bp_minidump_t **dumpp, bp_minidump_error_t *be)
{
	bp_minidump_collectors_clear();
	std::unique_ptr<bp_minidump> dump;
	// Declared after the record, so an early return destroys the threads before the record's
	// modules, the order the record itself keeps.
	Threads threads;
	try {
		// The supplier is made at once, unlike in the minidump loader, because no search root is
		// added later.
		bp_minidump_initialize(dump, num_path, paths, BP_DUMP_JSON);
		// BP_CPU_COUNT marks the architecture as unknown; the report's CPU is not read.
		dump->cpu_arch = dump->cpu_arch_register = BP_CPU_COUNT;
		dump->modules = std::make_unique<dumpkit::CodeModulesPath>(
		    dump->symbol_paths);
		if (!json_load(jsonfile, memory, memory_len, obj, dump.get(),
		        threads, be))
			return false;
		auto *resolver =
		    static_cast<dumpkit::SourceLineResolverInterface *>(
		        cached_resolver);
		std::unique_ptr<dumpkit::SourceLineResolverInterface>
		    own_resolver;
		// A resolver passed in stays the caller's; one made here is deleted when the try block
		// ends, after the processor that uses it.
		if (!resolver) {
			own_resolver.reset(
			    static_cast<dumpkit::SourceLineResolverInterface *>(
			        bp_minidump_resolver_create()));
			resolver = own_resolver.get();
			// Without one every frame would go unnamed.
			if (!resolver)
				return Fail(be, "out of memory");
		}
		dumpkit::PathProcessor processor(
		    dump->symbol_paths, dump->symbol_supplier.get(), resolver);
		if (processor.Process(dump->modules, threads,
		        &dump->process_state) != dumpkit::PROCESS_OK)
			return Fail(be, "lookup failed");
	} catch (const std::exception &) {
		// Allocation failures thrown on the way land here too, reported as a failure that does not
		// blame the report.
		return Fail(be, "exception during minidump processing");
	}
	*dumpp = dump.release();
	return true;
}
