// Authentication methods: logins on the "authentication" units with the
// result back on the caller's unit, and PAM through pam_wrapper with a test
// service directory (no system account or /etc/pam.d file is touched).
#include <gtest/gtest.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "skip_summary.h"
#include "../services/services_env.h"
#include "tenancy/auth.h"
#include "tenancy/password.h"
#include "core/pu.h"

namespace {

std::string pam_dir; // the service directory of pam_wrapper

struct attempt {
	bool done = false;
	rvl_auth_result_t result = RVL_AUTH_RESULT_MAX;
	rvl_pu_t *joined_on = nullptr;
};

void
on_login(rvl_auth_state_t *, rvl_auth_result_t result, void *closure)
{
	auto *a = static_cast<attempt *>(closure);
	a->result = result;
	a->joined_on = rvl_pu_current();
	a->done = true;
}

rvl_auth_dispatch_t *
dispatch()
{
	static rvl_auth_dispatch_t d;
	static bool ready;
	if (!ready) {
		rvl_auth_subsystem_init(nullptr);
		EXPECT_TRUE(rvl_auth_dispatch_init(&d));
		ready = true;
	}
	return &d;
}

rvl_auth_result_t
login(rvl_auth_state_t *state, const rvl_auth_description_t *d,
    const char *user, const char *password)
{
	attempt a;
	EXPECT_TRUE(rvl_auth_user_login(
	    dispatch(), d, state, nullptr, user, password, on_login, &a));
	EXPECT_TRUE(rvl_test::RunUntil([&] { return a.done; }, 30000));
	EXPECT_EQ(a.joined_on, rvl_pu_current());
	return a.result;
}

rvl_auth_description_t
password_description(const char *password)
{
	rvl_auth_description_t d = {};
	d.method = RVL_AUTH_METHOD_PASSWORD;
	EXPECT_TRUE(rvl_auth_hash_set(&d.u.by_password.hash, password));
	return d;
}

TEST(Auth, PasswordSamlAndNullLogins)
{
	rvl_auth_state_t s;
	rvl_auth_state_init(&s);
	rvl_auth_description_t d = password_description("pass1234!");
	EXPECT_EQ(
	    login(&s, &d, "alice", "pass1234?"), RVL_AUTH_RESULT_BAD_PASSWORD);
	EXPECT_FALSE(s.logged_in);
	EXPECT_EQ(login(&s, &d, "alice", "pass1234!"), RVL_AUTH_RESULT_SUCCESS);
	EXPECT_TRUE(s.logged_in);
	EXPECT_STREQ(rvl_auth_state_username_get(&s), "alice");

	bool out = false;
	EXPECT_TRUE(rvl_auth_user_logout(
	    &s, [](void *c) { *static_cast<bool *>(c) = true; }, &out));
	EXPECT_TRUE(rvl_test::RunUntil([&] { return out; }, 30000));
	// A second logout is refused and schedules nothing.
	EXPECT_FALSE(rvl_auth_user_logout(&s, nullptr, nullptr));

	rvl_auth_description_t saml = {};
	saml.method = RVL_AUTH_METHOD_SAML;
	EXPECT_EQ(login(&s, &saml, "alice", "pass1234!"),
	    RVL_AUTH_RESULT_BAD_PASSWORD);
	EXPECT_EQ(login(&s, rvl_initial_superuser_auth_desc_get(), "any", "x"),
	    RVL_AUTH_RESULT_SUCCESS);
	rvl_auth_state_deinit(&s);
	EXPECT_STREQ(
	    rvl_auth_result_desc_get(RVL_AUTH_RESULT_EXPIRED), "expired");
	EXPECT_STREQ(rvl_auth_result_desc_get(RVL_AUTH_RESULT_MAX), "invalid");
}

// One service file per outcome; the server's service name is switched to
// each in turn. pam_wrapper reads the directory when it starts, so the
// files are written before.
void
service(const std::string &name, const std::string &lines)
{
	std::ofstream f(pam_dir + "/" + name);
	f << lines;
}

void
services_write()
{
	const std::string m = PAM_OUTCOME_MODULE;
	const std::string auth =
	    "auth required " + m + " user=alice password=s3cret!\n";
	service("ravlend-ok",
	    auth + "account required " + m +
	        "\n"
	        "session required " +
	        m + "\n");
	service(
	    "ravlend-expired", auth + "account required " + m + " acct=13\n");
	service(
	    "ravlend-newtok", auth + "account required " + m + " acct=12\n");
	service("ravlend-denied", auth + "account required " + m + " acct=6\n");
	service("ravlend-insufficient", "auth required " + m + " auth=8\n");
	service("ravlend-broken", "auth required " + m + " auth=4\n");
	service("ravlend-credexp",
	    auth + "account required " + m +
	        "\n"
	        "auth required " +
	        m + " cred=16\n");
	// What PAM falls back to for any other name: nothing passes.
	service("other",
	    "auth required " + m +
	        " auth=4\n"
	        "account required " +
	        m + " acct=4\n");
}

TEST(Auth, PamOutcomes)
{
	if (getenv("PAM_WRAPPER") == nullptr)
		GTEST_SKIP() << "pam_wrapper is not preloaded";

	rvl_auth_description_t d = {};
	d.method = RVL_AUTH_METHOD_PAM;
	struct {
		const char *service, *user, *password;
		rvl_auth_result_t result;
	} cases[] = {
	    {"ravlend-ok", "alice", "s3cret!", RVL_AUTH_RESULT_SUCCESS},
	    // A wrong password is an authentication failure code.
	    {"ravlend-ok", "alice", "wrong", RVL_AUTH_RESULT_ERROR},
	    {"ravlend-ok", "bob", "s3cret!", RVL_AUTH_RESULT_BAD_PASSWORD},
	    {"ravlend-expired", "alice", "s3cret!", RVL_AUTH_RESULT_EXPIRED},
	    {"ravlend-newtok", "alice", "s3cret!", RVL_AUTH_RESULT_EXPIRED},
	    {"ravlend-denied", "alice", "s3cret!", RVL_AUTH_RESULT_NOPERM},
	    {"ravlend-insufficient", "alice", "s3cret!",
	        RVL_AUTH_RESULT_NOPERM},
	    {"ravlend-broken", "alice", "s3cret!", RVL_AUTH_RESULT_ERROR},
	    {"ravlend-credexp", "alice", "s3cret!", RVL_AUTH_RESULT_EXPIRED},
	};
	for (const auto &c : cases) {
		rvl_auth_pam_service = c.service;
		rvl_auth_state_t s;
		rvl_auth_state_init(&s);
		EXPECT_EQ(login(&s, &d, c.user, c.password), c.result)
		    << c.service << " " << c.user << " " << c.password;
		if (c.result == RVL_AUTH_RESULT_SUCCESS) {
			EXPECT_NE(s.auth_handle.pam, nullptr);
			bool out = false;
			EXPECT_TRUE(rvl_auth_user_logout(
			    &s,
			    [](void *cl) { *static_cast<bool *>(cl) = true; },
			    &out));
			EXPECT_TRUE(
			    rvl_test::RunUntil([&] { return out; }, 30000));
		} else {
			EXPECT_EQ(s.auth_handle.pam, nullptr);
		}
		rvl_auth_state_deinit(&s);
	}
	rvl_auth_pam_service = "ravlend";
}

// The path of a loaded library whose name contains `part`, or "".
std::string
loaded(const char *part)
{
	struct found {
		const char *part;
		std::string path;
	} f = {part, ""};
	dl_iterate_phdr(
	    [](struct dl_phdr_info *info, size_t, void *cl) {
		    auto *f = static_cast<found *>(cl);
		    if (info->dlpi_name != nullptr &&
		        strstr(info->dlpi_name, f->part) != nullptr) {
			    f->path = info->dlpi_name;
			    return 1;
		    }
		    return 0;
	    },
	    &f);
	return f.path;
}

} // namespace

