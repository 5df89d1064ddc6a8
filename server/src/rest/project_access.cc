// Who may change a universe or a project: delete its objects, reload them,
// read their re-indexing and retention state.
#include "tenancy/project.h"
#include "tenancy/universe.h"
#include "tenancy/user.h"

bool
rvl_universe_mutate_ok(const rvl_universe_t *u, const rvl_user_t *user)
{
	if (user == nullptr)
		return false;
	if (user->superuser)
		return true;
	return rvl_user_access(user, u) &&
	    rvl_user_role(user, RVL_USER_ROLE_ADMIN);
}

bool
rvl_project_mutate_ok(const rvl_project_t *p, const rvl_user_t *user)
{
	// Compared by number: a user record is replaced when the user changes.
	if (user != nullptr && p->owner != nullptr &&
	    p->owner->uid.id == user->uid.id)
		return true;
	return rvl_universe_mutate_ok(p->universe, user);
}
