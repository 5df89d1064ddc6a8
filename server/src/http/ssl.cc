// The TLS identity: OpenSSL contexts built from PEM blobs, the settings of
// the "ssl" block and of the listener blocks' "ssl" sections, and the one
// current record.
#include "http/ssl.h"
#include "http/ssl_object.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <json-c/json.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "base/config.h"
#include "base/fs.h"
#include "core/smr.h"
#include "base/log.h"
#include "base/misc.h"
#include "http/svclayer.h"

namespace {

// Process-wide settings, filled in two steps: rvl_ssl_subsystem_init resets the whole struct and
// reads the top-level block, then rvl_ssl_config_set adds what the listener sections say. The
// order matters, because the reset would drop file names already stored. The strings are heap
// copies held here, independent of the JSON they came from.
struct {
	char *key_filename, *password, *cert_filename, *chain_filename,
	    *methodname;
	// Must be heap memory, since rvl_ssl_subsystem_init frees it before putting another in its
	// place; that is why even the default list is copied with strdup.
	char *cipher;
	char *dhparam;
	// The value "auto" leaves the choice of curves to OpenSSL; anything else is handed to it as a
	// curve list.
	char *ecdh_curve;
	bool prefer_server_ciphers;
	// False until the first listener section is stored. Later sections are then only compared with
	// that one, and rvl_ssl_bootstrap builds nothing while this is false.
	bool has_ssl_section;
	bool locked;
} config;

// Set on entry to rvl_ssl_bootstrap, before it is known whether a record will be built, so true
// does not mean that a certificate is in use.
bool mox_done_loading;

// Ephemeral key exchanges come before plain RSA, and a "!" entry bars its ciphers for good.
// OpenSSL applies this list to TLS 1.2 and older; the TLS 1.3 suites are set apart from it.
const char default_cipher[] =
    "ECDH+AESGCM:DH+AESGCM:ECDH+AES256:DH+AES256:"
    "ECDH+AES128:DH+AES:RSA+AESGCM:RSA+AES:!aNULL:!MD5:!DSS";

// The published record, or null before the first one. Readers load it without a lock, so a record
// that has been replaced may only be freed after a grace period (see rvl_ssl_record_publish).
std::atomic<rvl_ssl_record_t *> rvl_ssl_singleton{nullptr};

// OpenSSL error text for logs: the library and reason of the last queued
// error, or a fixed text.
void
ssl_strerror(char *buf, size_t len)
{
	unsigned long code = ERR_peek_last_error();

	if (code != 0) {
		const char *lib = ERR_lib_error_string(code);
		const char *reason = ERR_reason_error_string(code);
		snprintf(buf, len, "error in library %s, function %s (%s)",
		    lib ? lib : "?", "?", reason ? reason : "?");
	} else {
		snprintf(buf, len, "Unknown error");
	}
	// Empties the whole queue, so that a later failure cannot be reported with this one's text.
	// The chain loop in init_context also judges by the last queued error, which must not be a
	// stale one.
	ERR_clear_error();
}

// Gives OpenSSL the password of an encrypted PEM key; u is the last argument of
// PEM_read_bio_PrivateKey. Having a callback even without a password matters: OpenSSL's default
// one would prompt on the terminal, while this one returns -1 and the key is refused.
int
password_cb(char *buf, int size, int rwflag, void *u)
{
	const char *password = static_cast<const char *>(u);

	if (rwflag != 0 || password == nullptr)
		return -1;
	size_t n = strlen(password);
	// A password that does not fit is refused rather than cut short: with a size of 1024, 1023
	// characters pass and 1024 do not.
	if (n >= (size_t)size)
		return -1;
	memcpy(buf, password, n);
	return (int)n;
}

// Turns a method into the lowest and highest protocol version to accept. Equal bounds pin the
// context to a single version. For an unknown method it returns false and leaves both outputs
// unset.
bool
method_versions(int method, int *min, int *max)
{
	switch (method) {
	case RVL_SSL_METHOD_TLS_V1:
		*min = *max = TLS1_VERSION;
		return true;
	case RVL_SSL_METHOD_TLS_V1_1:
		*min = *max = TLS1_1_VERSION;
		return true;
	case RVL_SSL_METHOD_TLS_V1_2:
		*min = *max = TLS1_2_VERSION;
		return true;
	case RVL_SSL_METHOD_TLS:
		// "TLS" stands for the newest protocols: 1.2 and 1.3.
		*min = TLS1_2_VERSION;
		*max = TLS1_3_VERSION;
		return true;
	default:
		return false;
	}
}

// Reads the next PEM certificate from where the last read stopped, so repeated calls walk through
// a chain. The caller owns the result; null means a parse failure or no further certificate.
X509 *
read_cert(BIO *bio)
{
	return PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
}

// Replaces the BIO's content with one blob. The reset keeps unread bytes of the previous blob from
// being parsed as part of this one. An empty blob succeeds, as 0 bytes written equals a length of
// 0, and it is the parse afterwards that fails.
bool
fill_bio(BIO *bio, const char *data, size_t length)
{
	(void)BIO_reset(bio);
	return BIO_write(bio, data, (int)length) == (int)length;
}

// Builds a server context from the parameters and the global settings, and stores it in the record
// only once every step has passed. On failure the context is freed here and r->ssl.ctx stays null,
// so that rvl_ssl_record_destroy does not free it again. Failures of the server's own settings go
// through fail, those of the supplied certificate, chain or key through refuse.
bool
init_context(
    rvl_ssl_record_t *r, const struct rvl_ssl_params *p, rvl_error_t *error)
{
	char why[256];
	int min, max;

	if (!method_versions(p->method, &min, &max))
		return rvl_error_client_set(error, "Unsupported method", 0);
	rvl_log(RVL_LOG_INFO, "SSL: using %s method\n",
	    rvl_ssl_method_name(p->method));
	// One memory BIO serves the certificate, the chain and the key in turn, refilled by fill_bio
	// each time.
	BIO *bio = BIO_new(BIO_s_mem());
	if (bio == nullptr)
		return rvl_error_set(error, "Memory error", 0);
	SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
	// Frees both objects, so a caller must return at once and touch neither again. It also serves
	// the case where the context could not be made, since SSL_CTX_free accepts null.
	auto fail = [&](const char *msg) {
		BIO_free(bio);
		SSL_CTX_free(ctx);
		return rvl_error_set(error, msg, 0);
	};
	// The object's own certificate, chain or key refused.
	auto refuse = [&](const char *msg) {
		fail(msg);
		return rvl_error_client(error);
	};
	if (ctx == nullptr) {
		ssl_strerror(why, sizeof(why));
		rvl_log(RVL_LOG_ERROR,
		    "Failed to initialize SSL context %s: %s\n", r->name, why);
		return fail("Failed to initialize");
	}
	SSL_CTX_set_min_proto_version(ctx, min);
	SSL_CTX_set_max_proto_version(ctx, max);
	if (config.dhparam != nullptr) {
		BIO *f = BIO_new_file(config.dhparam, "r");
		EVP_PKEY *dh =
		    f ? PEM_read_bio_Parameters(f, nullptr) : nullptr;
		BIO_free(f);
		// On success the context takes over the parameters; only on failure are they still ours to
		// free. A file that could not be opened arrives here as a null dh, the same as one that
		// did not parse.
		if (dh == nullptr || SSL_CTX_set0_tmp_dh_pkey(ctx, dh) != 1) {
			EVP_PKEY_free(dh);
			rvl_log(RVL_LOG_ERROR, "failed to open dhparam file\n");
			return fail("failed to open dhparam file");
		}
		rvl_log(RVL_LOG_INFO, "SSL: using dhparam file %s\n",
		    config.dhparam);
	}
	if (config.ecdh_curve != nullptr) {
		SSL_CTX_set_options(ctx, SSL_OP_SINGLE_ECDH_USE);
		if (strcmp(config.ecdh_curve, "auto") != 0 &&
		    SSL_CTX_set1_curves_list(ctx, config.ecdh_curve) != 1)
			return fail("SSL_CTX_set1_curves_list failure");
	}
	// OpenSSL skips names it does not know and fails only when no usable cipher is left, so a
	// misspelt entry in a longer list goes unreported.
	if (SSL_CTX_set_cipher_list(ctx, config.cipher) != 1) {
		ssl_strerror(why, sizeof(why));
		rvl_log(RVL_LOG_ERROR, "Failed to set cipher list: %s\n", why);
		return fail("Failed to set cipher list");
	}
	// SSL_CTX_set_options returns the resulting option mask, so the test asks whether the bit is
	// really set.
	if (config.prefer_server_ciphers &&
	    (SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE) &
	        SSL_OP_CIPHER_SERVER_PREFERENCE) == 0) {
		rvl_log(RVL_LOG_ERROR, "Failed to prefer server ciphers\n");
		return fail("Failed to prefer server ciphers");
	}
	bool have_cert = false;
	// Only the first certificate of this blob is read; intermediates belong in the chain blob.
	if (p->cert_length > 0) {
		if (!fill_bio(bio, p->cert, p->cert_length)) {
			rvl_log(RVL_LOG_ERROR,
			    "Failed to write certificate data to BIO\n");
			return fail("Memory error");
		}
		X509 *x = read_cert(bio);
		if (x == nullptr) {
			ssl_strerror(why, sizeof(why));
			rvl_log(RVL_LOG_ERROR,
			    "Failed to read X509 certificate: %s\n", why);
			return refuse("Certificate parse failure");
		}
		int ok = SSL_CTX_use_certificate(ctx, x);
		// The context holds its own reference by now, so ours is dropped whether or not the call
		// succeeded.
		X509_free(x);
		if (ok != 1) {
			ssl_strerror(why, sizeof(why));
			rvl_log(RVL_LOG_ERROR,
			    "Failed to initialize SSL certificate %s: %s\n",
			    r->name, why);
			return refuse("Certificate failure");
		}
		have_cert = true;
	}
	if (p->chain_length > 0) {
		if (!fill_bio(bio, p->chain, p->chain_length)) {
			rvl_log(RVL_LOG_ERROR,
			    "Failed to write certificate chain data to BIO\n");
			return fail("Memory error");
		}
		// Bytes after the last certificate keep this loop going for one more read, which then
		// finds no PEM start line; that counts as the end of the chain, any other parse error as a
		// refusal.
		while (BIO_pending(bio) > 0) {
			X509 *x = read_cert(bio);
			if (x == nullptr) {
				// Trailing blank lines after the last certificate.
				if (ERR_GET_REASON(ERR_peek_last_error()) ==
				    PEM_R_NO_START_LINE) {
					ERR_clear_error();
					break;
				}
				ssl_strerror(why, sizeof(why));
				rvl_log(RVL_LOG_ERROR,
				    "Failed to read X509 certificate for SSL "
				    "object %s: %s\n",
				    r->name, why);
				return refuse("Certificate parse failure");
			}
			int ok;
			// Without a separate certificate, the first one in the chain becomes the server's own.
			// With an empty cert and a chain of A, B and C, A is used as the certificate, and B
			// and C are added as extras; with a cert given, all three are extras.
			if (have_cert) {
				rvl_log(RVL_LOG_DEBUG,
				    "Adding certificate to SSL chain for SSL "
				    "object %s\n",
				    r->name);
				ok = SSL_CTX_add_extra_chain_cert(ctx, x) == 1;
				// Unlike SSL_CTX_use_certificate, a successful add takes over our reference, so x
				// is freed only when the add failed.
				if (!ok)
					X509_free(x);
			} else {
				rvl_log(RVL_LOG_DEBUG,
				    "Adding certificate for SSL object %s\n",
				    r->name);
				ok = SSL_CTX_use_certificate(ctx, x) == 1;
				X509_free(x);
				have_cert = ok;
			}
			if (!ok) {
				ssl_strerror(why, sizeof(why));
				rvl_log(RVL_LOG_ERROR,
				    "Failed to initialize SSL object %s: %s\n",
				    r->name, why);
				return refuse("Certificate chain failure");
			}
		}
	}
	// A key is required: an empty one passes this step and is then refused as a parse failure. The
	// empty string stands in for a null pointer.
	if (!fill_bio(bio, p->key != nullptr ? p->key : "", p->key_length)) {
		rvl_log(RVL_LOG_ERROR, "Failed to write key data to BIO\n");
		return fail("Memory error");
	}
	// The password reaches password_cb as its last argument; a key that is not encrypted is read
	// without calling it.
	EVP_PKEY *key = PEM_read_bio_PrivateKey(
	    bio, nullptr, password_cb, const_cast<char *>(p->password));
	if (key == nullptr) {
		ssl_strerror(why, sizeof(why));
		rvl_log(RVL_LOG_ERROR, "Failed to read X509 certificate: %s\n",
		    why);
		return refuse("Key parse failure");
	}
	// The key comes after the certificates because OpenSSL compares it with the certificate
	// already loaded.
	int ok = SSL_CTX_use_PrivateKey(ctx, key);
	EVP_PKEY_free(key);
	// OpenSSL 3 compares key and certificate while taking the key.
	if (ok != 1 &&
	    ERR_GET_REASON(ERR_peek_last_error()) ==
	        X509_R_KEY_VALUES_MISMATCH) {
		ssl_strerror(why, sizeof(why));
		rvl_log(RVL_LOG_ERROR,
		    "SSL certificate key mismatch (%s): %s.\n", r->name, why);
		return refuse("certificate/key mismatch");
	}
	if (ok != 1) {
		ssl_strerror(why, sizeof(why));
		rvl_log(RVL_LOG_ERROR, "Failed to initialize SSL key %s: %s\n",
		    r->name, why);
		return refuse("Key failure");
	}
	// This also fails when no certificate was loaded at all, as with an empty cert and an empty
	// chain, and is then reported as a mismatch too.
	if (SSL_CTX_check_private_key(ctx) != 1) {
		ssl_strerror(why, sizeof(why));
		rvl_log(RVL_LOG_ERROR,
		    "SSL certificate key mismatch (%s): %s.\n", r->name, why);
		return refuse("certificate/key mismatch");
	}
	BIO_free(bio);
	// From here on the record owns the context, and rvl_ssl_record_destroy frees it.
	r->ssl.ctx = ctx;
	return true;
}

