// The dump record behind bp_minidump_t, shared by the loaders and readers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dumpkit/processor/minidump/byte_stream.h"
#include "dumpkit/processor/minidump/minidump.h"
#include "dumpkit/processor/supplied/code_modules_path.h"
#include "dumpkit/processor/supplied/crash_thread.h"
#include "dumpkit/processor/walk/process_state.h"
#include "dumpkit/processor/walk/simple_symbol_supplier.h"
#include "libminidump/bp_minidump.h"

// Members are declared so that destruction runs threads, module list,
// process state (its frames point into its own module copy), supplier,
// minidump reader, then the stream the reader reads from.
struct bp_minidump {
	bp_minidump() = default;
	~bp_minidump();
	bp_minidump(const bp_minidump &) = delete;
	bp_minidump &operator=(const bp_minidump &) = delete;

	std::string dumpfile;
	// Made in place by the minidump loader.
	std::optional<dumpkit::ByteStream> membuf;
	std::optional<dumpkit::Minidump> md;
	std::vector<std::string> symbol_paths;
	std::unique_ptr<dumpkit::SimpleSymbolSupplier> symbol_supplier;
	dumpkit::ProcessState process_state;
	std::unique_ptr<dumpkit::CodeModulesPath> modules;
	std::vector<std::unique_ptr<dumpkit::CrashThread>> threads;
	BP_CPU_ARCH cpu_arch = BP_CPU_COUNT;
	BP_CPU_ARCH cpu_arch_register = BP_CPU_COUNT;
	BP_DUMP_TYPE dump_type = BP_DUMP_MINIDUMP;
	minidump_t handle{};          // raw view (minidump loads only)
	const uint8_t *mem = nullptr; // PLCrashReporter report bytes
	size_t len = 0;
	bool from_file = false; // mem was mapped by the loader
	std::string uuid;
	// The process state's modules without symbols, sorted when the
	// module iterator first asks.
	std::vector<const dumpkit::CodeModule *> without_symbols;
	bool without_symbols_sorted = false;
	bp_crashinfo crash_info{};   // PLCrashReporter only; strings owned here
	bp_systeminfo system_info{}; // PLCrashReporter only; strings owned here
};

// A failure that says nothing of the input: the same input may load later.
void bp_minidump_error_set(
    bp_minidump_error_t *be, const char *message, uint64_t code = 0);
// The input refused as malformed.
void bp_minidump_error_refuse(
    bp_minidump_error_t *be, const char *message, uint64_t code = 0);

// Creates a fresh record in `bpdump` (destroying what it held) with the
// search roots and, unless the caller makes it later, a symbol supplier
// over them.
void bp_minidump_initialize(std::unique_ptr<bp_minidump> &bpdump,
    unsigned num_path, const char **paths, BP_DUMP_TYPE t,
    bool with_supplier = true);

// Empties the calling thread's diagnostic collectors.
void bp_minidump_collectors_clear();

// The Windows system-symbol directories appended by process bitness.
extern const char *const kBpWindowsSymbolsX86;
extern const char *const kBpWindowsSymbolsX86_64;
