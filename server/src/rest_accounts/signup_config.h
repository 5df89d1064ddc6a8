#pragma once
// Self sign-up: the e-mail domains of a universe whose owners may ask for an
// account ("configuration/signup_whitelist"), and the sign-ups waiting for
// activation ("configuration/signup_pending") with their activation tokens.
//
// Both lists change only on the maintenance unit; other units read them
// without a lock (removed entries are freed after an epoch grace period).

#include <stdint.h>

#include <string>

#include "mox/configuration/types.h"
#include "mox/mox.h"
#include "tenancy/user.h"

struct rvl_cbuf;

// The role of the newest whitelist entry of the universe for this domain
// (compared without case), and its method text when `method` is not NULL;
// RVL_USER_ROLE_NONE when there is none.
rvl_user_role_t rvl_signup_whitelist_role(
    uint64_t universe, const char *domain, const char **method);
// Appends the universe's domains as a JSON array of strings.
bool rvl_signup_whitelist_to_json(struct rvl_cbuf **buffer, uint64_t universe);

// Fills a zeroed object from the universe's pending sign-up of that exact
// username or token; its texts are borrowed from the live entry.
bool rvl_signup_pending_from_username(mox_configuration_signup_pending_t *out,
    uint64_t universe, const char *username);
bool rvl_signup_pending_from_token(mox_configuration_signup_pending_t *out,
    uint64_t universe, const char *token);
bool rvl_signup_pending_exists(uint64_t universe, const char *username);

// The form in which sign-up compares e-mail addresses, so that one mailbox
// is one address however it is written: without case, and without a
// "+tag" in the local part. False when sign-up takes no such address: no
// '@', or a local part other than plain ASCII letters, digits and
// !#$%&'*+-/=?^_`{|}~ between single dots (no space, quote or other
// character, nothing but a tag).
bool rvl_signup_email_key(const char *email, std::string *key);
// The universe's pending sign-up for the address of that key, as
// rvl_signup_pending_from_username does.
bool rvl_signup_pending_from_email(mox_configuration_signup_pending_t *out,
    uint64_t universe, const std::string &key);

// Whether the domain belongs to a public mail provider (no case).
bool popular_email_provider(const char *domain);

// Sends the activation mail of a pending sign-up; base is the console's
// URL ending in "/". True when the mail was handed to the mail service.
bool rvl_signup_mail(const char *base,
    const mox_configuration_signup_pending_t *pending, rvl_error_t *error);

bool rvl_signup_whitelist_event(mox_model_t *model, mox_op_t op,
    mox_object_header_t *object, void *closure, mox_error_t *error);
bool rvl_signup_pending_event(mox_model_t *model, mox_op_t op,
    mox_object_header_t *object, void *closure, mox_error_t *error);