// Runs once the grace period is over. It is handed the address of the smr member, and subtracting
// that member's offset gives the record containing it.
void
record_retire(rvl_ck_entry_t *entry)
{
	auto *r = reinterpret_cast<rvl_ssl_record_t *>(
	    reinterpret_cast<char *>(entry) - offsetof(rvl_ssl_record_t, smr));
	rvl_ssl_record_destroy(r);
}

// Makes "<run directory>/<name>" hold exactly the blob, written aside and
// renamed over the old file; an empty blob removes the file. *path is the
// file's path, or NULL for an empty blob or without a run directory. False
// with the system's text.
bool
run_file_write(const char *name, const char *data, size_t length, char **path,
    rvl_error_t *error)
{
	*path = nullptr;
	// Without a run directory (no configuration read) nothing is kept.
	if (cf.varprefix == nullptr)
		return true;
	// This name is only for handing out through *path; the file operations below go through the
	// directory's descriptor.
	std::string file = std::string(cf.varprefix) + "/" + name;
	// Written through the run directory start-up checked, never by its
	// name again: the name may lead elsewhere by now.
	int dir = rvl_fs_checked_dup(cf.varprefix);
	if (dir < 0)
		dir = open(cf.varprefix, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir < 0)
		return rvl_error_set(error, rvl_strerror(errno), errno);
	if (data == nullptr || length == 0) {
		// A file that is already gone counts as removed. The error is saved before close, which
		// may overwrite errno.
		int e = unlinkat(dir, name, 0) != 0 && errno != ENOENT ? errno
		                                                       : 0;
		close(dir);
		return e == 0 || rvl_error_set(error, rvl_strerror(e), e);
	}
	// The temporary file lies in the same directory, so the rename replaces the old file in one
	// step and a reader sees either the old content or the whole new one.
	std::string tmp = std::string(name) + ".tmp";
	// The key is a secret: only this process's user may read it. The
	// file is made afresh: a leftover of its name (a planted link
	// included) is removed, never written through.
	int fd = rvl_fs_create_fresh(dir, tmp.c_str(), 0600);
	if (fd < 0) {
		int e = errno;
		close(dir);
		return rvl_error_set(error, rvl_strerror(e), e);
	}
	size_t done = 0;
	// A write may take less than asked: if 1000 of 3000 bytes went out, the next round starts at
	// offset 1000 with 2000 left.
	while (done < length) {
		ssize_t n = write(fd, data + done, length - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			// A write that returns 0 sets no errno, so EIO is reported in its place.
			int e = n < 0 ? errno : EIO;
			close(fd);
			unlinkat(dir, tmp.c_str(), 0);
			close(dir);
			return rvl_error_set(error, rvl_strerror(e), e);
		}
		done += (size_t)n;
	}
	// The close is checked first because some file systems report a failed write only there; the
	// rename is then skipped and the old file stays.
	if (close(fd) != 0 || renameat(dir, tmp.c_str(), dir, name) != 0) {
		int e = errno;
		unlinkat(dir, tmp.c_str(), 0);
		close(dir);
		return rvl_error_set(error, rvl_strerror(e), e);
	}
	close(dir);
	*path = strdup(file.c_str());
	if (*path == nullptr)
		return rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
	return true;
}

