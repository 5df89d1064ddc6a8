/*
 * Maps two shared 32-bit words from a descriptor number found in the environment and publishes
 * state changes through them. Attaching yields null when the variable is missing or unusable. One
 * shutdown callback is also kept, null until registered.
 */
#include <errno.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "core/heartbeat.h"

static rvl_heartbeat_shutdown_fn *shutdown_fn;

struct rvl_heartbeat *
rvl_heartbeat_attach(void)
{
	const char *env = getenv("GIMLI_HB_FD");
	struct stat st;

	if (env == nullptr || *env == '\0')
		return nullptr;
	char *end;
	// strtol reports overflow through errno but never clears it.
	errno = 0;
	long fd = strtol(env, &end, 10);
	if (errno != 0 || *end != '\0' || fd < 0 || fd > INT32_MAX ||
	    fstat((int)fd, &st) != 0 || st.st_size < 8)
		return nullptr;
	void *p =
	    mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
	if (p == MAP_FAILED)
		return nullptr;
	auto *hb = static_cast<rvl_heartbeat *>(malloc(sizeof(rvl_heartbeat)));
	if (hb == nullptr) {
		munmap(p, 8);
		return nullptr;
	}
	hb->word = static_cast<volatile uint32_t *>(p);
	return hb;
}

void
rvl_heartbeat_set_state(struct rvl_heartbeat *hb, uint32_t state)
{
	__atomic_store_n(&hb->word[0], state, __ATOMIC_RELEASE);
	// Counted after the state is stored, so a reader that acquires the new count sees that state
	// or a later one.
	__atomic_fetch_add(&hb->word[1], 1u, __ATOMIC_RELEASE);
}

void
rvl_heartbeat_shutdown_register(rvl_heartbeat_shutdown_fn *fn)
{
	shutdown_fn = fn;
}

rvl_heartbeat_shutdown_fn *
rvl_heartbeat_shutdown_get(void)
{
	return shutdown_fn;
}
