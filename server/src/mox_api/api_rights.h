#pragma once
// Who may read and who may change which configuration object through
// api/mox. "No user" is a request that the credential check already let in
// without one (no superuser yet, or the loopback and trusted-address rule):
// it may do everything the rules below allow a superuser.
//
// Every other user is granted, type by type, what it may read and what it
// may create, change and delete, in its own universe only; a type without
// a grant, and a type that lies in no tenant, is a superuser's alone, and
// a user whose universe cannot be found is granted nothing.

#include "tenancy/user.h"
#include "mox/mox.h"

// Reading: get with or without a key. The objects of the requester's
// universe that its standing (administrator, member, guest) or ownership
// reaches, and the listeners to members and administrators.
bool object_can_get(const mox_object_header_t *object, const rvl_user_t *user);

// Changing an existing object (modify, delete): false with *text set (and
// *code 1) to the reason, or false without a reason. A users object of a
// superuser, or of a higher role than the requester's, is changed only by
// a superuser: an administrator of a universe cannot take it over.
bool object_can_mutate(const mox_object_header_t *object,
    const rvl_user_t *user, int *code, const char **text);

// A modify's new version against the rules that read its columns: an
// invitation or whitelisted domain gives at most the requester's role, a
// resource override names the requester herself (anyone else's sessions,
// or a whole universe's, are a superuser's to preset), and only a superuser
// turns an account into a PAM one, where PAM is configured. False with
// *text set to the reason.
bool object_change_allowed(const mox_object_header_t *old_version,
    const mox_object_header_t *new_version, const rvl_user_t *user,
    const char **text);

// The tenant an object about to be stored lies in, from every reference it
// holds (mox_configuration_tenant): false with *text set when two of them
// lie in different tenants, or when the requester may act in none of them
// (a user other than a superuser acts in its own universe only). Checked
// for every type, on create and on modify.
bool object_tenant_allowed(const mox_object_header_t *object,
    const rvl_user_t *user, int64_t *tenant, const char **text);

// Creating: the change rule applied to the object to be created (tenant,
// owner or role), and for users objects the rules of a modify: only a
// superuser makes a superuser, and the new role is at most the requester's.
// PAM accounts (users, invitations, whitelisted domains of method "pam")
// only where a PAM service is configured, and only by a superuser.
bool object_can_create(const mox_object_header_t *object,
    const rvl_user_t *user, const char **text);

// A users modify: `fields` is the decoded change, old and new the versions.
bool users_mutation_allowed(const mox_object_header_t *old_version,
    const mox_object_header_t *new_version, bool fields_role,
    const rvl_user_t *user);
