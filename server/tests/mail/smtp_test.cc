// Mail sending against a real SMTP server (smtp_sink.h): the message as it
// arrives, plain and over STARTTLS with the test authority, the refusals
// before anything is queued, and the SMTP setting's events. The test
// thread is the maintenance unit and drives its loop for the completions.
#include <gtest/gtest.h>

#include <regex.h>
#include <string.h>
#include <time.h>

#include <string>

#include "../core/runtime_env.h"
#include "../http/tls_fixture.h"
#include "base/cbuf.h"
#include "mail/smtp.h"
#include "missing_tool.h"
#include "mox/configuration/types.h"
#include "objstore/subsystems.h"
#include "smtp_sink.h"

namespace {

// One configuration object, with the events a create, mutate and delete
// send it.
struct setting {
	// Holds raw pointers into the strings declared below, so those strings must outlive it and
	// must not be reassigned on their own. A copied setting would still point into the strings of
	// its source.
	mox_configuration_smtp_t o = {};
	std::string server, from, ca, user, password;

	setting(const std::string &server_, const std::string &ca_ = "",
	    const std::string &user_ = "", const std::string &password_ = "")
	    : server(server_), from("ravlen@example.test"), ca(ca_),
	      user(user_), password(password_)
	{
		o.header.path = "configuration/smtp";
		o.header.id = MOX_CONFIGURATION_smtp;
		o.id = 1;
		o.server = server.data();
		o.mail_from = from.data();
		o.cainfo = {(uint8_t *)ca.data(), ca.size()};
		// An empty user or password becomes a null pointer, which means the field is absent, not
		// an empty text. OneSettingOnly relies on this when it expects "username":null in the
		// JSON.
		o.username = user.empty() ? nullptr : user.data();
		o.password = password.empty() ? nullptr : password.data();
	}
	std::string
	event(mox_op_t op)
	{
		// Returns "" when the event is accepted. A refusal that leaves no message becomes
		// "(refused)", so it cannot be mistaken for acceptance.
		mox_error_t e = {};
		return rvl_smtp_event(nullptr, op, &o.header, nullptr, &e) ? ""
		    : e.message != nullptr ? e.message
		                           : "(refused)";
	}
	std::string
	install()
	{
		// CREATE is sent only after CTOR has accepted the record, and the first refusal is what
		// the caller gets back.
		std::string m = event(MOX_OP_CTOR);
		return m.empty() ? event(MOX_OP_CREATE) : m;
	}
};

// Separates three endings: done stays false when the send was refused at once, done with success
// is a delivered message, and done without success is a transfer that failed later. In both
// failures error holds the text.
struct outcome {
	bool done = false, success = false;
	std::string error;
};

void
done(void *closure, bool success, const rvl_error_t *error)
{
	// The closure is the outcome on the stack of send(), which stays there while the loop is run.
	auto *o = static_cast<outcome *>(closure);
	o->done = true;
	o->success = success;
	if (!success)
		o->error = rvl_error_message(error);
}

// Sends one reset-like message and waits for its completion.
outcome
send(const char *to, rvl_error_t *error = nullptr)
{
	outcome o;
	rvl_error_t e = {};
	// A false return means nothing was queued and the callback will not come, so the reason is
	// taken from the error argument instead. The caller's error is used when one is given, else
	// the local one.
	if (!rvl_smtp_send(to, "Your Vexlund password reset request", done, &o,
	        error != nullptr ? error : &e,
	        "Your password reset URL is: %s\r\n\r\n--Vexlund\r\n",
	        "https://console.example.test/reset?token=abc")) {
		const char *m =
		    rvl_error_message(error != nullptr ? error : &e);
		o.error = m != nullptr ? m : "(no message)";
		return o;
	}
	// Returns as soon as the callback has set done, and fails the test after 60 seconds without
	// it.
	EXPECT_TRUE(rvl_test::run_until([&] { return o.done; }, 60000));
	return o;
}

class Mail : public ::testing::Test {
protected:
	static void
	SetUpTestSuite()
	{
		// Static, so the subsystem is initialised once per process even when the suite is set up
		// again, as under --gtest_repeat.
		static bool started;
		if (!started)
			rvl_smtp_subsystem_init(nullptr);
		started = true;
	}
	void
	TearDown() override
	{
		// Clears whatever setting the test left, since the next one may need to start without any:
		// RefusedBeforeAnythingIsQueued first expects "no server". The result is ignored because a
		// test may have installed nothing or deleted its setting already. The URL is only a
		// filler.
		setting any("smtp://x");
		(void)any.event(MOX_OP_DELETE);
	}
};

// An RFC 5322 date in UTC, within a minute of now.
void
expect_date(const std::string &date)
{
	regex_t re;
	// The pattern fixes the shape that strptime would be lax about, such as a two-digit day. A
	// failed ASSERT leaves only this helper, not the test that called it.
	ASSERT_EQ(
	    regcomp(&re,
	        "^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
	        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
	        "[0-9]{2}:[0-9]{2}:[0-9]{2} \\+0000$",
	        REG_EXTENDED | REG_NOSUB),
	    0);
	EXPECT_EQ(regexec(&re, date.c_str(), 0, nullptr, 0), 0) << date;
	regfree(&re);
	struct tm tm = {};
	ASSERT_NE(
	    strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S +0000", &tm), nullptr)
	    << date;
	// The header is in UTC, so timegm is used; mktime would shift the value by the local zone. A
	// difference of 59 seconds passes, 60 does not.
	EXPECT_LT(llabs((long long)(timegm(&tm) - time(nullptr))), 60) << date;
}

TEST_F(Mail, PlainMessageArrivesWithItsHeadersAndBody)
{
	smtp_sink sink;
	if (!sink.ready())
		RVL_MISSING_TOOL(sink.why());
	setting s(sink.url());
	ASSERT_EQ(s.install(), "");
	outcome o = send("alice@example.test");
	ASSERT_TRUE(o.success) << o.error;
	std::string m = sink.message(1);
	// Empty means that nothing arrived in time, so the test stops here instead of failing on every
	// header.
	ASSERT_FALSE(m.empty());
	// The envelope lines show the addresses given in the SMTP dialogue, while To and From below
	// come from the message itself. Both pairs must agree.
	EXPECT_EQ(mail_header(m, "X-Envelope-From"), "ravlen@example.test");
	EXPECT_EQ(mail_header(m, "X-Envelope-To"), "alice@example.test");
	EXPECT_EQ(mail_header(m, "X-TLS"), "no");
	EXPECT_EQ(mail_header(m, "To"), "alice@example.test");
	EXPECT_EQ(mail_header(m, "From"), "ravlen@example.test");
	EXPECT_EQ(
	    mail_header(m, "Subject"), "Your Vexlund password reset request");
	expect_date(mail_header(m, "Date"));
	// Compared to the byte, so the expanded %s, the CRLF line ends and the final CRLF must all
	// survive the transfer.
	EXPECT_EQ(mail_body(m),
	    "Your password reset URL is: "
	    "https://console.example.test/"
	    "reset?token=abc\r\n\r\n--Vexlund\r\n");
}

// STARTTLS with the test authority given in the setting's "cainfo", and a
// login that the server demands over TLS only.
TEST_F(Mail, StartTlsWithTheSettingsAuthorityAndALogin)
{
	const tls_fixture *f = tls_fixture_get();
	if (f == nullptr)
		RVL_MISSING_TOOL("openssl (to make a certificate)");
	// Certificate and key make the sink require STARTTLS, and the name and password make it
	// require a login. The setting must carry the same login for the send to succeed.
	smtp_sink sink({f->cert_file, f->key_file, "mailer", "mail-pass"});
	if (!sink.ready())
		RVL_MISSING_TOOL(sink.why());
	setting s(sink.url(), f->ca_cert, "mailer", "mail-pass");
	ASSERT_EQ(s.install(), "");
	outcome o = send("bob@example.test");
	ASSERT_TRUE(o.success) << o.error;
	std::string m = sink.message(1);
	EXPECT_EQ(mail_header(m, "X-TLS"), "yes");
	EXPECT_EQ(mail_header(m, "To"), "bob@example.test");
}

// Without the authority the server's certificate is not trusted, and the
// message is not sent in the clear instead.
TEST_F(Mail, UntrustedCertificateFailsTheTransfer)
{
	const tls_fixture *f = tls_fixture_get();
	if (f == nullptr)
		RVL_MISSING_TOOL("openssl (to make a certificate)");
	smtp_sink sink({f->cert_file, f->key_file, "", ""});
	if (!sink.ready())
		RVL_MISSING_TOOL(sink.why());
	setting s(sink.url());
	ASSERT_EQ(s.install(), "");
	outcome o = send("carol@example.test");
	// done is true here, unlike in a refusal at once: the message was queued and the transfer
	// itself failed.
	EXPECT_TRUE(o.done);
	EXPECT_FALSE(o.success);
	EXPECT_EQ(sink.count(), 0);
}

TEST_F(Mail, RefusedBeforeAnythingIsQueued)
{
	rvl_error_t e = {};
	EXPECT_EQ(
	    send("alice@example.test", &e).error, "Unable to send: no server");
	// Nothing needs to listen on this port, because the cases below are refused before any
	// connection is made.
	setting s("smtp://127.0.0.1:1");
	ASSERT_EQ(s.install(), "");
	// In order: no "@", an empty domain, a blank in the local part, a line break that would add a
	// header, and a domain label that begins with a hyphen.
	const struct {
		const char *to;
		const char *error;
	} cases[] = {
	    {"alice", "Unable to send: illegal email address format"},
	    {"alice@", "Unable to send: illegal email address format"},
	    {"a b@example.test",
	        "Unable to send: illegal email address format"},
	    {"alice@example.test\r\nBcc: x@y.z",
	        "Unable to send: illegal email address format"},
	    {"alice@-example.test",
	        "Unable to send: illegal email address format"},
	};
	for (const auto &c : cases) {
		// A fresh error for each case, so a message left by the case before cannot satisfy the
		// check.
		rvl_error_t error = {};
		outcome o = send(c.to, &error);
		EXPECT_FALSE(o.done) << c.to;
		EXPECT_EQ(o.error, c.error) << c.to;
	}
	// A subject cannot start a header of its own.
	rvl_error_t error = {};
	EXPECT_FALSE(rvl_smtp_send("alice@example.test", "Hi\r\nBcc: x@y.z",
	    nullptr, nullptr, &error, "body\r\n"));
	EXPECT_STREQ(
	    rvl_error_message(&error), "Unable to send: illegal subject");
}

TEST_F(Mail, OneSettingOnly)
{
	setting first("smtps://mail.example.test");
	ASSERT_EQ(first.install(), "");
	setting second("smtp://other.example.test");
	// Another id makes this a second object and not a change of the first, which is why CTOR
	// already refuses it.
	second.o.id = 2;
	EXPECT_EQ(second.event(MOX_OP_CTOR), "SMTP object already exists");
	setting bad("http://mail.example.test");
	EXPECT_EQ(bad.event(MOX_OP_CTOR), "Must specify SMTP url");
	setting none("");
	// The constructor would leave a pointer to an empty text; this makes the field truly absent.
	none.o.server = nullptr;
	EXPECT_EQ(none.event(MOX_OP_CTOR), "Must specify SMTP url");
	setting no_from("smtp://x");
	no_from.o.mail_from = nullptr;
	EXPECT_EQ(
	    no_from.event(MOX_OP_MUTATE), "Missing required field mail_from");
	// Mutating replaces the record; deleting twice says so.
	setting changed("smtp://changed.example.test");
	// changed keeps id 1, so it replaces the record that first installed.
	EXPECT_EQ(changed.event(MOX_OP_MUTATE), "");
	rvl_cbuf_t *b = rvl_cbuf_create(64);
	ASSERT_TRUE(rvl_smtp_json(&b));
	size_t n;
	const char *text = rvl_cbuf_memory(b, &n);
	// The order of the fields is part of the check, and the authority is not among them.
	EXPECT_EQ(std::string(text, n),
	    "{\"mail_from\":\"ravlen@example.test\","
	    "\"server\":\"smtp://changed.example.test\",\"username\":null,"
	    "\"password\":null}");
	rvl_cbuf_destroy(b);
	EXPECT_EQ(changed.event(MOX_OP_DELETE), "");
	EXPECT_EQ(changed.event(MOX_OP_DELETE), "No such object");
}

// The flags add up: nossl is 1, noverifypeer 2, noverifyhost 4, and noverify 6 because it sets
// both of the latter. "nossl, noverifyhost" gives 1 + 4 = 5. A word may be shorter than its
// keyword but not longer, so "no" counts as nossl while "nossl " with its blank matches nothing.
// An unknown word adds nothing and does not stop the words after it.
TEST(MailOverride, WordsAreMatchedByTheirBeginning)
{
	const struct {
		const char *text;
		uint32_t flags;
	} cases[] = {
	    {"", 0},
	    {"nossl", 1},
	    {"noverify", 6},
	    {"noverifyhost", 4},
	    {"noverifypeer", 2},
	    {"no", 1},                  // the first keyword it begins
	    {"nossl, noverifyhost", 5}, // blanks before a word are skipped
	    {"nossl ", 0},              // but not after it
	    {"  42,noverifypeer", 2},
	    {"tls,other", 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(rvl_smtp_override_parse(c.text), c.flags) << c.text;
}

} // namespace
