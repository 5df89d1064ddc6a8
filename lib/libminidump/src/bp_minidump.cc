// The dump record: process-wide set-up, record initialisation, the minidump
// loader and unloading.
#include <sys/mman.h>

#include <cstdlib>
#include <exception>
#include <new>

#include "bp_minidump_internal.h"
#include "dumpkit/log.h"
#include "dumpkit/processor/minidump/logging.h"
#include "dumpkit/processor/symbols/basic_source_line_resolver.h"
#include "dumpkit/processor/symbols/source_line_resolver_base.h"
#include "dumpkit/processor/symbols/source_line_resolver_interface.h"
#include "dumpkit/processor/walk/minidump_processor.h"

const char *const kBpWindowsSymbolsX86 =
    "/opt/vexlund/ravlend/minidump/symbols/windows/x86";
const char *const kBpWindowsSymbolsX86_64 =
    "/opt/vexlund/ravlend/minidump/symbols/windows/x86_64";

namespace {

const char *g_download_path = "/var/kestrad/symbols";

// The symbolication diagnostics are collected per thread, so loading threads
// never share a buffer, and bounded, because scanning walkers log a line per
// stack word. Nothing reads them.
constexpr size_t kCollectorCap = 64 * 1024;
thread_local std::string t_info_log;
thread_local std::string t_err_log;

void
Collect(std::string *collector, std::string_view text)
{
	if (collector->size() >= kCollectorCap)
		return;
	collector->append(text.substr(0, kCollectorCap - collector->size()));
}

// The last error line of the reader, kept either way: a refusal names
// what it was about (a stream, a field). The message of a refusal is
// built in the thread's own buffer.
thread_local std::string t_last_error;
thread_local std::string t_refusal;

void
KeepLastError(dumpkit::LogLevel level, std::string_view text)
{
	if (level == dumpkit::LogLevel::kInfo)
		return;
	text = text.substr(0, 240);
	while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
		text.remove_suffix(1);
	t_last_error.assign(text);
}

void
CollectingSink(void *, dumpkit::LogLevel level, std::string_view text)
{
	KeepLastError(level, text);
	Collect(
	    level == dumpkit::LogLevel::kInfo ? &t_info_log : &t_err_log, text);
}

void
DroppingSink(void *, dumpkit::LogLevel level, std::string_view text)
{
	KeepLastError(level, text);
}

// A refusal: the prescribed text, then what the processing found.
const char *
Refusal(const char *text, const char *what)
{
	t_refusal = text;
	if (what != nullptr) {
		t_refusal += ": ";
		t_refusal += what;
	}
	if (!t_last_error.empty()) {
		t_refusal += what != nullptr ? " (" : ": ";
		t_refusal += t_last_error;
		if (what != nullptr)
			t_refusal += ")";
	}
	return t_refusal.c_str();
}

const char *
ProcessResultText(dumpkit::ProcessResult result)
{
	switch (result) {
	case dumpkit::PROCESS_ERROR_NO_MINIDUMP_HEADER:
		return "no minidump header";
	case dumpkit::PROCESS_ERROR_NO_THREAD_LIST:
		return "no thread list stream";
	case dumpkit::PROCESS_ERROR_GETTING_THREAD:
		return "a thread of the thread list stream cannot be read";
	case dumpkit::PROCESS_ERROR_GETTING_THREAD_ID:
		return "a thread's thread_id cannot be read";
	case dumpkit::PROCESS_ERROR_DUPLICATE_REQUESTING_THREADS:
		return "more than one requesting thread";
	case dumpkit::PROCESS_SYMBOL_SUPPLIER_INTERRUPTED:
		return "symbol lookup interrupted";
	default:
		return nullptr;
	}
}

// The results that refuse the dump's own streams; the others (a symbol
// store that could not be read, a file that could not be opened) say
// nothing of the dump.
bool
ProcessResultMalformed(dumpkit::ProcessResult result)
{
	switch (result) {
	case dumpkit::PROCESS_ERROR_NO_MINIDUMP_HEADER:
	case dumpkit::PROCESS_ERROR_NO_THREAD_LIST:
	case dumpkit::PROCESS_ERROR_GETTING_THREAD:
	case dumpkit::PROCESS_ERROR_GETTING_THREAD_ID:
	case dumpkit::PROCESS_ERROR_DUPLICATE_REQUESTING_THREADS:
		return true;
	default:
		return false;
	}
}

void
SetRawError(bp_minidump_error_t *be, const minidump_error_t &raw)
{
	if (raw.malformed)
		bp_minidump_error_refuse(be, raw.message);
	else
		bp_minidump_error_set(be, raw.message);
}

BP_CPU_ARCH
CpuArchOf(const std::string &cpu)
{
	static const char *const kNames[] = {
	    "x86", "amd64", "arm", "arm64", "mips"};
	for (int i = 0; i < BP_CPU_COUNT; ++i)
		if (cpu == kNames[i])
			return static_cast<BP_CPU_ARCH>(i);
	return BP_CPU_COUNT;
}

} // namespace

