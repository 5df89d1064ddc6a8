// Asset cache files: the type and global-variable caches of objects kept
// in "VXAF" files beside or apart from the objects.
#ifndef ROVAR_ASSET_H_
#define ROVAR_ASSET_H_

#include "vx.h"

bool vx_asset_monolithic_init(const vx_config *config);

#endif  // ROVAR_ASSET_H_