// Frees the path strings only; the files on disk stay. Clearing the struct makes a second call
// harmless.
void
files_free(rvl_ssl_record_t *r)
{
	free(r->files.key);
	free(r->files.certificate);
	free(r->files.chain);
	r->files = {};
}

// Two lower-case digits for each byte: the bytes 0x0a 0xff give "0aff", in 5 bytes with the
// terminator. The caller frees the result; null means out of memory.
char *
hex_of(const char *data, size_t length)
{
	char *out = static_cast<char *>(malloc(length * 2 + 1));

	if (out == nullptr)
		return nullptr;
	for (size_t i = 0; i < length; i++)
		snprintf(out + 2 * i, 3, "%02x", (unsigned char)data[i]);
	// Needed for an empty input, where the loop writes nothing.
	out[length * 2] = '\0';
	return out;
}

} // namespace

// The method's value is the index, so the names must stay in the order of the RVL_SSL_METHOD
// constants.
const char *
rvl_ssl_method_name(int method)
{
	static const char *const names[] = {
	    "TLSv1", "TLSv1.1", "TLSv1.2", "TLS"};

	if (method < 0 || method >= RVL_SSL_METHOD_COUNT)
		return "unknown";
	return names[method];
}

// Builds a complete record without publishing it; returns null with the error set on failure. The
// context is built before the run files are touched, so a refused certificate or key leaves the
// files as they are. The file names are the same for every record, so each new record's files
// replace those of the one before.
rvl_ssl_record_t *
rvl_ssl_record_create(const struct rvl_ssl_params *params, rvl_error_t *error)
{
	auto *r = static_cast<rvl_ssl_record_t *>(
	    calloc(1, sizeof(rvl_ssl_record_t)));

	if (r == nullptr) {
		rvl_error_set(error, "record allocation failure", ENOMEM);
		return nullptr;
	}
	// Covers a record created before rvl_ssl_subsystem_init has run.
	if (config.cipher == nullptr)
		config.cipher = strdup(default_cipher);
	r->id = params->id;
	rvl_strncpy(r->name, sizeof(r->name),
	    params->name != nullptr ? params->name : "");
	r->cert_hex = hex_of(
	    params->cert != nullptr ? params->cert : "", params->cert_length);
	if (r->cert_hex == nullptr || !init_context(r, params, error) ||
	    !run_file_write("ssl.key", params->key, params->key_length,
	        &r->files.key, error) ||
	    !run_file_write("ssl.crt", params->cert, params->cert_length,
	        &r->files.certificate, error) ||
	    !run_file_write("ssl.chain", params->chain, params->chain_length,
	        &r->files.chain, error)) {
		// The record came zeroed from calloc, so one that is only partly built can be destroyed:
		// the members not reached are null, which the free functions accept.
		rvl_ssl_record_destroy(r);
		return nullptr;
	}
	return r;
}

