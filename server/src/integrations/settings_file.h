#pragma once
// Settings files handed to outside programs (watcher scripts, the report
// generator): written only when their content differs, mode 0600.

#include <string>

// Makes file in dirfd hold exactly text. NULL on success, else what
// failed: "failed to open settings", "failed to create settings file",
// "failed to generate settings file" (short write) or "settings file is
// corrupt" (truncation failed).
const char *rvl_settings_file_sync(
    int dirfd, const char *file, const std::string &text);
