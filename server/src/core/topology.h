#pragma once
// CPU topology (sockets and cores by logical index) and the binding of units
// to the cores or sockets that the "pu" block assigns to their names.

#include <stdint.h>

struct json_object;
struct hwloc_bitmap_s;
struct rvl_cbuf;

typedef enum rvl_pu_affinity_type {
	RVL_PU_AFFINITY_TYPE_SOCKET = 0,
	RVL_PU_AFFINITY_TYPE_CORE = 1,
} rvl_pu_affinity_type_t;

// Discovers the topology: this machine's when synthetic is NULL, otherwise
// an hwloc synthetic description such as "pack:2 core:4 pu:2" (tests).
// Fatal errors end the process with status 1.
void rvl_pu_topology_init(const char *synthetic);
// Reads and checks the "pu" block; fatal errors end the process with status 1.
void rvl_pu_affinity_init(struct json_object *json);
// Reserves and binds CPUs for a unit being created; called with the topology
// lock held. cpuset receives the reservation (empty when not bound).
bool rvl_pu_reserve(
    uint32_t workload, const char *name, struct hwloc_bitmap_s *cpuset);
int rvl_pu_num_cores(void);
// The processors the process may run on: its affinity mask when the
// topology was discovered (before any unit was bound), at least 1. The
// default size of groups that should fill the machine they were given.
int rvl_pu_num_usable(void);
int rvl_pu_num_sockets(void);
// Load of a core or socket by logical index (tests and diagnostics).
unsigned int rvl_pu_core_load(int core);
unsigned int rvl_pu_socket_load(int socket);
// The "Cores:" text of the console listing; false after a CRIT for a core
// without socket (the text then ends with the "::" diagnostic).
bool rvl_pu_cores_print(
    struct rvl_cbuf **out, const struct hwloc_bitmap_s *cpuset);
struct hwloc_bitmap_s *rvl_pu_cpuset_alloc(void);
