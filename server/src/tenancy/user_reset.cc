// Password-reset tokens of users, each living in the payload of its own
// expiry timer.
#include <pthread.h>
#include <string.h>
#include <sys/queue.h>

#include <openssl/crypto.h>

#include "tenancy/user.h"
#include "core/timer.h"
#include "base/digest.h"
#include "base/log.h"

namespace {

// Keeps pending reset tokens on one process-wide list, from issue to expiry. A request fills an
// entry, links it and arms its timer; when the timer fires, user_reset_timeout unlinks the entry
// and destroys the timer, and the entry's memory with it. Checking and forgetting search the same
// list but only blank the token text, leaving removal to the timer.
struct reset_entry {
	LIST_ENTRY(reset_entry) linkage;
	int64_t uid;
	char token[2 * RVL_SHA256_LEN + 1];
};

// The lock guards the token text of linked entries as well as the links, so wiping a token takes
// the write side.
struct {
	pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
	LIST_HEAD(, reset_entry) list = LIST_HEAD_INITIALIZER(list);
} user_resets;

void
user_reset_timeout(rvl_io_timer_t *timer)
{
	auto *e = static_cast<reset_entry *>(rvl_io_timer_payload(timer));
	rvl_log(
	    RVL_LOG_DEBUG, "[%lld] Removing user reset\n", (long long)e->uid);
	pthread_rwlock_wrlock(&user_resets.lock);
	LIST_REMOVE(e, linkage);
	pthread_rwlock_unlock(&user_resets.lock);
	rvl_io_timer_destroy(timer);
}

} // namespace

bool
rvl_user_reset_token(
    const rvl_user_t *user, unsigned int expiry, const char **token)
{
	*token = nullptr;
	rvl_io_timer_t *timer = rvl_io_timer_delay_create(
	    expiry, user_reset_timeout, sizeof(reset_entry));
	if (timer == nullptr)
		return false;
	auto *e = static_cast<reset_entry *>(rvl_io_timer_payload(timer));
	e->uid = user->uid.id;
	rvl_sha256_t key;
	if (!rvl_sha256_gen(&key)) {
		rvl_io_timer_destroy(timer);
		return false;
	}
	rvl_sha256_to_string(e->token, &key);
	// Linked before arming, because the timeout removes the entry without checking that it is on
	// the list.
	pthread_rwlock_wrlock(&user_resets.lock);
	LIST_INSERT_HEAD(&user_resets.list, e, linkage);
	pthread_rwlock_unlock(&user_resets.lock);
	if (!rvl_io_timer_arm(timer)) {
		pthread_rwlock_wrlock(&user_resets.lock);
		LIST_REMOVE(e, linkage);
		pthread_rwlock_unlock(&user_resets.lock);
		rvl_io_timer_destroy(timer);
		return false;
	}
	// The token itself is a credential: only its owner is logged.
	rvl_log(
	    RVL_LOG_DEBUG, "[%lld] Reset token created\n", (long long)e->uid);
	*token = e->token;
	return true;
}

bool
rvl_user_reset_token_verify(const char *token, rvl_user_t **user)
{
	if (user != nullptr)
		*user = nullptr;
	// Exactly 64 characters with no NUL among them, so the comparison stays in bounds and a wiped
	// entry cannot match.
	if (token == nullptr || strlen(token) != 2 * RVL_SHA256_LEN)
		return false;
	if (user == nullptr)
		pthread_rwlock_rdlock(&user_resets.lock);
	else
		pthread_rwlock_wrlock(&user_resets.lock);
	reset_entry *found = nullptr;
	reset_entry *e;
	LIST_FOREACH(e, &user_resets.list, linkage)
	{
		if (CRYPTO_memcmp(e->token, token, 2 * RVL_SHA256_LEN) == 0) {
			found = e;
			break;
		}
	}
	int64_t uid = -1;
	if (found != nullptr && user != nullptr) {
		// Copied under the lock, since the timer may free the entry once it is released;
		// afterwards found is only tested for NULL.
		uid = found->uid;
		// Wiped, so that it can never match again.
		memset(found->token, 0, sizeof found->token);
	}
	pthread_rwlock_unlock(&user_resets.lock);
	if (found == nullptr)
		return false;
	if (user == nullptr)
		return true;
	*user = rvl_user_from_uid(uid);
	return *user != nullptr;
}

void
rvl_user_reset_forget(int64_t uid)
{
	// The entries live in their timers' payloads and go when those
	// expire; wiped, they can never match before.
	pthread_rwlock_wrlock(&user_resets.lock);
	reset_entry *e;
	LIST_FOREACH(e, &user_resets.list, linkage)
	{
		// No early exit: a user who asked twice has two entries.
		if (e->uid == uid)
			memset(e->token, 0, sizeof e->token);
	}
	pthread_rwlock_unlock(&user_resets.lock);
}
