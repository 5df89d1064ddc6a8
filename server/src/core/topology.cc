// CPU topology discovery, the "pu" block and the reservation of cores or
// sockets for units by name.
#include <errno.h>
#include <hwloc.h>
#include <sched.h>
#include <json-c/json.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/cbuf.h"
#include "core/topology.h"
#include "base/log.h"

#include "base/config.h"

namespace {

struct pu_socket;

// A core's position in core_resource is its hwloc logical index, the number used in the "pu"
// block.
struct pu_core {
	hwloc_obj_t object;
	hwloc_bitmap_t cpuset; // the core's first hardware thread
	// Units bound here so far. rvl_pu_reserve picks the lowest, and the count goes back to zero
	// only with a new discovery.
	unsigned int load;
	uint32_t workload;
	bool reserved;
	pu_socket *socket;
};

struct pu_socket {
	hwloc_obj_t object;
	// Points into core_resource, which therefore must not be resized once these are filled in.
	std::vector<pu_core *> core;
	uint32_t workload;
	int n_core;
	int n_idle;
	unsigned int load;
};

struct rvl_pu_affinity {
	rvl_pu_affinity_type_t type;
	// Positions in core_resource or socket_resource, depending on type.
	std::vector<unsigned int> indexes;
};

hwloc_topology_t topology;
// Built once and kept for the life of the process.
std::vector<pu_core> &core_resource = *new std::vector<pu_core>();
std::vector<pu_socket> &socket_resource = *new std::vector<pu_socket>();
// While this is null, rvl_pu_reserve leaves units unbound.
std::map<std::string, rvl_pu_affinity> *affinities;
int usable_processors = 1;

// Callers carry on without a return of their own, relying on this not coming back.
[[noreturn]] void
fatal(int level, const char *msg)
{
	rvl_log(level, "%s", msg);
	rvl_exit_failure();
}

// Lets rvl_pu_topology_init run more than once. The affinities go too, as their indexes refer to
// the old tables, so rvl_pu_affinity_init has to run again afterwards.
void
reset()
{
	for (auto &c : core_resource)
		hwloc_bitmap_free(c.cpuset);
	core_resource.clear();
	socket_resource.clear();
	if (topology != nullptr)
		hwloc_topology_destroy(topology);
	topology = nullptr;
	delete affinities;
	affinities = nullptr;
}

int
count_of(hwloc_obj_type_t type)
{
	// hwloc has no single depth for a type that is absent or spread over several levels. Both
	// cases give -1, which fails the callers' "< 1" tests.
	int depth = hwloc_get_type_depth(topology, type);

	if (depth == HWLOC_TYPE_DEPTH_UNKNOWN ||
	    depth == HWLOC_TYPE_DEPTH_MULTIPLE)
		return -1;
	return (int)hwloc_get_nbobjs_by_depth(topology, (unsigned int)depth);
}

// Processors in the calling thread's affinity mask (a process started
// under taskset or in a cpuset-limited container may use fewer than are
// online); the online count when the mask cannot be read.
int
count_usable()
{
	// cpu_set_t has a fixed size, so the call can fail on a very large machine. The online count
	// then serves, or 1 if that is unknown too.
	cpu_set_t set;
	CPU_ZERO(&set);
	if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
		return CPU_COUNT(&set);
	long n = sysconf(_SC_NPROCESSORS_ONLN);
	return n > 0 ? (int)n : 1;
}

} // namespace