bp_minidump::~bp_minidump()
{
	if (dump_type == BP_DUMP_MINIDUMP)
		minidump_unload(&handle);
}

void
bp_minidump_error_set(
    bp_minidump_error_t *be, const char *message, uint64_t code)
{
	be->message = message;
	be->error_code = code;
	be->malformed = false;
}

void
bp_minidump_error_refuse(
    bp_minidump_error_t *be, const char *message, uint64_t code)
{
	bp_minidump_error_set(be, message, code);
	be->malformed = true;
}

void
bp_minidump_collectors_clear()
{
	t_info_log.clear();
	t_err_log.clear();
}

void
bp_minidump_init(bool verbose)
{
	dumpkit::SetLogSink(verbose ? CollectingSink : DroppingSink, nullptr);
	// Quiet, nothing keeps an INFO line: the walkers must not build one
	// (a line per scanned stack word, a tenth of a dump's load time).
	// ERROR lines stay on: a refusal names the last one.
	dumpkit::SetLogSeverityEnabled(
	    dumpkit::LogStream::SEVERITY_INFO, verbose);
}

void
bp_symbol_download_path_set(const char *path)
{
	g_download_path = path;
}

void
bp_minidump_symbols_forget(const char *root_prefix)
{
	dumpkit::SimpleSymbolSupplier::ForgetSymbMemoryBuffers(root_prefix);
}

void *
bp_minidump_resolver_create()
{
	try {
		return static_cast<dumpkit::SourceLineResolverInterface *>(
		    new dumpkit::BasicSourceLineResolver());
	} catch (const std::bad_alloc &) {
		return nullptr;
	}
}

void
bp_minidump_resolver_delete(void *resolver)
{
	delete static_cast<dumpkit::SourceLineResolverInterface *>(resolver);
}

size_t
bp_minidump_resolver_module_count(void *resolver)
{
	auto *base = dynamic_cast<dumpkit::SourceLineResolverBase *>(
	    static_cast<dumpkit::SourceLineResolverInterface *>(resolver));
	return base != nullptr ? base->module_count() : 0;
}

void
bp_minidump_initialize(std::unique_ptr<bp_minidump> &bpdump, unsigned num_path,
    const char **paths, BP_DUMP_TYPE t, bool with_supplier)
{
	bpdump = std::make_unique<bp_minidump>();
	bpdump->dump_type = t;
	// The roots, the download folder and a system folder a minidump
	// may add.
	bpdump->symbol_paths.reserve(num_path + 2);
	for (unsigned i = 0; i < num_path && paths[i]; ++i)
		bpdump->symbol_paths.emplace_back(paths[i]);
	if (g_download_path)
		bpdump->symbol_paths.emplace_back(g_download_path);
	if (with_supplier)
		bpdump->symbol_supplier =
		    std::make_unique<dumpkit::SimpleSymbolSupplier>(
		        bpdump->symbol_paths);
}

