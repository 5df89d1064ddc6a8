#include "mox_api/api_rights.h"

#include <string.h>

#include "mox/configuration/types.h"
#include "tenancy/auth.h"
#include "tenancy/universe.h"

namespace {

bool
is_type(const mox_object_header_t *object, int id)
{
	return object->id == id;
}

// The standing a grant reaches down to: a superuser has every grant, and a
// grant of kSuperuser reaches nobody else.
enum standing : int {
	kSuperuser = -1,
	kAdmin = RVL_USER_ROLE_ADMIN,
	kMember = RVL_USER_ROLE_MEMBER,
	kGuest = RVL_USER_ROLE_GUEST,
};

// Who may do what to the objects of one type, below superusers, each in
// the tenant (universe) the object lies in.
struct grant {
	int32_t type;
	standing read;  // reads them
	standing write; // creates, changes and deletes them
	// The user an object names as its owner changes and deletes it, and
	// reads it where `owner_reads`, whatever its standing.
	bool owner_writes, owner_reads;
	// Read in no tenant: the objects act on the whole server.
	bool read_anywhere;
};

// Every type the configuration knows. A type missing here is refused to
// every user but a superuser; a server-wide type (no tenant column) is
// written by superusers only.
constexpr grant kGrants[] = {
    {MOX_CONFIGURATION_universe, kGuest, kSuperuser, false, false, false},
    // An account's own user changes it, within the rules of a users
    // change; only an administrator makes one.
    {MOX_CONFIGURATION_users, kGuest, kAdmin, true, false, false},
    {MOX_CONFIGURATION_project, kGuest, kAdmin, true, false, false},
    {MOX_CONFIGURATION_api_token, kMember, kAdmin, true, false, false},
    {MOX_CONFIGURATION_attribute, kGuest, kMember, false, false, false},
    {MOX_CONFIGURATION_deduplication, kMember, kAdmin, true, true, false},
    {MOX_CONFIGURATION_instance_retention, kSuperuser, kSuperuser, false,
        false, false},
    {MOX_CONFIGURATION_limits, kGuest, kSuperuser, false, false, false},
    {MOX_CONFIGURATION_listener, kMember, kSuperuser, false, false, true},
    {MOX_CONFIGURATION_project_retention, kGuest, kAdmin, false, false,
        false},
    {MOX_CONFIGURATION_query, kMember, kAdmin, true, true, false},
    {MOX_CONFIGURATION_smtp, kSuperuser, kSuperuser, false, false, false},
    {MOX_CONFIGURATION_report, kMember, kAdmin, true, true, false},
    {MOX_CONFIGURATION_resource_override, kMember, kAdmin, true, true,
        false},
    {MOX_CONFIGURATION_scrubber, kMember, kAdmin, false, false, false},
    // An invitation's token signs up whoever holds it.
    {MOX_CONFIGURATION_signup_pending, kAdmin, kMember, false, false,
        false},
    {MOX_CONFIGURATION_signup_whitelist, kGuest, kAdmin, false, false,
        false},
    {MOX_CONFIGURATION_ssl, kSuperuser, kSuperuser, false, false, false},
    {MOX_CONFIGURATION_symsrv, kMember, kAdmin, true, true, false},
    {MOX_CONFIGURATION_token, kMember, kAdmin, true, false, false},
    {MOX_CONFIGURATION_universe_retention, kGuest, kAdmin, false, false,
        false},
    {MOX_CONFIGURATION_watcher_new, kMember, kAdmin, true, false, false},
};

// One entry for each: a type added to the configuration is given its grant
// here before it builds.
static_assert(
    sizeof kGrants / sizeof kGrants[0] == MOX_CONFIGURATION_TYPE_COUNT);

const grant *
grant_of(const mox_object_header_t *o)
{
	for (const grant &g : kGrants)
		if (g.type == o->id)
			return &g;
	return nullptr;
}

// A user whose universe cannot be found has no standing anywhere: its
// tenant is gone, and it is administrator, member or guest of nothing.
bool
bound(const rvl_user_t *user)
{
	return user->universe != nullptr &&
	    rvl_universe_from_id(user->universe_id) != nullptr;
}

// The requester, no superuser, holds the standing in its own universe.
bool
reaches(const rvl_user_t *user, standing s)
{
	return s != kSuperuser && bound(user) &&
	    rvl_user_role(user, (rvl_user_role_t)s);
}

bool
owned_by(const mox_object_header_t *o, const rvl_user_t *user)
{
	int64_t owner;

	return bound(user) && _mox_object_owner(o, &owner) &&
	    owner == user->uid.id;
}

// The object lies in the requester's own universe.
bool
in_own_tenant(int64_t ns, const rvl_user_t *user)
{
	return bound(user) && ns == (int64_t)user->universe_id;
}

bool
refuse(int *code, const char **text, const char *reason)
{
	*code = 1;
	*text = reason;
	return false;
}

// The role a users object gives; an unknown word ranks below every role.
rvl_user_role_t
users_role(const mox_object_header_t *o)
{
	auto *u = reinterpret_cast<const mox_configuration_users_t *>(o);
	return rvl_user_role_from_string(nullptr, u->role);
}

// The role an invitation or a whitelisted domain gives whoever signs up.
rvl_user_role_t
invited_role(const mox_object_header_t *o)
{
	const char *role =
	    is_type(o, MOX_CONFIGURATION_signup_pending)
	    ? reinterpret_cast<const mox_configuration_signup_pending_t *>(o)
	          ->role
	    : reinterpret_cast<const mox_configuration_signup_whitelist_t *>(o)
	          ->role;
	return rvl_user_role_from_string(nullptr, role);
}

bool
invitation(const mox_object_header_t *o)
{
	return is_type(o, MOX_CONFIGURATION_signup_pending) ||
	    is_type(o, MOX_CONFIGURATION_signup_whitelist);
}

// The authentication method a users object, an invitation or a whitelisted
// domain names; NULL for other types.
const char *
method_of(const mox_object_header_t *o)
{
	if (is_type(o, MOX_CONFIGURATION_users))
		return reinterpret_cast<const mox_configuration_users_t *>(o)
		    ->method;
	if (is_type(o, MOX_CONFIGURATION_signup_pending))
		return reinterpret_cast<const mox_configuration_signup_pending_t
		        *>(o)
		    ->method;
	if (is_type(o, MOX_CONFIGURATION_signup_whitelist))
		return reinterpret_cast<
		    const mox_configuration_signup_whitelist_t *>(o)
		    ->method;
	return nullptr;
}

// A PAM user logs in with a password of the host's own accounts: only
// where the operator configured a PAM service, and only a superuser
// makes one (an administrator could otherwise test host passwords).
bool
host_account(const mox_object_header_t *o)
{
	const char *method = method_of(o);
	return method != nullptr && strcmp(method, "pam") == 0;
}

// A resource override reaches into the sessions of the user it names, or
// of every user of the universe (uid 0): only that user herself sets it.
bool
override_of_another(const mox_object_header_t *o, const rvl_user_t *user)
{
	return is_type(o, MOX_CONFIGURATION_resource_override) &&
	    reinterpret_cast<const mox_configuration_resource_override_t *>(o)
	            ->uid != user->uid.id;
}

bool
users_superuser(const mox_object_header_t *o)
{
	return reinterpret_cast<const mox_configuration_users_t *>(o)
	           ->superuser != 0;
}

// The change rule with the object's namespace given: a pending object has
// none of its own yet. Refusals come in the order their answers always
// had: a type the server calls server-wide, then another tenant, then the
// rest of the grant.
bool
can_mutate_in(const mox_object_header_t *object, int64_t ns,
    const rvl_user_t *user, int *code, const char **text)
{
	if (user == nullptr || user->superuser)
		return true;
	const grant *g = grant_of(object);
	if (mox_configuration_server_wide(object->id))
		return refuse(code, text, "permission denied");
	if (!in_own_tenant(ns, user))
		return refuse(code, text, "invalid namespace");
	if (g == nullptr || g->write == kSuperuser)
		return refuse(code, text, "permission denied");
	if (is_type(object, MOX_CONFIGURATION_users) &&
	    (users_superuser(object) || users_role(object) < user->role))
		return refuse(code, text, "permission denied");
	if (invitation(object) && invited_role(object) < user->role)
		return refuse(code, text, "permission denied");
	if (override_of_another(object, user))
		return refuse(code, text, "permission denied");
	if (reaches(user, g->write) ||
	    (g->owner_writes && owned_by(object, user)))
		return true;
	int64_t owner;
	if (_mox_object_owner(object, &owner))
		return refuse(code, text, "permission denied");
	return false;
}

} // namespace

