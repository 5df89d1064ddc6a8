// What MinidumpProcessor::Process answers.
#pragma once

namespace dumpkit {

enum ProcessResult {
	PROCESS_OK = 0,
	PROCESS_ERROR_MINIDUMP_NOT_FOUND =
	    1, // reserved; Process never answers it
	PROCESS_ERROR_NO_MINIDUMP_HEADER = 2,
	PROCESS_ERROR_NO_THREAD_LIST = 3,
	PROCESS_ERROR_GETTING_THREAD = 4,
	PROCESS_ERROR_GETTING_THREAD_ID = 5,
	PROCESS_ERROR_DUPLICATE_REQUESTING_THREADS = 6,
	PROCESS_SYMBOL_SUPPLIER_INTERRUPTED = 7,
};

} // namespace dumpkit
