// ravlen-render: the readable renderings of a stored minidump or
// PLCrashReporter report, made by ravlend's fork helpers when a client asks
// for the "json.gz" or "txt.gz" resource of such an object.
//
//   ravlen-render <payload> <resource> <symbol root> <download folder>
//
// The payload is the object's stored file (a minidump or a PLCrashReporter
// report, possibly followed by the submission's "KVLS" trailer). It is
// loaded through the dump model, every thread walked and symbolicated from
// the tag folders under the symbol root and from the download folder, and
// written gzip-compressed to the resource path: as JSON when the path ends
// in "json.gz", as text when it ends in "txt.gz". The output appears at the
// resource path only whole; the status is 0 on success.
#include <dirent.h>
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <qf/json.h>

#include "libminidump/bp_minidump.h"
#include "render_resource.h"

namespace {

// Eight bytes without a terminating NUL, so sizeof is exactly the length to compare.
constexpr char plcrash_signature[8] = {'p', 'l', 'c', 'r', 'a', 's', 'h', 1};
constexpr size_t trailer_footer_size = 16;
// Nesting bound given to the JSON writer. write_json goes five deep: root object, threads array,
// thread, frames array, frame.
constexpr size_t json_levels = 16;

uint32_t
le32(const unsigned char *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
	    (uint32_t)p[3] << 24;
}

// The payload's length without the "KVLS" trailer (data, flags, data size,
// footer size, magic), when it has a whole one.
size_t
without_trailer(const std::string &payload)
{
	// Without this check the footer pointer below would lie before the start of the payload.
	if (payload.size() < trailer_footer_size)
		return payload.size();
	const auto *footer =
	    reinterpret_cast<const unsigned char *>(payload.data()) +
	    payload.size() - trailer_footer_size;
	// Held in 64 bits so that adding the footer size cannot wrap. With a payload of 1000 bytes and
	// a data size of 84, the dump is the first 900 bytes. A trailer that would leave no dump byte
	// is not taken as one, and the full length is returned.
	const uint64_t data_size = le32(footer + 4);
	if (memcmp(footer + 12, "KVLS", 4) != 0 ||
	    le32(footer + 8) != trailer_footer_size ||
	    data_size + trailer_footer_size >= payload.size())
		return payload.size();
	return payload.size() - (size_t)data_size - trailer_footer_size;
}

// The tag folders under the symbol root, the places the server files
// symbols in; unfinished uploads ("temp.*") are not among them.
std::vector<std::string>
symbol_folders(const char *root)
{
	std::vector<std::string> out;
	DIR *d = opendir(root);
	// A missing or unreadable root gives an empty list, not an error; the dump is then rendered
	// without these folders.
	if (d == nullptr)
		return out;
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] == '.' || strncmp(e->d_name, "temp.", 5) == 0)
			continue;
		std::string path = std::string(root) + "/" + e->d_name;
		// Opening the entry tests that it is a directory this process can read, following symbolic
		// links; plain files drop out here.
		DIR *sub = opendir(path.c_str());
		if (sub != nullptr) {
			closedir(sub);
			out.push_back(path);
		}
	}
	closedir(d);
	return out;
}

const char *
text_or(const char *s, const char *fallback)
{
	return s != nullptr && *s != '\0' ? s : fallback;
}

// Cuts at both separators, since a Windows dump carries backslash paths whatever system renders
// it: "C:\a/b\c.dll" first becomes "b\c.dll", then "c.dll". The result points into the argument,
// and null stays null.
const char *
base_name(const char *path)
{
	if (path == nullptr)
		return nullptr;
	const char *slash = strrchr(path, '/');
	path = slash != nullptr ? slash + 1 : path;
	const char *backslash = strrchr(path, '\\');
	return backslash != nullptr ? backslash + 1 : path;
}