// For records that were never published, or whose grace period is over. Connections made from the
// context keep it alive, since each SSL object holds a reference of its own.
void
rvl_ssl_record_destroy(rvl_ssl_record_t *record)
{
	if (record == nullptr)
		return;
	free(record->cert_hex);
	files_free(record);
	SSL_CTX_free(record->ssl.ctx);
	free(record);
}

// The result points into the current record and is null before the first is published. It is not
// to be kept for long: once another record is published, this one lasts only for the grace period.
rvl_ssl_t *
rvl_ssl_get(void)
{
	rvl_ssl_record_t *r = rvl_ssl_singleton.load(std::memory_order_acquire);

	return r != nullptr ? &r->ssl : nullptr;
}

void
rvl_ssl_record_publish(rvl_ssl_record_t *record)
{
	// The exchange returns the old record in the same step, so two publishers at once each retire
	// a different record and none is freed twice.
	rvl_ssl_record_t *old =
	    rvl_ssl_singleton.exchange(record, std::memory_order_acq_rel);

	// A unit that fetched the old context just before the swap may still
	// create connections from it: free it after a grace period.
	if (old != nullptr)
		rvl_smr_call(&old->smr, record_retire);
	// The outside proxy's descriptor names the current record's files.
	rvl_svclayer_generation_bump();
	rvl_svclayer_alldescriptors_write();
}