namespace {

bool
LoadMinidump(const char *dumpfile, const void *object, size_t objsize,
    const char **paths, unsigned num_path, std::unique_ptr<bp_minidump> &dump,
    unsigned flag, void *cached_resolver, bp_minidump_error_t *be)
{
	// The supplier is made once its roots are known, below.
	bp_minidump_initialize(dump, num_path, paths, BP_DUMP_MINIDUMP, false);
	minidump_error_t raw_error{};
	if (flag & BP_LOAD_FROM_FILE) {
		dump->dumpfile = dumpfile ? dumpfile : "";
		if (!minidump_load(dump->dumpfile.c_str(), nullptr,
		        &dump->handle, 0, FROM_FILE, &raw_error)) {
			SetRawError(be, raw_error);
			return false;
		}
		dump->md.emplace(dump->dumpfile, false, 16);
	} else if (flag & BP_LOAD_FROM_MEMORY) {
		// The raw view only reads here; it never writes through the pointer.
		if (!minidump_load(nullptr, const_cast<void *>(object),
		        &dump->handle, objsize, FROM_MEMORY, &raw_error)) {
			SetRawError(be, raw_error);
			return false;
		}
		dump->membuf.emplace(object, objsize);
		dump->md.emplace(*dump->membuf);
	} else {
		bp_minidump_error_set(be, "invalid flag");
		return false;
	}
	t_last_error.clear();
	if (!dump->md->Read()) {
		// In memory every byte is there: a stream that does not read
		// is malformed. A file's may fail to read.
		const char *text = Refusal(
		    "failed to read and validate minidump streams", nullptr);
		if (!(flag & BP_LOAD_FROM_FILE))
			bp_minidump_error_refuse(be, text);
		else
			bp_minidump_error_set(be, text);
		return false;
	}

	// Windows system symbols are searched last, by the process's bitness.
	int bits = -1;
	if (minidump_process_bitness(&dump->handle, &bits) &&
	    (bits == 32 || bits == 64)) {
		dump->symbol_paths.emplace_back(bits == 32
		        ? kBpWindowsSymbolsX86
		        : kBpWindowsSymbolsX86_64);
	}
	// The record's roots, which stay as they are from here on.
	dump->symbol_supplier =
	    std::make_unique<dumpkit::SimpleSymbolSupplier>(
	        &dump->symbol_paths);

	auto *resolver = static_cast<dumpkit::SourceLineResolverInterface *>(
	    cached_resolver);
	std::unique_ptr<dumpkit::SourceLineResolverInterface> own_resolver;
	if (!resolver) {
		own_resolver.reset(
		    static_cast<dumpkit::SourceLineResolverInterface *>(
		        bp_minidump_resolver_create()));
		resolver = own_resolver.get();
		// Without one every frame would go unnamed.
		if (!resolver) {
			bp_minidump_error_set(be, "out of memory", ENOMEM);
			return false;
		}
	}
	dumpkit::MinidumpProcessor processor(
	    dump->symbol_supplier.get(), resolver);
	dumpkit::ProcessResult result = processor.Process(&*dump->md,
	    &dump->process_state, (flag & BP_LOAD_CRASHED_THREAD_ONLY) != 0);
	own_resolver.reset();
	if (result != dumpkit::PROCESS_OK) {
		const char *text = Refusal(
		    "failed to process minidump", ProcessResultText(result));
		if (ProcessResultMalformed(result))
			bp_minidump_error_refuse(be, text);
		else
			bp_minidump_error_set(be, text);
		return false;
	}
	dump->cpu_arch = CpuArchOf(dump->process_state.system_info()->cpu);
	dump->cpu_arch_register = dump->cpu_arch;
	return true;
}

} // namespace

bool
bp_minidump_load_with_resolver(const char *dumpfile, const void *object,
    size_t objsize, const char **paths, unsigned num_path, bp_minidump_t **dump,
    unsigned flag, void *cached_resolver, bp_minidump_error_t *be)
{
	*dump = nullptr;
	bp_minidump_collectors_clear();
	std::unique_ptr<bp_minidump> record;
	try {
		if (!LoadMinidump(dumpfile, object, objsize, paths, num_path,
		        record, flag, cached_resolver, be))
			return false;
	} catch (const std::exception &) {
		bp_minidump_error_set(
		    be, "exception during minidump processing");
		return false;
	}
	bp_minidump_collectors_clear();
	*dump = record.release();
	return true;
}

bool
bp_minidump_load(const char *dumpfile, const void *object, size_t objsize,
    const char **paths, unsigned num_path, bp_minidump_t **dump, unsigned flag,
    bp_minidump_error_t *be)
{
	return bp_minidump_load_with_resolver(dumpfile, object, objsize, paths,
	    num_path, dump, flag, nullptr, be);
}

bool
bp_minidump_unload(bp_minidump_t *dump)
{
	if (!dump)
		return true;
	bool ok = true;
	switch (dump->dump_type) {
	case BP_DUMP_MINIDUMP:
		ok = minidump_unload(&dump->handle);
		break;
	case BP_DUMP_PLCRASHREPORTER: {
		bp_crashinfo &ci = dump->crash_info;
		bp_systeminfo &si = dump->system_info;
		for (char *text :
		    {ci.crash_reason, ci.assertion, ci.application})
			free(text);
		for (const char *text :
		    {si.os, si.os_short, si.os_version, si.cpu, si.cpu_info})
			free(const_cast<char *>(text));
		if (dump->from_file && dump->mem)
			munmap(const_cast<uint8_t *>(dump->mem), dump->len);
		dump->mem = nullptr;
		break;
	}
	default:
		break;
	}
	delete dump;
	return ok;
}

BP_CPU_ARCH
bp_minidump_cpu_arch(const bp_minidump_t *dump)
{
	return dump->cpu_arch;
}
BP_DUMP_TYPE
bp_minidump_type(const bp_minidump_t *dump)
{
	return dump->dump_type;
}
