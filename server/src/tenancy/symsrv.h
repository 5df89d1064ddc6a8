#pragma once
// Symbol-server settings files of a project, read by the separate
// symbol-download daemon: "kestrad.conf" and "whitelist.txt" in the
// project's "kestrad" namespace, replaced in one step each, removed with
// the last symbol-server object.

#include <string>

#include "base/error.h"

struct rvl_project;

// The settings document: url and whitelist path escaped, the stored
// settings member text parsed and copied.
bool rvl_symsrv_settings_text(std::string *out, const char *url,
    const char *whitelist_dir, const char *settings, rvl_error_t *error);
bool rvl_symsrv_write(struct rvl_project *p, const char *url,
    const char *settings, const char *whitelist, rvl_error_t *error);
bool rvl_symsrv_delete(struct rvl_project *p, rvl_error_t *error);

void _mox_i_register_symsrv_1(void);