// Works back from the embedded ssl member to its record, so the pointer must come from such a
// record, as that of rvl_ssl_get does. The paths are borrowed and go with the record; one is null
// where the blob was empty or there was no run directory. With a null ssl the outputs are left
// unset.
bool
rvl_ssl_config(const rvl_ssl_t *ssl, const char **key, const char **certificate,
    const char **chain)
{
	if (ssl == nullptr)
		return false;
	auto *r = reinterpret_cast<const rvl_ssl_record_t *>(
	    reinterpret_cast<const char *>(ssl) -
	    offsetof(rvl_ssl_record_t, ssl));
	*key = r->files.key;
	*certificate = r->files.certificate;
	*chain = r->files.chain;
	return true;
}

// Settings of the top-level "ssl" block.
void
rvl_ssl_subsystem_init(struct json_object *json)
{
	struct json_object *block, *v;

	rvl_log(RVL_LOG_NOTICE, "Initializing SSL subsystem.\n");
	// Loads the error texts that ssl_strerror looks up.
	OPENSSL_init_ssl(
	    OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
	    nullptr);
	free(config.cipher);
	config = {};
	// Set before the early return below, so that a configuration without an "ssl" block still has
	// a cipher list.
	config.cipher = strdup(default_cipher);
	if (json == nullptr || !json_object_object_get_ex(json, "ssl", &block))
		return;
	// A value of the wrong type is only logged here and "locked" stays false; for the other
	// settings of this block it ends the process.
	if (json_object_object_get_ex(block, "locked", &v)) {
		if (json_object_is_type(v, json_type_boolean))
			config.locked = json_object_get_boolean(v);
		else
			rvl_log(RVL_LOG_ERROR,
			    "\"locked\" variable in \"ssl\" section must be "
			    "boolean, ignored.\n");
	}
	if (json_object_object_get_ex(block, "cipher", &v)) {
		if (!json_object_is_type(v, json_type_string)) {
			rvl_log(RVL_LOG_ERROR,
			    "Terminating due to incorrect SSL cipher "
			    "configuration\n");
			rvl_exit_failure();
		}
		free(config.cipher);
		config.cipher = strdup(json_object_get_string(v));
	}
	if (json_object_object_get_ex(block, "prefer_server_ciphers", &v)) {
		if (!json_object_is_type(v, json_type_boolean)) {
			rvl_log(RVL_LOG_ERROR,
			    "ssl.prefer_server_ciphers must be a boolean\n");
			rvl_exit_failure();
		}
		config.prefer_server_ciphers = json_object_get_boolean(v);
		rvl_log(RVL_LOG_INFO, "SSL: prefer_server_ciphers = %s\n",
		    config.prefer_server_ciphers ? "true" : "false");
	}
	if (json_object_object_get_ex(block, "dhparam", &v)) {
		if (!json_object_is_type(v, json_type_string)) {
			rvl_log(RVL_LOG_ERROR,
			    "dhparam must be a valid file path\n");
			rvl_exit_failure();
		}
		// Only the path is kept; the file is opened by init_context, so a wrong path shows up when
		// a record is created, not here.
		config.dhparam = strdup(json_object_get_string(v));
	}
	if (json_object_object_get_ex(block, "ecdh_curve", &v)) {
		if (!json_object_is_type(v, json_type_string)) {
			rvl_log(RVL_LOG_ERROR,
			    "ecdh_curve must be a valid file path\n");
			rvl_exit_failure();
		}
		config.ecdh_curve = strdup(json_object_get_string(v));
	}
}