const char *
trust_name(bp_frame_trust trust)
{
	// Indexed by the numeric value of bp_frame_trust, so the names must stay in the order of that
	// enum. A value outside the table, including a negative one made large by the cast, reads as
	// "none".
	static const char *const names[] = {"none", "scan", "cfi_scan",
	    "frame_pointer", "cfi", "prewalked", "stack_walked", "context"};
	unsigned t = (unsigned)trust;
	return t < sizeof names / sizeof names[0] ? names[t] : "none";
}

// One walked frame. An empty module, function or file means the model had none, and the writers
// then leave out that part. module is a bare file name, while file keeps the path as the model
// gave it.
struct frame {
	uint64_t address, module_base;
	std::string module, function, file;
	int line;
	bp_frame_trust trust;
};

struct thread {
	uint32_t tid;
	bool crashed;
	std::vector<frame> frames;
};

// One loaded module. Unlike frame::module, code_file keeps the whole path; symbols is the inverse
// of the model's no_symbol flag.
struct module {
	uint64_t base, size;
	std::string code_file, debug_file, debug_id, version;
	bool symbols;
};

// What the renderings show of one dump.
struct report {
	// The defaults stand when the dump has no crash or system information, so both writers can run
	// on a partly filled report.
	bool crashed = false;
	std::string reason, assertion, application, os, os_version, cpu;
	uint64_t address = 0;
	uint32_t time = 0;
	int cpu_count = 0;
	std::vector<module> modules;
	std::vector<thread> threads;
};

// Turns null into an empty string, as std::string must not be built from a null pointer, and gives
// the report its own copy that outlives the model's.
std::string
copy(const char *s)
{
	return s != nullptr ? s : "";
}

// Copies all that the renderings need out of the model, so that main can unload the dump before
// writing. Missing crash or system information is not a failure; those fields keep their defaults.
bool
read_model(bp_minidump_t *dump, report *r)
{
	bp_crashinfo ci = {};
	if (bp_minidump_crashinfo_get(dump, &ci)) {
		r->crashed = ci.crashed;
		r->reason = copy(ci.crash_reason);
		r->address = ci.crash_address;
		r->assertion = copy(ci.assertion);
		r->application = copy(ci.application);
		r->time = ci.time_date_stamp;
	}
	// Runs whether or not the call above succeeded, which is why ci starts zeroed. It has to
	// follow the copies, as they read strings ci points to.
	bp_minidump_crashinfo_deinit(&ci);
	bp_systeminfo si = {};
	if (bp_minidump_systeminfo_get(dump, &si)) {
		r->os = copy(si.os);
		r->os_version = copy(si.os_version);
		r->cpu = copy(si.cpu);
		r->cpu_count = si.cpu_count;
	}

	bp_minidump_module_iterator mi;
	bp_minidump_module_iterator_init(&mi, dump);
	bp_minidump_module m;
	// Any status other than OK ends the loop, and the modules read until then are kept. The thread
	// and frame loops work the same way.
	while (
	    bp_minidump_module_iterator_next(&mi, &m) == BP_MINIDUMP_ITER_OK) {
		r->modules.push_back({m.base_address, m.size, copy(m.code_file),
		    copy(m.debug_file), copy(m.debug_identifier),
		    copy(m.version), !m.no_symbol});
		// Releases this module before the next one is read into m; its strings were copied just
		// above.
		bp_minidump_module_deinit(&m);
	}

	bp_minidump_thread_iterator ti;
	bp_minidump_thread_iterator_init(&ti, dump);
	bp_minidump_thread_t t;
	while (
	    bp_minidump_thread_iterator_next(&ti, &t) == BP_MINIDUMP_ITER_OK) {
		// Starts with no frames; the inner loop adds them in the order the iterator yields them,
		// which is the numbering write_text prints.
		thread out = {t.tid, t.fault, {}};
		bp_minidump_frame_iterator fi;
		bp_minidump_frame_iterator_init(&fi, t.callstack, dump);
		bp_minidump_frame f;
		while (bp_minidump_frame_iterator_next(&fi, &f) ==
		    BP_MINIDUMP_ITER_OK) {
			out.frames.push_back({f.instruction_address,
			    f.module_base, copy(base_name(f.module_name)),
			    copy(f.function_name), copy(f.source_file_name),
			    f.source_line, f.trust});
			bp_minidump_frame_deinit(&f);
		}
		r->threads.push_back(std::move(out));
	}
	return true;
}

