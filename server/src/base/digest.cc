/*
 * Computes SHA-256 digests and HMACs on top of OpenSSL and converts digests to and from hex. A
 * session runs init, any number of updates, then finalize, which must be reached to hand the
 * context back to the thread's spare slot; rvl_sha256_create wraps that sequence for a single
 * buffer. Nonces for the HMAC functions are digests of random bytes, used in their hex form.
 */
#include "base/digest.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "base/misc.h"
#include "base/spare.h"

namespace {

// The digest, looked up once: naming it by EVP_sha256() at every context's
// start has the crypto library look it up again under its locks (every
// stored report is hashed for its fingerprint).
const EVP_MD *
sha256_md(void)
{
	// Initialisation of a function-local static runs once even with several threads calling. The
	// fetched digest is kept for the life of the process and so is never freed.
	static const EVP_MD *const md = [] {
		const EVP_MD *fetched = EVP_MD_fetch(NULL, "SHA256", NULL);
		return fetched != NULL ? fetched : EVP_sha256();
	}();
	return md;
}

// A released context kept by its thread for the next digest there.
thread_local rvl_spare<EVP_MD_CTX, EVP_MD_CTX_free> spare;

void
context_release(EVP_MD_CTX *ctx)
{
	spare.give_back(ctx);
}

} // namespace

bool
rvl_sha256_init(struct rvl_sha256_session *session)
{
	// Clearing ctx first means that after a failed init, update and finalize find NULL and return
	// false.
	memset(session, 0, sizeof *session);
	EVP_MD_CTX *ctx = spare.take();
	if (ctx == NULL && (ctx = EVP_MD_CTX_new()) == NULL)
		return false;
	// A spare context may still carry the state of its previous digest; this call resets it. One
	// that fails here is freed instead of being kept as a spare.
	if (EVP_DigestInit_ex(ctx, sha256_md(), NULL) != 1) {
		EVP_MD_CTX_free(ctx);
		return false;
	}
	session->ctx = ctx;
	return true;
}

bool
rvl_sha256_update(
    struct rvl_sha256_session *session, const void *data, size_t data_len)
{
	if (session->ctx == NULL)
		return false;
	return EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(session->ctx), data,
	           data_len) == 1;
}

bool
rvl_sha256_finalize(struct rvl_sha256_session *session)
{
	EVP_MD_CTX *ctx = static_cast<EVP_MD_CTX *>(session->ctx);
	if (ctx == NULL)
		return false;
	unsigned int len = 0;
	bool ok = EVP_DigestFinal_ex(ctx, session->value.value, &len) == 1 &&
	    len == RVL_SHA256_LEN;
	// The context goes back even when the digest failed, and ctx is cleared so that a second
	// finalize returns false instead of releasing it twice.
	context_release(ctx);
	session->ctx = NULL;
	return ok;
}

bool
rvl_sha256_create(rvl_sha256_t *output, const void *input, size_t length)
{
	struct rvl_sha256_session s;

	memset(output, 0, sizeof *output);
	if (!rvl_sha256_init(&s))
		return false;
	if (!rvl_sha256_update(&s, input, length)) {
		// Called only to release the context; its result does not matter, and output stays all
		// zero.
		rvl_sha256_finalize(&s);
		return false;
	}
	if (!rvl_sha256_finalize(&s))
		return false;
	*output = s.value;
	return true;
}

bool
rvl_sha256_gen(rvl_sha256_t *keyp)
{
	uint8_t random_bytes[256];
	if (rvl_getrandom(random_bytes, sizeof random_bytes, 0) !=
	    (ssize_t)sizeof random_bytes)
		return false;
	bool ok = rvl_sha256_create(keyp, random_bytes, sizeof random_bytes);
	// Unlike a plain memset, this wipe is not optimised away, although the array is not read
	// again.
	OPENSSL_cleanse(random_bytes, sizeof random_bytes);
	return ok;
}