namespace {

// An absent key is no error: the result is true with *out null. A value of another type, an
// explicit JSON null included, is logged and gives false. The string still belongs to the JSON
// object, so it has to be copied to outlive it.
bool
section_string(struct json_object *section, const char *key, const char *bad,
    const char **out)
{
	struct json_object *v;

	*out = nullptr;
	if (!json_object_object_get_ex(section, key, &v))
		return true;
	if (!json_object_is_type(v, json_type_string)) {
		rvl_log(RVL_LOG_ERROR, "%s", bad);
		return false;
	}
	*out = json_object_get_string(v);
	return true;
}

// Two absent values are the same, but an absent one differs from an empty string.
bool
same(const char *a, const char *b)
{
	if (a == nullptr || b == nullptr)
		return a == b;
	return strcmp(a, b) == 0;
}

char *
dup_or_null(const char *s)
{
	return s != nullptr ? strdup(s) : nullptr;
}

// As this does not return, its callers go on to use the values without a return of their own.
[[noreturn]] void
config_fatal()
{
	rvl_log(
	    RVL_LOG_ERROR, "Terminating due to incorrect SSL configuration.\n");
	rvl_exit_failure();
}

} // namespace

// There is one TLS identity for the whole process, so the first listener section is stored and
// later ones must repeat it. Two sections naming the certificates a.pem and b.pem, for instance,
// end the process at start-up. The comparison is of text: two different paths to one file count as
// different.
void
rvl_ssl_config_set(struct json_object *section)
{
	const char *key, *password, *cert, *chain, *method;
	struct json_object *v;

	// Checked on its own because section_string accepts an absent key; after this, key cannot be
	// null where it is copied below.
	if (!json_object_object_get_ex(section, "key", &v)) {
		rvl_log(RVL_LOG_ERROR,
		    "Configuration \"ssl\" section missing \"key\" field.\n");
		config_fatal();
	}
	if (!section_string(section, "key",
	        "Configuration \"ssl\" section \"key\" field must be a "
	        "string.\n",
	        &key) ||
	    !section_string(section, "password",
	        "Configuration \"ssl\" section \"password\" field must be a "
	        "string.\n",
	        &password) ||
	    !section_string(section, "certificate",
	        "Configuration \"ssl\" section \"cert\" field must be a "
	        "string.\n",
	        &cert) ||
	    !section_string(section, "certificate_chain_file",
	        "Configuration \"ssl\" section \"chain\" field must be a "
	        "string.\n",
	        &chain) ||
	    !section_string(section, "method",
	        "Configuration \"ssl\" section \"method\" field must be a "
	        "string.\n",
	        &method))
		config_fatal();
	// A key spelt with a trailing space is accepted as well, but only when the plain spelling is
	// absent.
	if (chain == nullptr &&
	    !section_string(section, "certificate_chain_file ",
	        "Configuration \"ssl\" section \"chain\" field must be a "
	        "string.\n",
	        &chain))
		config_fatal();
	if (!config.has_ssl_section) {
		config.key_filename = strdup(key);
		config.password = dup_or_null(password);
		config.cert_filename = dup_or_null(cert);
		config.chain_filename = dup_or_null(chain);
		config.methodname = dup_or_null(method);
		config.has_ssl_section = true;
		return;
	}
	if (!same(config.key_filename, key)) {
		rvl_log(RVL_LOG_ERROR,
		    "Configuration \"ssl\" sections have differing keys: "
		    "\"%s\", \"%s\"\n",
		    config.key_filename, key);
		config_fatal();
	}
	// The values are left out of this message, unlike the others, to keep passwords out of the
	// log.
	if (!same(config.password, password)) {
		rvl_log(RVL_LOG_ERROR,
		    "Configuration \"ssl\" sections do not have matching "
		    "password field contents.\n");
		config_fatal();
	}
	if (!same(config.cert_filename, cert)) {
		rvl_log(RVL_LOG_ERROR,
		    "Configuration \"ssl\" sections have differing "
		    "certificates: \"%s\", \"%s\"\n",
		    config.cert_filename ? config.cert_filename : "",
		    cert ? cert : "");
		config_fatal();
	}
	if (!same(config.chain_filename, chain)) {
		rvl_log(RVL_LOG_ERROR,
		    "Configuration \"ssl\" sections have differing certificate "
		    "chain files: \"%s\", \"%s\"\n",
		    config.chain_filename ? config.chain_filename : "",
		    chain ? chain : "");
		config_fatal();
	}
	if (!same(config.methodname, method)) {
		rvl_log(RVL_LOG_ERROR,
		    "Configuration \"ssl\" sections have differing methods: "
		    "\"%s\", \"%s\"\n",
		    config.methodname ? config.methodname : "",
		    method ? method : "");
		config_fatal();
	}
}

