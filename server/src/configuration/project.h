#pragma once
// What the tenancy records need of projects: the lookup by id that tokens
// make, and the name and flush that a universe's project list uses. The
// project records themselves, and the definitions of these functions, belong
// to the projects area (configuration/project*.cc); until it lands they are
// stand-ins in placeholders.cc.

#include <stdint.h>

struct rvl_project;
struct rvl_universe;

// The project with that id, or NULL.
struct rvl_project *rvl_project_from_id(uint64_t pid);
const char *rvl_project_name_get(const struct rvl_project *project);
// Flushes the project's column databases; bit 0 of flags silences its log
// lines.
void rvl_project_sync(struct rvl_project *project, int flags);
