// Silences dumpkit in fuzz targets: the readers' warnings and diagnostic
// lines go to a sink that drops them, so no input pays for writing them.
// Targets whose code logs through BPLOG also switch its severities off, which
// spares the formatting as well (logging.h).
#pragma once

#include <string_view>

#include "dumpkit/log.h"
#include "fuzz_support.h"

namespace dumpkit_test {

inline void
FuzzQuiet()
{
	static const bool done = [] {
		rvl_fuzz_quiet();
		dumpkit::SetLogSink(
		    [](void *, dumpkit::LogLevel, std::string_view) {},
		    nullptr);
		return true;
	}();
	(void)done;
}

} // namespace dumpkit_test