void
rvl_pu_topology_init(const char *synthetic)
{
	reset();
	usable_processors = count_usable();
	if (hwloc_topology_init(&topology) != 0)
		fatal(RVL_LOG_EMERG,
		    "Failed to initialize topology detection.\n");
	// Filters and the synthetic description have to be set between init and load. Failure here is
	// just a warning because cores and sockets are found without the I/O objects.
	if (hwloc_topology_set_io_types_filter(
	        topology, HWLOC_TYPE_FILTER_KEEP_IMPORTANT) != 0)
		rvl_log(
		    RVL_LOG_WARNING, "Failed to determine backing devices.\n");
	if (synthetic != nullptr &&
	    hwloc_topology_set_synthetic(topology, synthetic) != 0)
		fatal(
		    RVL_LOG_EMERG, "Failed to extract topology information.\n");
	if (hwloc_topology_load(topology) != 0)
		fatal(
		    RVL_LOG_EMERG, "Failed to extract topology information.\n");

	int n_sockets = count_of(HWLOC_OBJ_PACKAGE);
	if (n_sockets < 1)
		fatal(RVL_LOG_ERROR, "Failed to detect number of sockets.\n");
	rvl_log(RVL_LOG_INFO, "Detected %d sockets.\n", n_sockets);
	int n_cores = count_of(HWLOC_OBJ_CORE);
	if (n_cores < 1)
		fatal(RVL_LOG_ERROR, "Failed to detect number of cores.\n");
	rvl_log(RVL_LOG_INFO, "Detected %d cores.\n", n_cores);

	// reset() emptied both vectors, so the new entries start zeroed: no load, not reserved, no
	// socket. They get their full size before any address is taken, which keeps the cross pointers
	// valid.
	core_resource.resize((size_t)n_cores);
	socket_resource.resize((size_t)n_sockets);
	for (int i = 0; i < n_cores; i++) {
		pu_core &c = core_resource[(size_t)i];

		c.object = hwloc_get_obj_by_type(
		    topology, HWLOC_OBJ_CORE, (unsigned)i);
		if (c.object == nullptr)
			fatal(RVL_LOG_EMERG, "Failed to look-up core.\n");
		// The object's own set belongs to hwloc and singlify edits in place, hence the copy. With
		// "pack:2 core:4 pu:2", core 1 covers processors 2 and 3 and keeps 2.
		c.cpuset = hwloc_bitmap_dup(c.object->cpuset);
		if (c.cpuset == nullptr)
			fatal(RVL_LOG_EMERG,
			    "Unable to allocate memory for cpu bitmap\n");
		hwloc_bitmap_singlify(c.cpuset);
	}
	for (int i = 0; i < n_sockets; i++) {
		pu_socket &s = socket_resource[(size_t)i];

		s.object = hwloc_get_obj_by_type(
		    topology, HWLOC_OBJ_PACKAGE, (unsigned)i);
		if (s.object == nullptr) {
			rvl_log(RVL_LOG_EMERG,
			    "Failed to extract socket %u representation.\n",
			    (unsigned)i);
			rvl_exit_failure();
		}
		for (auto &c : core_resource) {
			// An empty set counts as included in every set, so a core without processors would be
			// claimed by each socket in turn. A core that matches no socket keeps a null pointer,
			// which later code tests for.
			if (!hwloc_bitmap_iszero(c.object->cpuset) &&
			    hwloc_bitmap_isincluded(
			        c.object->cpuset, s.object->cpuset)) {
				s.core.push_back(&c);
				c.socket = &s;
			}
		}
		if (s.core.empty()) {
			rvl_log(RVL_LOG_EMERG,
			    "Failed to extract core count for socket %u.\n",
			    (unsigned)i);
			rvl_exit_failure();
		}
		s.n_core = s.n_idle = (int)s.core.size();
		rvl_log(RVL_LOG_INFO, "Socket %u has %d cores.\n", (unsigned)i,
		    s.n_core);
	}
}

static bool
int_list(struct json_object *list)
{
	// An empty list passes, so callers check the length themselves.
	if (!json_object_is_type(list, json_type_array))
		return false;
	for (size_t i = 0; i < json_object_array_length(list); i++)
		if (!json_object_is_type(
		        json_object_array_get_idx(list, i), json_type_int))
			return false;
	return true;
}