bool
rvl_ssl_locked(void)
{
	return config.locked;
}

bool
rvl_ssl_loaded(void)
{
	return mox_done_loading;
}

// Builds the identity from the stored listener section by reading the files it names. It must run
// after the sections are registered. A failure here ends the process.
void
rvl_ssl_bootstrap(void)
{
	mox_done_loading = true;
	// A record that is already published takes precedence over the configured files.
	if (rvl_ssl_get() != nullptr || !config.has_ssl_section)
		return;
	struct rvl_ssl_params p = {};
	char *key = nullptr, *cert = nullptr, *chain = nullptr;
	// Captures by reference, so it frees whatever has been read by the time it is called; buffers
	// not yet read are null.
	auto fatal = [&]() {
		free(key);
		free(cert);
		free(chain);
		rvl_log(
		    RVL_LOG_ERROR, "Failed to establish SSL configuration.\n");
		rvl_exit_failure();
	};
	p.name = "Default";
	if (!rvl_file_as_array(&key, &p.key_length, config.key_filename)) {
		rvl_log(RVL_LOG_ERROR,
		    "Unable to read contents of key file \"%s\".\n",
		    config.key_filename);
		fatal();
	}
	p.key = key;
	if (config.cert_filename != nullptr) {
		if (!rvl_file_as_array(
		        &cert, &p.cert_length, config.cert_filename)) {
			rvl_log(RVL_LOG_ERROR,
			    "Unable to read contents of certificate file "
			    "\"%s\".\n",
			    config.cert_filename);
			fatal();
		}
		p.cert = cert;
	}
	if (config.chain_filename != nullptr) {
		if (!rvl_file_as_array(
		        &chain, &p.chain_length, config.chain_filename)) {
			rvl_log(RVL_LOG_ERROR,
			    "Unable to read contents of chain file \"%s\".\n",
			    config.chain_filename);
			fatal();
		}
		p.chain = chain;
	}
	// Without a "method" only TLS 1.2 is accepted, whereas an explicit "TLS" allows 1.2 and 1.3.
	p.method = RVL_SSL_METHOD_TLS_V1_2;
	if (config.methodname != nullptr) {
		// The spellings accepted in the configuration are not those of rvl_ssl_method_name:
		// "TLSv12" is known here, while "TLSv1.2" is rejected.
		static const struct {
			const char *name;
			rvl_ssl_method_t method;
		} names[] = {{"TLS", RVL_SSL_METHOD_TLS},
		    {"TLSv1", RVL_SSL_METHOD_TLS_V1},
		    {"TLSv11", RVL_SSL_METHOD_TLS_V1_1},
		    {"TLSv12", RVL_SSL_METHOD_TLS_V1_2}};
		bool found = false;
		for (const auto &n : names) {
			if (strcmp(n.name, config.methodname) == 0) {
				p.method = n.method;
				found = true;
			}
		}
		if (!found) {
			rvl_log(RVL_LOG_ERROR,
			    "Configuration \"ssl\" section \"method\" type "
			    "\"%s\" unrecognized.\n",
			    config.methodname);
			fatal();
		}
	}
	p.password = config.password;
	mox_error_t error = {};
	bool ok = rvl_ssl_object_create(&p, &error);
	// Overwrites the password in memory on success and failure alike. It has to follow the create
	// call, because p.password points at these same bytes.
	if (config.password != nullptr)
		memset(config.password, '*', strlen(config.password));
	if (!ok) {
		rvl_log(RVL_LOG_ERROR, "[%s] %s\n", p.name,
		    error.message != nullptr ? error.message : "unknown error");
		fatal();
	}
	// The parameters only borrowed these buffers, so they are freed after the create call and not
	// before.
	free(key);
	free(cert);
	free(chain);
}