// Formats into the caller's buffer and returns it, so the call can stand as an argument. Two
// values in one call need two buffers. The longest result, "0x" and 16 digits, takes 19 bytes with
// its NUL.
char *
hex(char *buf, size_t size, uint64_t v)
{
	snprintf(buf, size, "0x%" PRIx64, v);
	return buf;
}

// Output callback of the JSON writer; userdata is the gzFile passed to qf_json_create. An empty
// write is answered without calling gzwrite, whose result of 0 also stands for an error.
bool
gz_write(qf_json_writer *w, const char *data, size_t length)
{
	auto gz = static_cast<gzFile>(w->userdata);
	return length == 0 ||
	    gzwrite(gz, data, (unsigned)length) == (int)length;
}

void
field_string(qf_json_writer *w, const char *name, const std::string &value)
{
	qf_json_object_field(w, name, QF_JSON_NUL_TERMINATED);
	qf_json_string(w, value.c_str(), value.size());
}

void
field_uint(qf_json_writer *w, const char *name, uint64_t value)
{
	qf_json_object_field(w, name, QF_JSON_NUL_TERMINATED);
	qf_json_uint(w, value);
}

// Addresses go out as hexadecimal strings, so readers that hold JSON numbers as doubles do not
// lose the low bits of a 64-bit value.
void
field_hex(qf_json_writer *w, const char *name, uint64_t value)
{
	char buf[24];
	field_string(w, name, hex(buf, sizeof buf, value));
}

