// Users and roles through the object graph's real users route.
#include "access_env.h"

#include <string.h>

#include "tenancy/password.h"

namespace {

using access_test::Graph;

typedef mox_configuration_users_t users_object;

// The header of a reference is read as the row itself, so this is valid only for references to
// configuration/users rows.
users_object *
object_of(const mox_reference_t &r)
{
	return reinterpret_cast<users_object *>(r.header);
}

// Reads the hash from the row's own bytes. The live rvl_user_t holds its own parsed hash, so tests
// that need both to agree check each one.
rvl_auth_hash_t
stored_hash(const mox_reference_t &r)
{
	rvl_auth_hash_t h;
	EXPECT_TRUE(rvl_auth_hash_parse(
	    &h, object_of(r)->password.data, object_of(r)->password.length));
	return h;
}

// Adds nothing to the fixture except the suite's name; the helpers that create, change and remove
// rows come from Graph. They return the error text, and an empty string means success.
class Users : public Graph {};

TEST_F(Users, OnlyASuperuserCanBeFirst)
{
	int64_t u = universe("acme");
	EXPECT_EQ(user("bob", u, "bobpass12", false),
	    "only initial superuser may be created");
	EXPECT_FALSE(rvl_has_superuser());
	EXPECT_EQ(user("root", u, "rootpass1", true), "");
	EXPECT_TRUE(rvl_has_superuser());
	// The same request that was refused above succeeds once a superuser exists.
	EXPECT_EQ(user("bob", u, "bobpass12", false), "");
	// The count is 2, so the refused attempt left no user behind. The universe was made as "acme"
	// and is found as "ACME".
	EXPECT_EQ(rvl_user_count(rvl_universe_get("ACME")), 2u);
}

TEST_F(Users, PasswordRules)
{
	int64_t u = universe("acme");
	// A superuser has to exist first, or every case below would be answered by the first-user rule
	// instead of a password rule.
	ASSERT_EQ(user("root", u, "rootpass1", true), "");
	// Each refused password is chosen for the rule it breaks. "abcd efg" passes because its space
	// counts as a symbol. "a5xyz123" has eight characters and digits, so only its equality with
	// the user name can refuse it.
	struct {
		const char *name, *password, *message;
	} cases[] = {
	    {"aa1", "abcdefg1", ""},
	    {"aa2", "abcd efg", ""},
	    {"aa3", "abcdefgh",
	        "password must contain at least one number or symbol"},
	    {"aa4", "ab1!", "password must be as least 8 characters"},
	    {"a5xyz123", "a5xyz123", "password is the same as user name"},
	    {"aa6", "", "password must be as least 8 characters"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(user(c.name, u, c.password, false), c.message)
		    << c.name;
}

TEST_F(Users, StoredPasswordIsAHashNeverThePlaintext)
{
	int64_t u = universe("acme");
	mox_reference_t root;
	ASSERT_EQ(user("root", u, "rootpass1", true, "", &root), "");
	users_object *o = object_of(root);
	// The row's password is bytes with a length, so the string is built from both and does not
	// rely on a terminator.
	std::string stored(
	    reinterpret_cast<char *>(o->password.data), o->password.length);
	EXPECT_EQ(stored.find("rootpass1"), std::string::npos);
	EXPECT_EQ(stored.compare(0, 3, "$y$"), 0);
	// The row was checked above; this checks that the live user was given a working hash as well.
	rvl_user_t *r = rvl_user_get(nullptr, "root");
	ASSERT_NE(r, nullptr);
	EXPECT_TRUE(rvl_auth_hash_test(
	    &r->auth_descr.u.by_password.hash, "root", "rootpass1"));
	EXPECT_FALSE(rvl_auth_hash_test(
	    &r->auth_descr.u.by_password.hash, "root", "rootpass2"));
}

TEST_F(Users, MutationsAndTheCurrentPassword)
{
	int64_t u = universe("acme");
	mox_reference_t root;
	ASSERT_EQ(user("root", u, "rootpass1", true, "", &root), "");
	// Without a password the hash is kept as it is.
	std::string before((char *)object_of(root)->password.data,
	    object_of(root)->password.length);
	// Hashing the same password again would draw a new salt and change the bytes, so byte equality
	// shows that the hash was left alone and not recomputed. The earlier bytes were copied because
	// a mutation may replace the row's buffer.
	EXPECT_EQ(mutate(root.header, "{\"email\":\"r@x.test\"}"), "");
	EXPECT_EQ(std::string((char *)object_of(root)->password.data,
	              object_of(root)->password.length),
	    before);
	// The current password again is refused; a new one is stored hashed.
	EXPECT_EQ(
	    mutate(root.header, "{\"password\":\"" + hex("rootpass1") + "\"}"),
	    "new password is the same as the previous one");
	EXPECT_EQ(
	    mutate(root.header, "{\"password\":\"" + hex("rootpass2") + "\"}"),
	    "");
	// The user is looked up after the mutations, so the check runs on the record now in service.
	rvl_user_t *r = rvl_user_get(nullptr, "root");
	EXPECT_TRUE(rvl_auth_hash_test(
	    &r->auth_descr.u.by_password.hash, "root", "rootpass2"));
}

TEST_F(Users, OtherMethodsKeepNoHashAndSwitchingBackNeedsAPassword)
{
	int64_t u = universe("acme");
	ASSERT_EQ(user("root", u, "rootpass1", true), "");
	mox_reference_t p;
	// A password is sent along with the "pam" method on purpose, to show that it is dropped: the
	// row ends up with length 0, which parses as NONE.
	ASSERT_EQ(create("configuration/users",
	              "{\"username\":\"pat\",\"email\":\"pat@x.test\","
	              "\"method\":\"pam\","
	              "\"password\":\"" +
	                  hex("whatever1") + "\",\"universe\":" +
	                  std::to_string(u) + ",\"superuser\":0}",
	              &p),
	    "");
	EXPECT_EQ(object_of(p)->password.length, 0u);
	EXPECT_EQ(stored_hash(p).kind, RVL_AUTH_HASH_NONE);
	// An empty password must never become valid by a method switch.
	EXPECT_EQ(mutate(p.header, "{\"method\":\"password\"}"),
	    "password must be as least 8 characters");
	// Switching the method and giving a password in one mutation satisfies the rule, and the
	// password is stored hashed.
	EXPECT_EQ(mutate(p.header,
	              "{\"method\":\"password\",\"password\":\"" +
	                  hex("newpass12") + "\"}"),
	    "");
	EXPECT_EQ(stored_hash(p).kind, RVL_AUTH_HASH_CRYPT);
	EXPECT_EQ(create("configuration/users",
	              "{\"username\":\"xx\",\"email\":\"x@x.test\",\"method\":"
	              "\"kerberos\","
	              "\"universe\":" +
	                  std::to_string(u) + ",\"superuser\":0}"),
	    "invalid authentication method");
}

TEST_F(Users, LegacyHashIsUpgradedOnRequest)
{
	int64_t u = universe("acme");
	mox_reference_t root;
	ASSERT_EQ(user("root", u, "rootpass1", true, "", &root), "");
	// Put a legacy record in place as an older installation stored it.
	rvl_auth_salted_hash_t rec;
	ASSERT_TRUE(rvl_auth_salted_hash_make(&rec, "root", "oldpass1!", "7f"));
	users_object *o = object_of(root);
	// The row owns this buffer, so the old one is freed and the replacement comes from malloc,
	// never from the stack record itself.
	free(o->password.data);
	o->password.data = static_cast<uint8_t *>(malloc(sizeof rec));
	memcpy(o->password.data, &rec, sizeof rec);
	o->password.length = sizeof rec;
	mox_error_t e = {};
	// Editing the row's bytes does not touch the live user, which still holds the hash of
	// "rootpass1". The refresh event makes it read the row again.
	ASSERT_TRUE(
	    rvl_user_event(nullptr, MOX_OP_REFRESH, root.header, nullptr, &e))
	    << e.message;
	rvl_user_t *r = rvl_user_get(nullptr, "root");
	ASSERT_EQ(r->auth_descr.u.by_password.hash.kind, RVL_AUTH_HASH_LEGACY);
	EXPECT_TRUE(rvl_auth_hash_test(
	    &r->auth_descr.u.by_password.hash, "root", "oldpass1!"));

	// An upgrade needs the plaintext, since a new hash cannot be derived from the old digest. The
	// password passed here is the one the legacy record was made from.
	ASSERT_TRUE(rvl_user_password_upgrade(r->uid.id, "oldpass1!", &e))
	    << e.message;
	// Fetched again, because the upgrade may have replaced the user record.
	r = rvl_user_get(nullptr, "root");
	EXPECT_EQ(r->auth_descr.u.by_password.hash.kind, RVL_AUTH_HASH_CRYPT);
	EXPECT_TRUE(rvl_auth_hash_test(
	    &r->auth_descr.u.by_password.hash, "root", "oldpass1!"));
	// The row must change too; otherwise the next refresh would bring the legacy hash back.
	EXPECT_EQ(stored_hash(root).kind, RVL_AUTH_HASH_CRYPT);
}

TEST_F(Users, TheLastSuperuserStays)
{
	int64_t u = universe("acme");
	mox_reference_t a, b;
	ASSERT_EQ(user("root", u, "rootpass1", true, "", &a), "");
	// With one superuser, both removal and demotion are refused, since either would leave none.
	EXPECT_EQ(remove(a.header), "cannot remove last superuser");
	EXPECT_EQ(mutate(a.header, "{\"superuser\":0}"),
	    "cannot modify last superuser to be non-superuser");
	ASSERT_EQ(user("root2", u, "rootpass2", true, "", &b), "");
	EXPECT_EQ(rvl_user_superuser_sum(), 2u);
	// Two superusers allow one demotion, 2 - 1 = 1, after which the other becomes the protected
	// last one.
	EXPECT_EQ(mutate(a.header, "{\"superuser\":0}"), "");
	EXPECT_EQ(rvl_user_superuser_sum(), 1u);
	EXPECT_EQ(remove(b.header), "cannot remove last superuser");
	// Both superusers go with their universe's deletion: refused, and
	// both stay.
	EXPECT_EQ(mutate(a.header, "{\"superuser\":1}"), "");
	ASSERT_EQ(rvl_user_superuser_sum(), 2u);
	// The test made a single universe, so the first row the iterator yields is acme.
	mox_object_iterator_t it;
	mox_object_iterator_init(&it, "configuration/universe");
	mox_reference_t acme = {};
	ASSERT_TRUE(mox_object_iterate(&it, &acme));
	mox_error_t e = {};
	// Removing either superuser alone would be allowed, as one would remain. The cascade takes
	// both, so the refusal must cover the whole deletion: the sum stays 2 and both users can still
	// be found.
	EXPECT_FALSE(mox_object_delete_cascade(&acme, nullptr, nullptr, &e));
	EXPECT_STREQ(e.message, "cannot remove last superuser");
	EXPECT_EQ(rvl_user_superuser_sum(), 2u);
	EXPECT_NE(rvl_user_get(nullptr, "root"), nullptr);
	EXPECT_NE(rvl_user_get(nullptr, "root2"), nullptr);
}

TEST_F(Users, DeletingAUserEndsItsSessionsOnly)
{
	int64_t u = universe("acme");
	ASSERT_EQ(user("root", u, "rootpass1", true), "");
	mox_reference_t bob;
	ASSERT_EQ(user("bob", u, "bobpass12", false, "", &bob), "");
	rvl_session_t *s1 = rvl_session_create(
	    rvl_user_get(nullptr, "bob"), 0, nullptr, nullptr);
	rvl_session_t *s2 = rvl_session_create(
	    rvl_user_get(nullptr, "root"), 0, nullptr, nullptr);
	// The token texts are copied while both sessions are live. After the removal s1 may no longer
	// be touched, so its end is checked by text.
	std::string t1(rvl_session_token_get(s1), RVL_SESSION_TOKEN_LEN);
	std::string t2(rvl_session_token_get(s2), RVL_SESSION_TOKEN_LEN);
	EXPECT_EQ(remove(bob.header), "");
	EXPECT_EQ(rvl_session_get(t1.c_str()), nullptr);
	EXPECT_EQ(rvl_session_get(t2.c_str()), s2);
	// The surviving session belongs to the test, which has to end it.
	rvl_session_destroy(s2);
}

TEST_F(Users, NamesAndAddressesPerUniverse)
{
	int64_t a = universe("aa"), b = universe("bb");
	ASSERT_EQ(
	    user("root", a, "rootpass1", true, "", nullptr, "root@x.test"), "");
	// The same name is accepted once in each universe.
	EXPECT_EQ(user("sam", a, "sampass12", false), "");
	EXPECT_EQ(user("sam", b, "sampass12", false), "");
	// The name is new, so only the address can clash. It matches sam's despite the capitals,
	// whereas user names are compared with their case, as the lookup of "SAM" below shows.
	EXPECT_EQ(
	    user("kim", a, "kimpass12", false, "", nullptr, "SAM@example.test"),
	    "email is already used by another user");
	// A superuser's address clashes in every universe.
	EXPECT_EQ(
	    user("lee", b, "leepass12", false, "", nullptr, "root@x.test"),
	    "email is already used by another user");
	EXPECT_NE(rvl_user_get("bb", "sam"), rvl_user_get("aa", "sam"));
	// Without a universe the name is searched for across all of them. Two users match here, so the
	// test asks only that one is found.
	EXPECT_NE(rvl_user_get(nullptr, "sam"), nullptr);
	EXPECT_EQ(rvl_user_get("aa", "SAM"), nullptr);
}

TEST_F(Users, RolesAndTenantAccess)
{
	int64_t a = universe("aa"), b = universe("bb");
	// The guest role asked for here is overridden by the superuser flag, as checked below.
	ASSERT_EQ(user("root", a, "rootpass1", true, "guest"), "");
	ASSERT_EQ(user("adm", a, "adpass123", false, "admin"), "");
	// No role is given, and the table below expects this user to hold member but not admin.
	ASSERT_EQ(user("mem", a, "mepass123", false), "");
	ASSERT_EQ(user("gue", a, "gupass123", false, "guest"), "");
	EXPECT_EQ(user("nob", a, "nopass123", false, "owner"), "invalid role");
	rvl_user_t *root = rvl_user_get(nullptr, "root");
	rvl_user_t *ad = rvl_user_get(nullptr, "adm");
	rvl_user_t *me = rvl_user_get(nullptr, "mem");
	rvl_user_t *gu = rvl_user_get(nullptr, "gue");
	EXPECT_EQ(root->role, RVL_USER_ROLE_ADMIN); // superusers are admins
	struct {
		rvl_user_t *user;
		rvl_user_role_t asked;
		bool held;
	} roles[] = {
	    {root, RVL_USER_ROLE_ADMIN, true},
	    {ad, RVL_USER_ROLE_ADMIN, true},
	    {me, RVL_USER_ROLE_ADMIN, false},
	    {me, RVL_USER_ROLE_MEMBER, true},
	    {gu, RVL_USER_ROLE_MEMBER, false},
	    {gu, RVL_USER_ROLE_GUEST, true},
	    {nullptr, RVL_USER_ROLE_GUEST, false},
	};
	for (const auto &c : roles)
		EXPECT_EQ(rvl_user_role(c.user, c.asked), c.held)
		    << (c.user != nullptr ? c.user->username : "none") << " "
		    << c.asked;
	rvl_universe_t *ua = rvl_universe_get("aa"),
	               *ub = rvl_universe_get("bb");
	// A null user is granted access to a universe, although the role check above denies it even
	// the guest role.
	EXPECT_TRUE(rvl_user_access(nullptr, ub));
	EXPECT_TRUE(rvl_user_access(root, ub));
	EXPECT_TRUE(rvl_user_access(me, ua));
	EXPECT_FALSE(rvl_user_access(me, ub));
	EXPECT_FALSE(rvl_user_access(me, nullptr));
	// An account whose universe cannot be found (its row removed under
	// it while the server was down: the record's universe name is none)
	// has access to no universe, even one that took its universe's id.
	// (That such an account is found by no universe's name is shown on
	// the real server, where the row can be removed.)
	for (const rvl_universe_t *took : {ua, ub}) {
		// The zeroed account has no universe name, only an id. Giving it the id of each universe
		// in turn shows that a matching id alone opens nothing, even with the admin role.
		rvl_user_t ghost = {};
		ghost.role = RVL_USER_ROLE_ADMIN;
		ghost.universe_id = (uint32_t)took->id;
		EXPECT_FALSE(rvl_user_access(&ghost, ua));
		EXPECT_FALSE(rvl_user_access(&ghost, ub));
		EXPECT_FALSE(rvl_user_access(&ghost, nullptr));
	}
	EXPECT_FALSE(rvl_user_auth_failed_exceeded(me));
	// With a limit of 2, one failure is still below it and the second reaches it; the reset starts
	// the count again.
	rvl_user_max_auth_tries = 2;
	rvl_user_auth_failed_inc(me);
	EXPECT_FALSE(rvl_user_auth_failed_exceeded(me));
	rvl_user_auth_failed_inc(me);
	EXPECT_TRUE(rvl_user_auth_failed_exceeded(me));
	rvl_user_auth_failed_reset(me);
	EXPECT_FALSE(rvl_user_auth_failed_exceeded(me));
	// The limit is a global shared with other tests. Zero switches it off again.
	rvl_user_max_auth_tries = 0;
	(void)b;
}

TEST_F(Users, UniversesByNameAndRename)
{
	mox_reference_t ref;
	ASSERT_EQ(
	    create("configuration/universe", "{\"name\":\"Acme\"}", &ref), "");
	rvl_universe_t *u = rvl_universe_get("aCmE");
	ASSERT_NE(u, nullptr);
	EXPECT_EQ(rvl_universe_from_id(u->id), u);
	// Plants a recognisable count, so that the check after the rename can tell a carried-over
	// state from a fresh one.
	__atomic_store_n(&u->limits.submissions.counter, 7, __ATOMIC_RELAXED);
	struct rvl_array *projects = u->projects;
	ASSERT_EQ(mutate(ref.header, "{\"name\":\"Bolt\"}"), "");
	EXPECT_EQ(rvl_universe_get("acme"), nullptr);
	// The renamed universe is looked up again and the old pointer is not used after the mutation.
	// The count of 1 below shows that the rename replaced the entry and did not add a second.
	rvl_universe_t *v = rvl_universe_get("bolt");
	ASSERT_NE(v, nullptr);
	EXPECT_EQ(v->limits.submissions.counter, 7u);
	EXPECT_EQ(v->projects, projects);
	EXPECT_EQ(rvl_universe_count(), 1u);
	EXPECT_EQ(rvl_universe_first(), v);
	EXPECT_NE(v->intercom.company_id, nullptr);
	EXPECT_EQ(strlen(v->intercom.company_id), 64u);
}

TEST_F(Users, ResetTokensAreSingleUseAndExpire)
{
	int64_t u = universe("acme");
	ASSERT_EQ(user("root", u, "rootpass1", true), "");
	rvl_user_t *root = rvl_user_get(nullptr, "root");
	const char *text = nullptr;
	ASSERT_TRUE(rvl_user_reset_token(root, 1, &text));
	// Copied into a string because text is reused for the second token further down.
	const std::string token = text;
	ASSERT_EQ(token.size(), 64u);
	EXPECT_FALSE(
	    rvl_user_reset_token_verify(token.substr(1).c_str(), nullptr));
	EXPECT_FALSE(
	    rvl_user_reset_token_verify(std::string(64, '0').c_str(), nullptr));
	// Without a user slot the token stays usable.
	EXPECT_TRUE(rvl_user_reset_token_verify(token.c_str(), nullptr));
	EXPECT_TRUE(rvl_user_reset_token_verify(token.c_str(), nullptr));
	rvl_user_t *who = nullptr;
	// Passing a slot is what spends the token. The next attempt fails and also resets the slot
	// from root to null, so a caller cannot mistake a leftover pointer for a success.
	EXPECT_TRUE(rvl_user_reset_token_verify(token.c_str(), &who));
	EXPECT_EQ(who, root);
	EXPECT_FALSE(rvl_user_reset_token_verify(token.c_str(), &who));
	EXPECT_EQ(who, nullptr);

	// A token that is not used expires with its timer.
	ASSERT_TRUE(rvl_user_reset_token(root, 1, &text));
	const std::string second = text;
	EXPECT_TRUE(rvl_user_reset_token_verify(second.c_str(), nullptr));
	// The polling passes no slot, so the attempts themselves do not spend the token. With a slot,
	// the first poll would use it up and the second would look like an expiry.
	EXPECT_TRUE(rvl_test::run_until(
	    [&] {
		    return !rvl_user_reset_token_verify(
		        second.c_str(), nullptr);
	    },
	    10000));
}

} // namespace
