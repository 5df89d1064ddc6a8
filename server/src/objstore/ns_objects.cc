// The namespace's object table with its packed slots: a retained main
// object that only the namespace holds is kept as one word in its slot
// (format, disk, change time) instead of a record, and gets a record again
// when somebody looks it up.

#include <inttypes.h>
#include <stdint.h>

#include "base/invariant.h"
#include "base/log.h"
#include "base/lut.h"
#include "objstore/ns.h"
#include "objstore/object.h"
#include "objstore/object_impl.h"

namespace {

// Packed word: bit 0 set; bits 1-4 the format; bits 5-12 the backend's
// index plus one (0: not known); bits 13-46 the change time in seconds
// (0: not known). The upper bits stay clear, so a word is never the
// in-flight marker.
constexpr unsigned kFormatShift = 1;
constexpr uint64_t kFormatMask = 0xf;
constexpr unsigned kDiskShift = 5;
constexpr uint64_t kDiskMask = 0xff;
constexpr unsigned kCtimeShift = 13;
constexpr uint64_t kCtimeMask = (1ull << 34) - 1;

// What a record can be packed from: a transacted main object carrying no
// runtime state, no deletion and no loaded forks.
constexpr uint32_t kPackableFlags = RVL_OBJECT_F_TX | RVL_OBJECT_F_LOCATED |
    RVL_OBJECT_F_ATTACHMENTS_LOADED;

uint64_t
disk_index(const rvl_ns_t *ns, const rvl_ns_backend_t *nsb)
{
	if (nsb == nullptr)
		return 0;
	uint32_t n = __atomic_load_n(&ns->backends.length, __ATOMIC_ACQUIRE);
	for (uint32_t i = 0; i < n && i < kDiskMask; i++)
		if (ns->backends.value[i] == nsb)
			return i + 1;
	return 0;
}

rvl_ns_backend_t *
disk_of(const rvl_ns_t *ns, uint64_t index)
{
	uint32_t n = __atomic_load_n(&ns->backends.length, __ATOMIC_ACQUIRE);
	if (index == 0 || index > n)
		return nullptr;
	return static_cast<rvl_ns_backend_t *>(ns->backends.value[index - 1]);
}

void *
pack_word(const rvl_object_t *obj)
{
	uint64_t format = (uint64_t)obj->loc.format;
	if (format > kFormatMask)
		return nullptr;
	int64_t ctime = obj->stat.ost_ctime;
	uint64_t t = ctime > 0 && (uint64_t)ctime <= kCtimeMask
	    ? (uint64_t)ctime
	    : 0;
	uint64_t word = 1u | format << kFormatShift |
	    disk_index(obj->loc.ns, obj->backend) << kDiskShift |
	    t << kCtimeShift;
	return reinterpret_cast<void *>((uintptr_t)word);
}

// The namespace's reference and the packing caller's.
bool
namespace_and_caller_hold(void *cl)
{
	return rvl_object_refs(static_cast<rvl_object_t *>(cl)) == 2;
}

// Under the table's read lock: a record found gains the caller's reference
// before anybody can pack it.
struct lookup {
	void *ctx;
};

void
take_reference(void *v, void *cl)
{
	if (rvl_ns_slot_present(v) && !rvl_ns_slot_packed(v))
		rvl_object_addref(static_cast<rvl_object_t *>(v),
		    static_cast<lookup *>(cl)->ctx);
}

} // namespace

int64_t
rvl_ns_slot_ctime(const void *v)
{
	if (!rvl_ns_slot_present(v))
		return 0;
	if (!rvl_ns_slot_packed(v))
		return __atomic_load_n(
		    &static_cast<const rvl_object_t *>(v)->stat.ost_ctime,
		    __ATOMIC_RELAXED);
	return (int64_t)(((uintptr_t)v >> kCtimeShift) & kCtimeMask);
}

rvl_object_t *
rvl_ns_object_get(rvl_ns_t *ns, uint64_t id, void *ctx)
{
	lookup l = {ctx};
	for (;;) {
		void *v =
		    rvl_lut_get_with(&ns->objects, id, take_reference, &l);
		if (!rvl_ns_slot_present(v))
			return nullptr;
		if (!rvl_ns_slot_packed(v))
			return static_cast<rvl_object_t *>(v);
		uint64_t word = (uintptr_t)v;
		rvl_error_t e;
		// The namespace's reference, then the caller's.
		rvl_trace_t *trace = rvl_trace_allocate(ns, id,
		    RVL_OBJECT_F_TX, __func__, __LINE__, ns, &e);
		if (trace == nullptr) {
			RVL_NS_LOG(RVL_LOG_ERROR, ns,
			    "Cannot load object %" PRIx64 ": %s\n", id,
			    rvl_error_message(&e));
			return nullptr;
		}
		rvl_object_t *obj = &trace->obj;
		obj->loc.format = (rvl_object_format_t)(
		    (word >> kFormatShift) & kFormatMask);
		obj->backend = disk_of(ns, (word >> kDiskShift) & kDiskMask);
		obj->stat.ost_ctime =
		    (int64_t)((word >> kCtimeShift) & kCtimeMask);
		rvl_object_addref(obj, ctx);
		if (rvl_lut_swap(&ns->objects, id, v, obj, nullptr, nullptr))
			return obj;
		// The slot changed meanwhile (another lookup made the record,
		// or the object was deleted): look again.
		rvl_refcount_del(&obj->refs, __func__, __LINE__, ctx);
		rvl_refcount_del(&obj->refs, __func__, __LINE__, ns);
		rvl_trace_free(trace);
	}
}

bool
rvl_ns_object_pack(rvl_object_t *obj)
{
	if (obj->loc.name != nullptr)
		return false;
	uint32_t f = __atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE);
	if ((f & RVL_OBJECT_F_TX) == 0 || (f & ~kPackableFlags) != 0 ||
	    __atomic_load_n(&obj->state, __ATOMIC_ACQUIRE) != 0 ||
	    __atomic_load_n(&obj->context, __ATOMIC_ACQUIRE) != nullptr)
		return false;
	// A closer may hold the lists' lock itself: a busy lock means the
	// record is in use and stays.
	rvl_trace_t *trace = rvl_trace_of(obj);
	if (pthread_mutex_trylock(&trace->lock) != 0)
		return false;
	bool forks = trace->resources != nullptr ||
	    trace->attachments != nullptr || trace->n_attachments != 0;
	pthread_mutex_unlock(&trace->lock);
	if (forks)
		return false;
	void *word = pack_word(obj);
	rvl_ns_t *ns = obj->loc.ns;
	if (word == nullptr ||
	    !rvl_lut_swap(&ns->objects, obj->loc.id.value, obj, word,
	        namespace_and_caller_hold, obj))
		return false;
	// The caller's reference still holds the record.
	rvl_refcount_del(&obj->refs, __func__, __LINE__, ns);
	return true;
}

size_t
rvl_ns_objects_footprint(rvl_ns_t *ns)
{
	size_t bytes = (size_t)ns->objects.capacity * sizeof(void *);
	struct rvl_lut_iterator it;
	void *v;
	rvl_lut_iterator_init(&it, &ns->objects);
	while (rvl_lut_iterator_next(&it, &v))
		if (rvl_ns_slot_present(v) && !rvl_ns_slot_packed(v))
			bytes += sizeof(rvl_trace_t);
	return bytes;
}