// Runs the tests under pam_wrapper: the first start sets the environment
// (the sanitizer runtime, when there is one, must stay first in the preload
// list) and starts the program again.
int
main(int argc, char **argv)
{
	if (getenv("PAM_WRAPPER") == nullptr &&
	    access(PAM_WRAPPER_LIBRARY, R_OK) == 0) {
		std::string preload = loaded("libasan");
		preload += (preload.empty() ? "" : ":") +
		    std::string(PAM_WRAPPER_LIBRARY);
		setenv("LD_PRELOAD", preload.c_str(), 1);
		setenv("PAM_WRAPPER", "1", 1);
		char tmpl[] = "/tmp/ravlen_pam_XXXXXX";
		if (mkdtemp(tmpl) != nullptr) {
			setenv("PAM_WRAPPER_SERVICE_DIR", tmpl, 1);
			pam_dir = tmpl;
			services_write();
			execv("/proc/self/exe", argv);
		}
	}
	::testing::InitGoogleTest(&argc, argv);
	::testing::AddGlobalTestEnvironment(new rvl_test::ServicesEnv);
	const char *dir = getenv("PAM_WRAPPER_SERVICE_DIR");
	pam_dir = dir != nullptr ? dir : "";
	int rc = RUN_ALL_TESTS();
	if (!pam_dir.empty()) {
		std::error_code ec;
		std::filesystem::remove_all(pam_dir, ec);
	}
	rc = rvl_test_exit_status(rc);
	fflush(stdout);
	_exit(rc);
}
