// Publication through Concurrency Kit hash sets (ck_hs, single writer and
// lock-free readers). A writer fills an object, then puts it in the set; the
// set orders the slot's store after the object's bytes, and a reader's load
// of the slot before its reads of the object, with inline-assembly fences
// ThreadSanitizer cannot see. Under it, the writer releases the object's
// address before the put and a reader acquires it once the set hands the
// object over (in the set's compare callback, or after a get or an
// iteration step), which is the order the set gives: the reads of the object
// are not taken for races, and a write to an object after its publication
// still is.
#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

inline void
rvldb_hs_publish(const void *object)
{
#if defined(__SANITIZE_THREAD__)
	__tsan_release(const_cast<void *>(object));
#else
	(void)object;
#endif
}

inline void
rvldb_hs_received(const void *object)
{
#if defined(__SANITIZE_THREAD__)
	if (object != nullptr)
		__tsan_acquire(const_cast<void *>(object));
#else
	(void)object;
#endif
}
