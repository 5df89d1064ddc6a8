#pragma once
// SHA-256 values with their 64-character lowercase hex text, HMAC-SHA256 and
// the server's source of random bytes.

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "base/error.h"

#define RVL_SHA256_LEN 32

struct rvl_sha256 {
	uint8_t value[RVL_SHA256_LEN];
};
typedef struct rvl_sha256 rvl_sha256_t;
typedef char rvl_sha256_string_t[2 * RVL_SHA256_LEN + 1];

struct rvl_sha256_session {
	void *ctx; // the digest context of the crypto library
	rvl_sha256_t value;
};

bool rvl_sha256_init(struct rvl_sha256_session *session);
bool rvl_sha256_update(
    struct rvl_sha256_session *session, const void *data, size_t data_len);
// Finishes the digest into session->value and releases the context.
bool rvl_sha256_finalize(struct rvl_sha256_session *session);
bool rvl_sha256_create(rvl_sha256_t *output, const void *input, size_t length);
// The digest of 256 random bytes.
bool rvl_sha256_gen(rvl_sha256_t *keyp);
void rvl_sha256_to_string(char *o, const rvl_sha256_t *input);
bool rvl_sha256_from_string(rvl_sha256_t *output, const char *input);

bool rvl_hmac_calc(const char *secret, const char *nonce,
    uint8_t hmac[RVL_SHA256_LEN], unsigned int *lengthp, rvl_error_t *error);
// Compares in constant time.
bool rvl_hmac_check(const char *secret, const char *nonce,
    const uint8_t hmac[RVL_SHA256_LEN], rvl_error_t *error);
bool rvl_hmac_gen(const char *secret, char noncep[2 * RVL_SHA256_LEN + 1],
    uint8_t hmacp[RVL_SHA256_LEN], rvl_error_t *error);

// Fills l cryptographically strong bytes; -1 when they cannot be had (there
// is no weaker fallback) or l exceeds 2147483647. f is unused.
ssize_t rvl_getrandom(void *b, size_t l, unsigned int f);
