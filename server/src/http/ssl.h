#pragma once
// The server's TLS identity: one record, built from PEM blobs, serves every
// TLS listener. Readers on any unit fetch the current record without a
// lock; a replaced record is freed after an epoch grace period.

#include <stddef.h>
#include <stdint.h>

#include "core/ck_glue.h"
#include "base/error.h"

struct json_object;
typedef struct ssl_ctx_st SSL_CTX;

// What a TLS stream is initialised with: the OpenSSL server context.
typedef struct rvl_ssl {
	SSL_CTX *ctx;
} rvl_ssl_t;

typedef enum rvl_ssl_method {
	RVL_SSL_METHOD_TLS_V1 = 0,
	RVL_SSL_METHOD_TLS_V1_1 = 1,
	RVL_SSL_METHOD_TLS_V1_2 = 2,
	RVL_SSL_METHOD_TLS = 3,
	RVL_SSL_METHOD_COUNT = 4,
} rvl_ssl_method_t;

typedef struct rvl_ssl_record {
	int64_t id;
	rvl_ssl_t ssl;
	rvl_ck_entry_t smr;
	char *cert_hex;
	char name[64];
	// The files of the run directory the record was built from, for an
	// outside TLS terminator: "ssl.key", "ssl.crt" and "ssl.chain", each
	// null when its blob was empty (and the file removed). The key file
	// holds the key as given (encrypted when a password protects it); the
	// password is never written anywhere.
	struct {
		char *key, *certificate, *chain;
	} files;
} rvl_ssl_record_t;

// The plain parameters a TLS record is built from (the configuration
// object's columns): PEM texts, each may be empty except the key.
struct rvl_ssl_params {
	int64_t id;
	const char *name;
	const char *key;
	size_t key_length;
	const char *cert;
	size_t cert_length;
	const char *chain;
	size_t chain_length;
	const char *password; // NULL: the key is not encrypted
	int method;           // an rvl_ssl_method value
};

const char *rvl_ssl_method_name(int method);
// Builds a record with its OpenSSL context, then writes its files into the
// run directory (each written aside and renamed over the old one, so that
// a reader never sees a partial file, and only once the context is built,
// so that a refused identity leaves the current files alone); NULL with
// the error set (the messages are those of context building: "Key parse
// failure", ..., or the system's text of a failed write).
rvl_ssl_record_t *rvl_ssl_record_create(
    const struct rvl_ssl_params *params, rvl_error_t *error);
void rvl_ssl_record_destroy(rvl_ssl_record_t *record);
// The current record (NULL when none) and its replacement; the old record
// is retired through epoch reclamation, and the service layer is told that
// its combined descriptor changed. Called on the maintenance unit.
rvl_ssl_t *rvl_ssl_get(void);
void rvl_ssl_record_publish(rvl_ssl_record_t *record);
// The file paths of the record behind ssl (see files); each may be NULL.
// They stay valid while the record does: read them inside an epoch read
// section. False for a NULL ssl.
bool rvl_ssl_config(const rvl_ssl_t *ssl, const char **key,
    const char **certificate, const char **chain);

// Cipher and curve settings of the top-level "ssl" block.
void rvl_ssl_subsystem_init(struct json_object *json);
// A listener block's "ssl" section: the first one is kept, every later
// one must name the same files (else the process ends with status 1).
void rvl_ssl_config_set(struct json_object *section);
// Stores the key files of the first listener "ssl" section as the TLS
// object when the configuration database holds none.
void rvl_ssl_bootstrap(void);
// The "locked" switch of the "ssl" block, and whether the bootstrap has run
// (until then, stored objects are being loaded).
bool rvl_ssl_locked(void);
bool rvl_ssl_loaded(void);
