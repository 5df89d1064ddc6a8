// The one least-recently-used list of open resources.
#include "base/lru.h"

namespace {

void
idle_unlink(rvl_lru_t *lru, rvl_lru_entry_t *e)
{
	// Entries in use or closed are off the list with null links; unlinking one would set head and
	// tail to null and lose the whole list.
	if (!e->idle)
		return;
	if (e->prev != nullptr)
		e->prev->next = e->next;
	else
		lru->head = e->next;
	if (e->next != nullptr)
		e->next->prev = e->prev;
	else
		lru->tail = e->prev;
	e->prev = e->next = nullptr;
	e->idle = false;
}

// The head is the most recently released entry, so trim takes its victims from the tail.
void
idle_push(rvl_lru_t *lru, rvl_lru_entry_t *e)
{
	e->prev = nullptr;
	e->next = lru->head;
	if (lru->head != nullptr)
		lru->head->prev = e;
	lru->head = e;
	if (lru->tail == nullptr)
		lru->tail = e;
	e->idle = true;
}

// Closes the least recently used idle entries past the bound; under the
// lock.
void
trim(rvl_lru_t *lru)
{
	// Entries in use count in open_n but are not listed, so the count can stay above the bound:
	// with bound 2, three open and one idle, one closes; with none idle, all three stay.
	while (lru->open_n > lru->bound && lru->tail != nullptr) {
		rvl_lru_entry_t *victim = lru->tail;
		idle_unlink(lru, victim);
		victim->open = false;
		lru->open_n--;
		lru->close(victim);
	}
}

} // namespace

bool
rvl_lru_use(rvl_lru_t *lru, rvl_lru_entry_t *entry)
{
	pthread_mutex_lock(&lru->lock);
	if (entry->users++ == 0) {
		lru->used_n++;
		idle_unlink(lru, entry);
	}
	// Already off the idle list, this entry cannot be closed by the trim below. False lasts until
	// rvl_lru_opened marks it open.
	bool open = entry->open;
	trim(lru);
	pthread_mutex_unlock(&lru->lock);
	return open;
}

void
rvl_lru_opened(rvl_lru_t *lru, rvl_lru_entry_t *entry)
{
	pthread_mutex_lock(&lru->lock);
	if (!entry->open) {
		entry->open = true;
		lru->open_n++;
		trim(lru);
	}
	pthread_mutex_unlock(&lru->lock);
}

void
rvl_lru_put(rvl_lru_t *lru, rvl_lru_entry_t *entry)
{
	pthread_mutex_lock(&lru->lock);
	// A surplus put changes nothing, so neither count can wrap below zero.
	if (entry->users > 0 && --entry->users == 0) {
		lru->used_n--;
		if (entry->open)
			idle_push(lru, entry);
		trim(lru);
	}
	pthread_mutex_unlock(&lru->lock);
}

// Drops the entry whatever its user count, without calling lru->close.
void
rvl_lru_remove(rvl_lru_t *lru, rvl_lru_entry_t *entry)
{
	pthread_mutex_lock(&lru->lock);
	idle_unlink(lru, entry);
	if (entry->users > 0) {
		lru->used_n--;
		entry->users = 0;
	}
	if (entry->open) {
		entry->open = false;
		lru->open_n--;
	}
	pthread_mutex_unlock(&lru->lock);
}

void
rvl_lru_close_idle(rvl_lru_t *lru, rvl_lru_entry_t *entry)
{
	pthread_mutex_lock(&lru->lock);
	if (entry->open && entry->idle) {
		idle_unlink(lru, entry);
		entry->open = false;
		lru->open_n--;
		lru->close(entry);
	}
	pthread_mutex_unlock(&lru->lock);
}

void
rvl_lru_bound_set(rvl_lru_t *lru, size_t bound)
{
	pthread_mutex_lock(&lru->lock);
	// A lower bound closes idle entries at once; later puts trim the rest.
	lru->bound = bound;
	trim(lru);
	pthread_mutex_unlock(&lru->lock);
}

size_t
rvl_lru_open_count(rvl_lru_t *lru, size_t *in_use)
{
	pthread_mutex_lock(&lru->lock);
	size_t n = lru->open_n;
	if (in_use != nullptr)
		*in_use = lru->used_n;
	pthread_mutex_unlock(&lru->lock);
	return n;
}