// Needs room for 65 characters in o. The high half of each byte comes first: 0xa7 becomes "a7".
void
rvl_sha256_to_string(char *o, const rvl_sha256_t *input)
{
	static const char hex[] = "0123456789abcdef";
	for (int i = 0; i < RVL_SHA256_LEN; i++) {
		o[2 * i] = hex[input->value[i] >> 4];
		o[2 * i + 1] = hex[input->value[i] & 0xf];
	}
	o[2 * RVL_SHA256_LEN] = '\0';
}

bool
rvl_sha256_from_string(rvl_sha256_t *output, const char *input)
{
	rvl_sha256_t v;
	// Shorter text is refused before any pair is read; characters after the 64th are ignored.
	// Parsing goes into v, so output is untouched on failure.
	if (strnlen(input, 2 * RVL_SHA256_LEN) < 2 * RVL_SHA256_LEN)
		return false;
	for (int i = 0; i < RVL_SHA256_LEN; i++) {
		int hi = rvl_hex_value(input[2 * i]),
		    lo = rvl_hex_value(input[2 * i + 1]);
		if (hi >= 0 && lo >= 0) {
			// For "a7", hi is 10 and lo is 7, giving 160 | 7 = 167.
			v.value[i] = (uint8_t)(hi << 4 | lo);
			continue;
		}
		// Anything but two digits goes by the conversion's rules.
		char pair[3] = {input[2 * i], input[2 * i + 1], '\0'};
		unsigned long byte;
		if (!rvl_misc_strtoul(&byte, pair, 16) || byte > 255)
			return false;
		v.value[i] = (uint8_t)byte;
	}
	*output = v;
	return true;
}

bool
rvl_hmac_calc(const char *secret, const char *nonce,
    uint8_t hmac[RVL_SHA256_LEN], unsigned int *lengthp, rvl_error_t *error)
{
	if (secret == NULL)
		return rvl_error_set(error, "no secret provided", EINVAL);
	unsigned int len = 0;
	// Both secret and nonce are taken as text up to their NUL, so a hex nonce is authenticated as
	// its characters, not as the bytes it encodes.
	if (HMAC(EVP_sha256(), secret, (int)strlen(secret),
	        reinterpret_cast<const unsigned char *>(nonce), strlen(nonce),
	        hmac, &len) == NULL ||
	    len != RVL_SHA256_LEN)
		return rvl_error_set(error, "HMAC calculation failed", 6);
	*lengthp = len;
	return true;
}

bool
rvl_hmac_check(const char *secret, const char *nonce,
    const uint8_t hmac[RVL_SHA256_LEN], rvl_error_t *error)
{
	uint8_t expected[RVL_SHA256_LEN];
	unsigned int len;

	if (!rvl_hmac_calc(secret, nonce, expected, &len, error))
		return false;
	// Constant time: the comparison authenticates peers.
	if (CRYPTO_memcmp(expected, hmac, RVL_SHA256_LEN) != 0)
		return rvl_error_set(error, "hmac mismatch", EINVAL);
	return true;
}

bool
rvl_hmac_gen(const char *secret, char noncep[2 * RVL_SHA256_LEN + 1],
    uint8_t hmacp[RVL_SHA256_LEN], rvl_error_t *error)
{
	rvl_sha256_t nonce;
	unsigned int len;

	if (secret == NULL)
		return rvl_error_set(error, "no secret provided", EINVAL);
	if (!rvl_sha256_gen(&nonce))
		return rvl_error_set(error, "nonce generation failed", 6);
	// The HMAC covers this 64-character text, so a holder of the same secret can pass the received
	// string straight to rvl_hmac_check.
	rvl_sha256_to_string(noncep, &nonce);
	return rvl_hmac_calc(secret, noncep, hmacp, &len, error);
}

ssize_t
rvl_getrandom(void *b, size_t l, unsigned int)
{
	// RAND_bytes takes its count as an int, so a larger l would not survive the cast. The result
	// is either all of l or -1, never a partial count.
	if (l > 2147483647)
		return -1;
	if (RAND_bytes(static_cast<unsigned char *>(b), (int)l) != 1)
		return -1;
	return (ssize_t)l;
}
