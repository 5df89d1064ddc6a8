/*
 * Makes, reads and verifies stored password hashes in two forms: crypt strings for new passwords
 * and the fixed-size salted SHA-256 record for old ones. Stored bytes are parsed into a tagged
 * hash, whose kind then decides how a password is checked and which bytes are written back.
 * Functions that fill a hash zero it first, so its kind stays NONE, which matches nothing, until
 * the contents are accepted. Buffers that held a password or values derived from it are wiped
 * before they are released.
 */
#include "tenancy/password.h"

#include <crypt.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

#include "base/digest.h"
#include "base/log.h"

namespace {

// yescrypt at libcrypt's default cost.
const char hash_prefix[] = "$y$";

bool
legacy_salt_ok(const char *salt, size_t room)
{
	// strnlen gives room when there is no NUL within it, so n == room means an unterminated salt.
	// With room 9, "1a2b" gives 4 and passes.
	size_t n = strnlen(salt, room);

	if (n == 0 || n > RVL_AUTH_LEGACY_SALT_MAX || n == room)
		return false;
	for (size_t i = 0; i < n; i++) {
		char c = salt[i];
		if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
			return false;
	}
	return true;
}

} // namespace

void
rvl_auth_wipe(void *p, size_t n)
{
	if (p != nullptr)
		OPENSSL_cleanse(p, n);
}

bool
rvl_auth_password_hash(uint8_t digest[32], const char *username,
    const char *password, const char *salt)
{
	// The 12 covers ':', '$', a salt of 8 and the NUL, with one byte to spare. For "bob" and "pw"
	// n is 17, while the longest valid text takes 16.
	size_t n = strlen(username) + strlen(password) + 12;
	char *text = static_cast<char *>(malloc(n));
	rvl_sha256_t d;

	if (text == nullptr)
		return false;
	int w = snprintf(text, n, "%s:%s$%s", username, password, salt);
	// A salt too long for the buffer would be cut short by snprintf; this refuses it instead of
	// hashing truncated text.
	bool ok = w >= 0 && (size_t)w < n;
	if (ok && !rvl_sha256_create(&d, text, (size_t)w)) {
		rvl_log(RVL_LOG_ERROR, "Failed to create password hash.\n");
		ok = false;
	}
	if (ok)
		memcpy(digest, d.value, sizeof d.value);
	rvl_auth_wipe(text, n);
	rvl_auth_wipe(&d, sizeof d);
	free(text);
	return ok;
}

bool
rvl_auth_salted_hash_make(rvl_auth_salted_hash_t *out, const char *username,
    const char *password, const char *salt)
{
	memset(out, 0, sizeof *out);
	if (!legacy_salt_ok(salt, strlen(salt) + 1))
		return false;
	// Copied without its NUL: the memset above already put one after it.
	memcpy(out->salt, salt, strlen(salt));
	return rvl_auth_password_hash(out->value, username, password, salt);
}

bool
rvl_auth_hash_parse(rvl_auth_hash_t *out, const uint8_t *stored, size_t length)
{
	memset(out, 0, sizeof *out);
	if (stored == nullptr || length == 0) {
		out->kind = RVL_AUTH_HASH_NONE;
		return true;
	}
	// A crypt string holds no NUL; the legacy salt always ends in one.
	if (length == RVL_AUTH_LEGACY_HASH_SIZE &&
	    memchr(stored + 32, 0, RVL_AUTH_LEGACY_SALT_MAX + 1) != nullptr) {
		// The salt is checked in the copy. On refusal the bytes stay there, but kind is still
		// NONE, so they cannot match.
		memcpy(&out->u.legacy, stored, length);
		if (!legacy_salt_ok(
		        out->u.legacy.salt, sizeof out->u.legacy.salt))
			return false;
		out->kind = RVL_AUTH_HASH_LEGACY;
		return true;
	}
	// Leaves room for the NUL added below: 127 bytes is the longest string accepted.
	if (length >= sizeof out->u.crypt ||
	    memchr(stored, 0, length) != nullptr)
		return false;
	memcpy(out->u.crypt, stored, length);
	out->u.crypt[length] = '\0';
	// Only CRYPT_SALT_OK passes, so a method that libcrypt reports as legacy or disabled is
	// refused as well.
	if (crypt_checksalt(out->u.crypt) != CRYPT_SALT_OK) {
		memset(out, 0, sizeof *out);
		return false;
	}
	out->kind = RVL_AUTH_HASH_CRYPT;
	return true;
}

// The pointer leads into the hash itself and is valid only as long as it is. NONE gives null and
// length 0, which rvl_auth_hash_parse reads back as NONE.
const uint8_t *
rvl_auth_hash_bytes(const rvl_auth_hash_t *hash, size_t *length)
{
	switch (hash->kind) {
	case RVL_AUTH_HASH_LEGACY:
		*length = sizeof hash->u.legacy;
		return reinterpret_cast<const uint8_t *>(&hash->u.legacy);
	case RVL_AUTH_HASH_CRYPT:
		*length = strlen(hash->u.crypt);
		return reinterpret_cast<const uint8_t *>(hash->u.crypt);
	default:
		*length = 0;
		return nullptr;
	}
}