void
rvl_pu_affinity_init(struct json_object *json)
{
	struct json_object *block;

	// The topology must be discovered first, since the numbers are checked against its tables. The
	// map exists even without a "pu" block; names are then simply not found and their units stay
	// unbound.
	affinities =
	    new (std::nothrow) std::map<std::string, rvl_pu_affinity>();
	if (affinities == nullptr)
		fatal(RVL_LOG_ERROR, "Error initializing pu affinities\n");
	if (json == nullptr || !json_object_object_get_ex(json, "pu", &block) ||
	    !json_object_is_type(block, json_type_object))
		return;
	json_object_object_foreach(block, key, value)
	{
		struct json_object *cores, *sockets;
		rvl_pu_affinity aff;

		if (!json_object_is_type(value, json_type_object))
			fatal(RVL_LOG_ERROR,
			    "PU affinity blocks must be JSON objects\n");
		bool has_core =
		    json_object_object_get_ex(value, "core", &cores);
		bool has_socket =
		    json_object_object_get_ex(value, "socket", &sockets);
		if (has_core) {
			if (!int_list(cores))
				fatal(RVL_LOG_ERROR,
				    "PU core value must be a list of ints\n");
			if (json_object_array_length(cores) == 0)
				fatal(RVL_LOG_ERROR,
				    "Affinity list must not be empty\n");
			aff.type = RVL_PU_AFFINITY_TYPE_CORE;
			for (size_t i = 0; i < json_object_array_length(cores);
			     i++) {
				int64_t n = json_object_get_int64(
				    json_object_array_get_idx(cores, i));

				if (n < 0)
					fatal(RVL_LOG_ERROR,
					    "Core values must be "
					    "non-negative\n");
				if (n >= (int64_t)core_resource.size()) {
					rvl_log(RVL_LOG_ERROR,
					    "Invalid core number %d\n", (int)n);
					rvl_exit_failure();
				}
				pu_core &c = core_resource[(size_t)n];
				// The mark is set while the list is being read, so a number repeated within one
				// list is refused just like one claimed by two names.
				if (c.reserved) {
					rvl_log(RVL_LOG_ERROR,
					    "Core %d has been reserved by "
					    "multiple processing units\n",
					    (int)n);
					rvl_exit_failure();
				}
				c.reserved = true;
				aff.indexes.push_back((unsigned int)n);
			}
		}
		if (has_socket) {
			if (has_core)
				fatal(RVL_LOG_ERROR,
				    "PUs may only specify core or socket "
				    "affinity but not both\n");
			if (!int_list(sockets))
				fatal(RVL_LOG_ERROR,
				    "PU socket value must be a list of ints\n");
			if (json_object_array_length(sockets) == 0)
				fatal(RVL_LOG_ERROR,
				    "Affinity list must not be empty\n");
			aff.type = RVL_PU_AFFINITY_TYPE_SOCKET;
			for (size_t i = 0;
			     i < json_object_array_length(sockets); i++) {
				int64_t n = json_object_get_int64(
				    json_object_array_get_idx(sockets, i));

				if (n < 0)
					fatal(RVL_LOG_ERROR,
					    "Socket values must be "
					    "non-negative\n");
				if (n >= (int64_t)socket_resource.size()) {
					rvl_log(RVL_LOG_ERROR,
					    "Invalid socket number %d\n",
					    (int)n);
					rvl_exit_failure();
				}
				// Sockets get no reserved mark, so several names may share one.
				aff.indexes.push_back((unsigned int)n);
			}
		}
		// With neither key the type was never set, so nothing is stored and units of this name
		// stay unbound.
		if (!has_core && !has_socket)
			continue;
		(*affinities)[key] = aff;
	}
}

// Affects the calling thread alone, so rvl_pu_reserve has to run on the thread whose binding is
// meant to change.
static bool
bind(hwloc_const_bitmap_t set)
{
	return hwloc_set_cpubind(topology, set, HWLOC_CPUBIND_THREAD) == 0;
}

