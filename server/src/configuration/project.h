#pragma once
// What the tenancy records need of projects: the lookup by id that tokens
// make, and the name and flush that a universe's project list uses. The
// project records themselves, and the definitions of these functions, belong
// to the projects area (configuration/project*.cc); until it lands they are
// stand-ins in placeholders.cc.

#include <stdint.h>

#include "objstore_tenancy.h"

struct rvl_project;
struct rvl_universe;

// The project with that id, or NULL.
struct rvl_project *rvl_project_from_id(uint64_t pid);
const char *rvl_project_name_get(const struct rvl_project *project);
// Flushes the project's column databases; bit 0 of flags silences its log
// lines.
void rvl_project_sync(struct rvl_project *project, int flags);

// The object store's walk over every project of every universe (stops when
// cb returns false, and then returns false), and the transaction id a
// received id names in a project's rows.
bool rvl_project_objstore_foreach(bool (*cb)(const rvl_objstore_project_t *p, void *cl),
    void *cl);
bool rvl_project_object_id_from_rxid(rvl_ns_t *ns, uint64_t rxid, uint64_t *txid);
