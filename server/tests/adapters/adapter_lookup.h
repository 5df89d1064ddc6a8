// The format adapter of a format, found in the linker set the object store
// walks at start-up, for tests that drive an adapter without the store.
#pragma once

#include "objstore/object.h"

extern const rvl_object_adapter_t *const __start_rvl_object_adapters_section[];
extern const rvl_object_adapter_t *const __stop_rvl_object_adapters_section[];

namespace rvl_test {

inline const rvl_object_adapter_t *
adapter_of(rvl_object_format_t format)
{
	for (auto *a = __start_rvl_object_adapters_section;
	     a < __stop_rvl_object_adapters_section; a++)
		if ((*a)->format == format)
			return *a;
	return nullptr;
}

} // namespace rvl_test