// Writes the report as one JSON object. Results of the single writer calls are not looked at;
// success is decided at the end by qf_json_destroy and the closing newline.
bool
write_json(gzFile gz, const report &r)
{
	qf_json_writer *w = qf_json_create(json_levels, 0, false, gz_write, gz);
	if (w == nullptr)
		return false;
	qf_json_object_begin(w);
	field_string(w, "application", r.application);
	field_uint(w, "timestamp", r.time);
	qf_json_object_field(w, "crash", QF_JSON_NUL_TERMINATED);
	qf_json_object_begin(w);
	qf_json_object_field(w, "crashed", QF_JSON_NUL_TERMINATED);
	qf_json_bool(w, r.crashed);
	// Reason and address appear only for a crash, and an assertion only without one, so a reader
	// has to look at "crashed" first.
	if (r.crashed) {
		field_string(w, "reason", r.reason);
		field_hex(w, "address", r.address);
	} else if (!r.assertion.empty()) {
		field_string(w, "assertion", r.assertion);
	}
	qf_json_object_end(w);
	qf_json_object_field(w, "system", QF_JSON_NUL_TERMINATED);
	qf_json_object_begin(w);
	field_string(w, "os", r.os);
	field_string(w, "os_version", r.os_version);
	field_string(w, "cpu", r.cpu);
	// A negative count would turn into a huge unsigned number, so it is written as 0; the line
	// number of a frame is treated alike.
	field_uint(
	    w, "cpu_count", (uint64_t)(r.cpu_count > 0 ? r.cpu_count : 0));
	qf_json_object_end(w);

	qf_json_object_field(w, "threads", QF_JSON_NUL_TERMINATED);
	qf_json_array_begin(w);
	for (const thread &t : r.threads) {
		qf_json_array_element(w);
		qf_json_object_begin(w);
		field_uint(w, "id", t.tid);
		qf_json_object_field(w, "crashed", QF_JSON_NUL_TERMINATED);
		qf_json_bool(w, t.crashed);
		qf_json_object_field(w, "frames", QF_JSON_NUL_TERMINATED);
		qf_json_array_begin(w);
		for (const frame &f : t.frames) {
			qf_json_array_element(w);
			qf_json_object_begin(w);
			field_hex(w, "address", f.address);
			// The offset makes sense only against a known module: address 0x401234 in a module at
			// 0x400000 gives 0x1234. A frame outside all modules has just its address.
			if (!f.module.empty()) {
				field_string(w, "module", f.module);
				field_hex(
				    w, "offset", f.address - f.module_base);
			}
			if (!f.function.empty())
				field_string(w, "function", f.function);
			if (!f.file.empty()) {
				field_string(w, "file", f.file);
				field_uint(w, "line",
				    (uint64_t)(f.line > 0 ? f.line : 0));
			}
			field_string(w, "trust", trust_name(f.trust));
			qf_json_object_end(w);
		}
		qf_json_array_end(w);
		qf_json_object_end(w);
	}
	qf_json_array_end(w);

	qf_json_object_field(w, "modules", QF_JSON_NUL_TERMINATED);
	qf_json_array_begin(w);
	for (const module &m : r.modules) {
		qf_json_array_element(w);
		qf_json_object_begin(w);
		field_hex(w, "base", m.base);
		field_uint(w, "size", m.size);
		field_string(w, "code_file", m.code_file);
		field_string(w, "debug_file", m.debug_file);
		field_string(w, "debug_id", m.debug_id);
		if (!m.version.empty())
			field_string(w, "version", m.version);
		qf_json_object_field(w, "symbols", QF_JSON_NUL_TERMINATED);
		qf_json_bool(w, m.symbols);
		qf_json_object_end(w);
	}
	qf_json_array_end(w);
	qf_json_object_end(w);
	// The newline comes after the writer is finished, so it follows the complete document. gzputs
	// returns the number of characters written, here 1.
	return qf_json_destroy(w) == QF_ERR_NONE && gzputs(gz, "\n") == 1;
}

// One frame as "module!function [file : line]", "module + offset" or its
// bare address.
std::string
frame_text(const frame &f)
{
	// Lives only during this call; what hex returns is turned into a std::string before the
	// function ends.
	char buf[64];
	if (f.module.empty())
		return hex(buf, sizeof buf, f.address);
	if (f.function.empty())
		return f.module + " + " +
		    hex(buf, sizeof buf, f.address - f.module_base);
	// Gives, for example, "app.exe!main [main.c : 12]". Only the file's base name is shown here,
	// where the JSON keeps the path.
	std::string s = f.module + "!" + f.function;
	if (!f.file.empty())
		s += " [" + std::string(base_name(f.file.c_str())) + " : " +
		    std::to_string(f.line) + "]";
	return s;
}