bool
object_can_get(const mox_object_header_t *o, const rvl_user_t *user)
{
	if (user == nullptr || user->superuser)
		return true;
	const grant *g = grant_of(o);
	if (g == nullptr ||
	    !(reaches(user, g->read) || (g->owner_reads && owned_by(o, user))))
		return false;
	return g->read_anywhere ||
	    in_own_tenant(_mox_object_namespace(o), user);
}

bool
object_can_mutate(const mox_object_header_t *object, const rvl_user_t *user,
    int *code, const char **text)
{
	return can_mutate_in(
	    object, _mox_object_namespace(object), user, code, text);
}

// A new PAM account, by creation or by a change of method.
bool
host_account_allowed(const rvl_user_t *user, const char **text)
{
	*text = "PAM is not configured";
	if (rvl_auth_pam_service == nullptr)
		return false;
	*text = "permission denied";
	return user == nullptr || user->superuser;
}

bool
object_change_allowed(const mox_object_header_t *old_version,
    const mox_object_header_t *new_version, const rvl_user_t *user,
    const char **text)
{
	*text = "permission denied";
	if (host_account(new_version) && !host_account(old_version) &&
	    !host_account_allowed(user, text))
		return false;
	if (user == nullptr || user->superuser)
		return true;
	if (invitation(new_version) && invited_role(new_version) < user->role)
		return false;
	return !override_of_another(new_version, user);
}