bool
rvl_pu_reserve(
    uint32_t workload, const char *name, struct hwloc_bitmap_s *cpuset)
{
	// Cleared first, so the early returns below report success with an empty set, which means "not
	// bound".
	hwloc_bitmap_zero(cpuset);
	if (affinities == nullptr || !rvl_config_affinity)
		return true;
	auto it = affinities->find(name);
	if (it == affinities->end())
		return true;
	const rvl_pu_affinity &aff = it->second;

	if (aff.type == RVL_PU_AFFINITY_TYPE_CORE) {
		pu_core *best = nullptr;
		unsigned int index = 0;

		// The strict comparison lets the first listed core win a tie. For the list 2, 5 with no
		// load yet, successive units get 2, 5, 2, 5.
		for (unsigned int i : aff.indexes) {
			if (best == nullptr ||
			    core_resource[i].load < best->load) {
				best = &core_resource[i];
				index = i;
			}
		}
		hwloc_bitmap_copy(cpuset, best->cpuset);
		if (!bind(cpuset)) {
			if (errno == ENOSYS)
				rvl_log(RVL_LOG_EMERG,
				    "Core binding is not supported\n");
			else
				rvl_log(RVL_LOG_EMERG,
				    "Error binding to core %u\n", index);
			rvl_log(
			    RVL_LOG_ERROR, "Unable to affine PU %s\n", name);
			hwloc_bitmap_zero(cpuset);
			return false;
		}
		// Counted after the binding has succeeded, so a failed attempt does not make the core look
		// busier.
		best->load++;
		best->workload |= workload;
		// The socket's load rises as well, which steers later socket choices away from sockets
		// with busy cores.
		if (best->socket != nullptr) {
			best->socket->load++;
			best->socket->workload |= workload;
		}
		return true;
	}
	if (aff.type == RVL_PU_AFFINITY_TYPE_SOCKET) {
		pu_socket *best = nullptr;
		long index = 0;

		for (unsigned int i : aff.indexes) {
			if (best == nullptr ||
			    socket_resource[i].load < best->load) {
				best = &socket_resource[i];
				index = i;
			}
		}
		std::vector<pu_core *> taken;
		// The whole "pu" block was read before this point, so reserved cores are left out wherever
		// their entry stood in it. With "pack:2 core:4 pu:2" and core 1 reserved, socket 0 yields
		// processors 0, 4 and 6.
		for (pu_core *c : best->core) {
			if (c->reserved)
				continue;
			hwloc_bitmap_or(cpuset, cpuset, c->cpuset);
			taken.push_back(c);
		}
		// Reached when core lists have reserved the whole socket. Nothing was added, so cpuset is
		// still empty.
		if (taken.empty()) {
			rvl_log(RVL_LOG_ERROR, "Unable to bind to any cores\n");
			rvl_log(
			    RVL_LOG_ERROR, "Unable to affine PU %s\n", name);
			return false;
		}
		for (pu_core *c : taken) {
			c->load++;
			c->workload |= workload;
		}
		if (!bind(cpuset)) {
			if (errno == ENOSYS)
				rvl_log(RVL_LOG_EMERG,
				    "Socket binding is not supported\n");
			else
				rvl_log(RVL_LOG_EMERG,
				    "Error binding to socket %li\n", index);
			rvl_log(
			    RVL_LOG_ERROR, "Unable to affine PU %s\n", name);
			hwloc_bitmap_zero(cpuset);
			return false;
		}
		best->load++;
		best->workload |= workload;
		return true;
	}
	rvl_log(RVL_LOG_EMERG, "Unrecognized affinity type\n");
	rvl_log(RVL_LOG_ERROR, "Unable to affine PU %s\n", name);
	return false;
}

int
rvl_pu_num_cores(void)
{
	return (int)core_resource.size();
}

int
rvl_pu_num_usable(void)
{
	return usable_processors;
}

int
rvl_pu_num_sockets(void)
{
	return (int)socket_resource.size();
}

unsigned int
rvl_pu_core_load(int core)
{
	// at() throws std::out_of_range for a bad index, including a negative one, which the cast
	// turns into a huge value.
	return core_resource.at((size_t)core).load;
}

unsigned int
rvl_pu_socket_load(int socket)
{
	return socket_resource.at((size_t)socket).load;
}

struct hwloc_bitmap_s *
rvl_pu_cpuset_alloc(void)
{
	// The caller owns the bitmap and frees it with hwloc_bitmap_free; it is null when memory runs
	// out.
	return hwloc_bitmap_alloc();
}

bool
rvl_pu_cores_print(rvl_cbuf **out, const struct hwloc_bitmap_s *cpuset)
{
	if (hwloc_bitmap_iszero(cpuset)) {
		rvl_cbuf_printf(out, "Any");
		return true;
	}
	for (const pu_core &c : core_resource) {
		// Comparing with the core's first thread is enough, since reservations are built from
		// these same sets. For "pack:2 core:4 pu:2", a unit on the second socket's first core
		// prints "socket(1)/core(4) ", as core numbers run across the machine.
		if (!hwloc_bitmap_intersects(cpuset, c.cpuset))
			continue;
		if (c.socket == nullptr) {
			rvl_cbuf_printf(out,
			    ":: Unable to identify socket for core %u",
			    c.object->logical_index);
			rvl_log(RVL_LOG_CRIT,
			    "Unable to identify socket for core %u",
			    c.object->logical_index);
			return false;
		}
		rvl_cbuf_printf(out, "socket(%u)/core(%u) ",
		    c.socket->object->logical_index, c.object->logical_index);
	}
	return true;
}