bool
write_text(gzFile gz, const report &r)
{
	// Two buffers, because a module line prints its start and end address in a single gzprintf
	// call.
	char a[24], b[24];
	// Carries the first failure through the function: each later print runs only while ok is true,
	// and the frame loop stops as soon as it is false.
	bool ok =
	    gzprintf(gz,
	        "Application: %s\nOperating system: %s %s\nCPU: %s (%d)\n",
	        text_or(r.application.c_str(), "-"), text_or(r.os.c_str(), "-"),
	        r.os_version.c_str(), text_or(r.cpu.c_str(), "-"),
	        r.cpu_count) > 0;
	if (r.crashed)
		ok = ok &&
		    gzprintf(gz, "Crash reason: %s\nCrash address: %s\n",
		        r.reason.c_str(), hex(a, sizeof a, r.address)) > 0;
	else
		ok = ok &&
		    gzprintf(gz, "No crash recorded%s%s\n",
		        r.assertion.empty() ? "" : ": ",
		        r.assertion.c_str()) > 0;
	for (const thread &t : r.threads) {
		ok = ok &&
		    gzprintf(gz, "\nThread %" PRIu32 "%s\n", t.tid,
		        t.crashed ? " (crashed)" : "") > 0;
		for (size_t i = 0; ok && i < t.frames.size(); i++)
			ok = gzprintf(gz, "%3zu  %s (%s)\n", i,
			         frame_text(t.frames[i]).c_str(),
			         trust_name(t.frames[i].trust)) > 0;
	}
	ok = ok && gzputs(gz, "\nModules\n") > 0;
	// The second address is the exclusive end, base plus size: 0x400000 with size 0x1000 prints as
	// "0x400000 - 0x401000".
	for (const module &m : r.modules)
		ok = ok &&
		    gzprintf(gz, "%s - %s  %s  %s%s\n",
		        hex(a, sizeof a, m.base),
		        hex(b, sizeof b, m.base + m.size),
		        text_or(m.code_file.c_str(), "-"),
		        text_or(m.debug_id.c_str(), "-"),
		        m.symbols ? "" : "  (no symbols)") > 0;
	return ok;
}

constexpr char kProgram[] = "ravlen-render";

int
fail(const char *what, const char *detail)
{
	return render::fail(kProgram, what, detail);
}

} // namespace

int
main(int argc, char **argv)
{
	if (argc != 5)
		return fail(
		    "usage: ravlen-render <payload> <resource> <symbol root> "
		    "<download folder>",
		    nullptr);
	const std::string resource = argv[2];
	// The format is settled from the resource name before the payload is read, so an unknown
	// ending fails without loading anything.
	const bool json = render::ends_with(resource, "json.gz");
	if (!json && !render::ends_with(resource, "txt.gz"))
		return fail("unknown rendering", argv[2]);

	std::ifstream in(argv[1], std::ios::binary);
	if (!in)
		return fail("cannot read", argv[1]);
	// Read whole because both loaders work on memory. The string stays alive until main returns,
	// longer than the dump built from it.
	const std::string payload((std::istreambuf_iterator<char>(in)),
	    std::istreambuf_iterator<char>());

	bp_minidump_init(false);
	// An empty argument means no download folder; the path is set before the load.
	if (*argv[4] != '\0')
		bp_symbol_download_path_set(argv[4]);
	std::vector<std::string> folders = symbol_folders(argv[3]);
	// Holds pointers into the strings of folders, so folders must be complete before this is
	// filled and unchanged until the load is done.
	std::vector<const char *> paths;
	for (const std::string &f : folders)
		paths.push_back(f.c_str());

	bp_minidump_t *dump = nullptr;
	bp_minidump_error_t be = {};
	bool loaded;
	// The size test comes first so that memcmp does not read past a short payload. Anything
	// without the signature is loaded as a minidump, with its trailer cut off.
	if (payload.size() > sizeof plcrash_signature &&
	    memcmp(payload.data(), plcrash_signature,
	        sizeof plcrash_signature) == 0)
		// The model skips the trailer of a report itself.
		loaded = bp_minidump_load_plcrash_with_resolver(nullptr,
		    payload.data(), payload.size(), (unsigned)paths.size(),
		    paths.data(), nullptr, 0, &dump, &be);
	else
		loaded = bp_minidump_load(nullptr, payload.data(),
		    without_trailer(payload), paths.data(),
		    (unsigned)paths.size(), &dump, BP_LOAD_FROM_MEMORY, &be);
	if (!loaded)
		return fail("cannot load the dump", be.message);
	report r;
	read_model(dump, &r);
	// Possible before writing because the report owns copies of everything it shows.
	bp_minidump_unload(dump);

	// The callback's result tells write_resource whether the rendering was written without an
	// error.
	return render::write_resource(kProgram, resource, [&](gzFile gz) {
		return json ? write_json(gz, r) : write_text(gz, r);
	});
}
