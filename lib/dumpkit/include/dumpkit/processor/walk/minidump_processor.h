// Turns a read Minidump into a ProcessState: times, system description,
// crash reason and address, assertion, module lists, and one walked and
// symbolized call stack per thread (or only the requesting thread's).
#pragma once

#include <cstdint>
#include <string>

#include "dumpkit/processor/walk/process_result.h"

namespace dumpkit {

class Minidump;
class ProcessState;
class SourceLineResolverInterface;
class StackFrameSymbolizer;
class SymbolSupplier;
struct SystemInfo;

class MinidumpProcessor {
public:
	// The supplier and resolver stay the caller's and must outlive the processor.
	MinidumpProcessor(
	    SymbolSupplier *supplier, SourceLineResolverInterface *resolver);
	~MinidumpProcessor();
	MinidumpProcessor(const MinidumpProcessor &) = delete;
	MinidumpProcessor &operator=(const MinidumpProcessor &) = delete;

	// The dump must outlive the state's thread memory entries.
	ProcessResult Process(Minidump *dump, ProcessState *process_state,
	    bool walk_crashed_thread_only);

	static bool GetCPUInfo(Minidump *dump, SystemInfo *info);
	static bool GetOSInfo(Minidump *dump, SystemInfo *info);
	static bool GetProcessCreateTime(
	    Minidump *dump, uint32_t *process_create_time);
	// The crash reason text; sets *address (when given) to the address the crash concerns.
	static std::string GetCrashReason(Minidump *dump, uint64_t *address);
	static std::string GetAssertion(Minidump *dump);

private:
	StackFrameSymbolizer *frame_symbolizer_;
	bool own_frame_symbolizer_;
	bool enable_exploitability_;
	bool enable_objdump_;
};

} // namespace dumpkit
