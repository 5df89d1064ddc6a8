// Shared start-up of the fuzz targets: the library, once, silent.
#pragma once

#include "rovar/vx.h"

namespace vxtest {

inline void
QuietLibrary()
{
	static bool ready = [] {
		vx_config c = {};
		c.log_mask = 0;
		c.random.set = true;
		return vx_init(&c);
	}();
	(void)ready;
}

} // namespace vxtest
