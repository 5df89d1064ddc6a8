#include "asset.h"

// Asset files are not read yet: a configuration that asks for them fails
// start-up rather than silently running without its caches.
bool vx_asset_monolithic_init(const vx_config *config) {
  if ((config->asset_path != nullptr && config->asset_path[0] != '\0') || config->map.n_load != 0) {
    vx_log_error("asset cache files are not supported by this build\n");
    return false;
  }
  return true;
}