bool
object_tenant_allowed(const mox_object_header_t *object,
    const rvl_user_t *user, int64_t *tenant, const char **text)
{
	*text = "cannot create object in another tenant";
	if (!mox_configuration_tenant(object, tenant))
		return false;
	return user == nullptr || user->superuser ||
	    in_own_tenant(*tenant, user);
}

bool
object_can_create(const mox_object_header_t *object, const rvl_user_t *user,
    const char **text)
{
	int code = 0;
	int64_t tenant;

	if (!object_tenant_allowed(object, user, &tenant, text))
		return false;
	if (host_account(object) && !host_account_allowed(user, text))
		return false;
	*text = "permission denied";
	if (user == nullptr || user->superuser)
		return true;
	if (!can_mutate_in(object, tenant, user, &code, text))
		return false;
	// can_mutate_in refuses a superuser object and a role above the
	// requester's; making users at all takes the administrator role
	// (a new user's owner is itself, never the requester).
	return !is_type(object, MOX_CONFIGURATION_users) ||
	    rvl_user_role(user, RVL_USER_ROLE_ADMIN);
}

bool
users_mutation_allowed(const mox_object_header_t *old_version,
    const mox_object_header_t *new_version, bool fields_role,
    const rvl_user_t *user)
{
	auto su = [](const mox_object_header_t *o) {
		return reinterpret_cast<const mox_configuration_users_t *>(o)
		    ->superuser;
	};
	int64_t before = su(old_version), after = su(new_version);

	if (user == nullptr)
		return false;
	if (after == 1 && before == 0 && !user->superuser)
		return false;
	if (after == 0 && before == 1 && rvl_user_superuser_sum() == 1)
		return false;
	if (fields_role && !rvl_user_role(user, RVL_USER_ROLE_ADMIN))
		return false;
	return true;
}
