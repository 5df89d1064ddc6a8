#pragma once
// Stored password hashes.
//
// New hashes are yescrypt strings made by crypt_r with a salt from the
// cryptographic random source ("$y$..."): slow, salted, and self-describing,
// so the parameters can change without a format break. The older record of
// 41 bytes (a SHA-256 of "username:password$salt" followed by a
// NUL-terminated salt of 1 to 8 lowercase hex digits) is still recognised
// and verified, so that accounts stored in it keep working; a login that
// succeeds against one upgrades it to the new form.

#include <stddef.h>
#include <stdint.h>

#define RVL_AUTH_LEGACY_HASH_SIZE 41
#define RVL_AUTH_LEGACY_SALT_MAX 8
// A crypt string ("$y$j9T$<salt>$<hash>") with room to spare.
#define RVL_AUTH_HASH_MAX 128

// The legacy record, kept byte for byte as it was stored.
typedef struct rvl_auth_salted_hash {
	uint8_t value[32];
	char salt[RVL_AUTH_LEGACY_SALT_MAX + 1];
} rvl_auth_salted_hash_t;
static_assert(sizeof(rvl_auth_salted_hash_t) == RVL_AUTH_LEGACY_HASH_SIZE,
    "the legacy record is a storage format");

typedef enum rvl_auth_hash_kind {
	RVL_AUTH_HASH_NONE = 0,   // no password: nothing matches
	RVL_AUTH_HASH_LEGACY = 1, // the 41-byte salted SHA-256 record
	RVL_AUTH_HASH_CRYPT = 2,  // a crypt string
} rvl_auth_hash_kind_t;

// A stored hash in whichever form it was found.
typedef struct rvl_auth_hash {
	rvl_auth_hash_kind_t kind;
	union {
		rvl_auth_salted_hash_t legacy;
		char crypt[RVL_AUTH_HASH_MAX]; // NUL-terminated
	} u;
} rvl_auth_hash_t;

// Reads a stored value: empty gives NONE; a 41-byte record whose salt is
// 1 to 8 lowercase hex digits gives LEGACY; a NUL-free crypt string that
// crypt recognises gives CRYPT. Anything else is refused.
bool rvl_auth_hash_parse(
    rvl_auth_hash_t *out, const uint8_t *stored, size_t length);
// The bytes to store for a hash (the crypt string without its NUL).
const uint8_t *rvl_auth_hash_bytes(const rvl_auth_hash_t *hash, size_t *length);

// A new hash of the password (always the crypt form).
bool rvl_auth_hash_set(rvl_auth_hash_t *out, const char *password);
// Whether the password matches; the comparison is constant-time. A
// legacy record needs the username it was made with. UNCHECKED when the
// check could not run (memory ran out, a stored hash crypt cannot compute):
// neither a match nor a refusal.
typedef enum rvl_auth_hash_outcome {
	RVL_AUTH_HASH_MISMATCH = 0,
	RVL_AUTH_HASH_MATCH = 1,
	RVL_AUTH_HASH_UNCHECKED = 2,
} rvl_auth_hash_outcome_t;
rvl_auth_hash_outcome_t rvl_auth_hash_check(
    const rvl_auth_hash_t *hash, const char *username, const char *password);
// True when the check ran and the password matches.
bool rvl_auth_hash_test(
    const rvl_auth_hash_t *hash, const char *username, const char *password);
// True for forms that a successful login should replace.
bool rvl_auth_hash_needs_upgrade(const rvl_auth_hash_t *hash);

// The legacy digest: SHA-256 of "username:password$salt", no terminator.
bool rvl_auth_password_hash(uint8_t digest[32], const char *username,
    const char *password, const char *salt);
// A legacy record with the given salt (tests and migrations only: new
// passwords are never stored in it).
bool rvl_auth_salted_hash_make(rvl_auth_salted_hash_t *out,
    const char *username, const char *password, const char *salt);

// Overwrites memory that held a secret, in a way the compiler keeps.
void rvl_auth_wipe(void *p, size_t n);