bool
rvl_auth_hash_set(rvl_auth_hash_t *out, const char *password)
{
	uint8_t entropy[32];
	char setting[CRYPT_GENSALT_OUTPUT_SIZE];
	struct crypt_data *data;
	bool ok = false;

	memset(out, 0, sizeof *out);
	if (password == nullptr)
		return false;
	if (rvl_getrandom(entropy, sizeof entropy, 0) !=
	    (ssize_t)sizeof entropy)
		return false;
	// The prefix picks the method, a count of 0 its default cost, and the random bytes become the
	// salt inside setting.
	if (crypt_gensalt_rn(hash_prefix, 0, reinterpret_cast<char *>(entropy),
	        sizeof entropy, setting, sizeof setting) == nullptr)
		goto out;
	// crypt_data is tens of kilobytes, too much for a small stack, and must start zeroed.
	data = static_cast<struct crypt_data *>(calloc(1, sizeof *data));
	if (data == nullptr)
		goto out;
	// A failure token from crypt starts with '*', so the '$' test keeps one from being stored as a
	// hash.
	if (crypt_rn(password, setting, data, sizeof *data) != nullptr &&
	    data->output[0] == '$' &&
	    strlen(data->output) < sizeof out->u.crypt) {
		memcpy(out->u.crypt, data->output, strlen(data->output) + 1);
		out->kind = RVL_AUTH_HASH_CRYPT;
		ok = true;
	}
	rvl_auth_wipe(data, sizeof *data);
	free(data);
out:
	rvl_auth_wipe(entropy, sizeof entropy);
	return ok;
}

rvl_auth_hash_outcome_t
rvl_auth_hash_check(
    const rvl_auth_hash_t *hash, const char *username, const char *password)
{
	if (password == nullptr)
		return RVL_AUTH_HASH_MISMATCH;
	switch (hash->kind) {
	case RVL_AUTH_HASH_LEGACY: {
		uint8_t digest[32];
		if (username == nullptr)
			return RVL_AUTH_HASH_MISMATCH;
		if (!rvl_auth_password_hash(
		        digest, username, password, hash->u.legacy.salt)) {
			rvl_log(RVL_LOG_ERROR,
			    "Failed to hash password for user \"%s\".\n",
			    username);
			return RVL_AUTH_HASH_UNCHECKED;
		}
		bool match = CRYPTO_memcmp(digest, hash->u.legacy.value,
		                 sizeof digest) == 0;
		// The digest is enough to match the stored record, so it is wiped too.
		rvl_auth_wipe(digest, sizeof digest);
		return match ? RVL_AUTH_HASH_MATCH : RVL_AUTH_HASH_MISMATCH;
	}
	case RVL_AUTH_HASH_CRYPT: {
		auto *data = static_cast<struct crypt_data *>(
		    calloc(1, sizeof(struct crypt_data)));
		if (data == nullptr)
			return RVL_AUTH_HASH_UNCHECKED;
		rvl_auth_hash_outcome_t outcome = RVL_AUTH_HASH_MISMATCH;
		// The stored string serves as the setting, so the right password reproduces it whole.
		// Lengths are compared first, so that CRYPTO_memcmp reads n valid bytes on both sides.
		size_t n = strlen(hash->u.crypt);
		// A hash that crypt could not compute checked nothing: its
		// memory ran out, or the stored hash is one it cannot read
		// (the server's data, never the user's failure).
		if (crypt_rn(password, hash->u.crypt, data, sizeof *data) ==
		    nullptr)
			outcome = RVL_AUTH_HASH_UNCHECKED;
		else if (strlen(data->output) == n &&
		    CRYPTO_memcmp(data->output, hash->u.crypt, n) == 0)
			outcome = RVL_AUTH_HASH_MATCH;
		rvl_auth_wipe(data, sizeof *data);
		free(data);
		return outcome;
	}
	// NONE ends here: an account without a password refuses even an empty one.
	default:
		return RVL_AUTH_HASH_MISMATCH;
	}
}

bool
rvl_auth_hash_test(
    const rvl_auth_hash_t *hash, const char *username, const char *password)
{
	// UNCHECKED also becomes false here; a caller that must tell it from a wrong password needs
	// rvl_auth_hash_check.
	return rvl_auth_hash_check(hash, username, password) ==
	    RVL_AUTH_HASH_MATCH;
}

bool
rvl_auth_hash_needs_upgrade(const rvl_auth_hash_t *hash)
{
	// Looks at the form alone: a crypt string is not flagged, whatever its method or cost.
	return hash->kind == RVL_AUTH_HASH_LEGACY;
}
