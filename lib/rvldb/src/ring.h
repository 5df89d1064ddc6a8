/* Multi-producer multi-consumer ring of pointers (at most slots - 1 held). */
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

struct rvldb_ring;
struct rvldb_ring *rvldb_ring_create(unsigned int slots);
void rvldb_ring_destroy(struct rvldb_ring *r);
bool rvldb_ring_enqueue(struct rvldb_ring *r, void *entry);
bool rvldb_ring_dequeue(struct rvldb_ring *r, void **entry);

#ifdef __cplusplus
}
#endif
