#pragma once
// Mail sending: the one SMTP server setting ("configuration/smtp") as a live
// record, and an asynchronous send that formats a plain-text message and
// hands it to the "smtp" unit, which alone waits on the network.
//
//   if (!rvl_smtp_send(to, "Subject", done, closure, &error,
//       "Body line %s\r\n", value))
//           report rvl_error_message(&error);
//   ...later, on the calling unit: done(closure, success, error)

#include <stdbool.h>
#include <stdint.h>
#include <time.h>

#include "core/ck_glue.h"
#include "base/error.h"
#include "mox/mox.h"

struct json_object;
struct rvl_cbuf;

// Transfer flags.
#define RVL_SMTP_F_NOSSL 1u        // no TLS at all
#define RVL_SMTP_F_NOVERIFYPEER 2u // do not verify the certificate
#define RVL_SMTP_F_NOVERIFYHOST 4u // do not verify the host name
#define RVL_SMTP_F_TRYSSL 8u       // TLS only when the server offers it

typedef struct rvl_smtp {
	rvl_ck_entry_t smr;
	int64_t id;
	char *server; // "smtp://..." or "smtps://..."
	char *mail_from;
	char *cainfo; // PEM text of the authorities to trust, or NULL
	size_t cainfo_length;
	char *username; // or NULL
	char *password; // or NULL
	uint32_t flags;
} rvl_smtp_t;

// Completion on the sending unit: success, or the failure in error.
typedef void rvl_smtp_join_cb(
    void *closure, bool success, const rvl_error_t *error);

// Makes this unit's dispatcher to the "smtp" unit (a unit that sends mail
// calls it at its start; else its first message does); false when it could
// not be made (true without mail configured: nothing to make).
bool rvl_smtp_dispatch_prepare(void);
// Queues one message. True: handed to the "smtp" unit, and join (when not
// NULL) runs later on the calling unit, which needs an event loop. False:
// error is filled and nothing is sent. The body's lines end in "\r\n".
bool rvl_smtp_send(const char *to, const char *subject, rvl_smtp_join_cb *join,
    void *closure, rvl_error_t *error, const char *format, ...)
    __attribute__((format(printf, 6, 7)));

// {"mail_from":...,"server":...,"username":...,"password":...} of the
// current record, JSON-escaped (null for what is not set); false when no
// record exists or the append fails.
bool rvl_smtp_json(struct rvl_cbuf **buffer);

// The words of "smtp" -> "override" -> "flags" as transfer flags.
uint32_t rvl_smtp_override_parse(const char *text);

// The check every recipient passes.
bool rvl_smtp_address_valid(const char *address);

// The "Date" header value for a time: RFC 5322, in UTC.
void rvl_smtp_date(char out[40], time_t when);

bool rvl_smtp_event(mox_model_t *model, mox_op_t op,
    mox_object_header_t *object, void *closure, mox_error_t *error);
