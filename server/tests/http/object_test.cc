// Listener and TLS configuration objects driving the live network core: the
// real event routes of both types on a fresh configuration database, the
// administration server ("http/mox") answering on the listeners they make.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "../core/runtime_env.h"
#include "../temp_dir.h"
#include "console/http_console.h"
#include "daemon/registrars.h"
#include "http/httpd.h"
#include "http/listener_object.h"
#include "http/ssl_object.h"
#include "http_client.h"
#include "missing_tool.h"
#include "mox/configuration/types.h"
#include "mox/engine.h"
#include "test_server.h"
#include "tls_fixture.h"

namespace {

typedef mox_configuration_listener_t listener_object;

struct graph {
	std::string dir, db;
	mox_source_t *source = nullptr;
};

// Once per process: the engine with the two real routes, the listener and
// TLS subsystems, the administration server and its bootstrap.
graph &
graph_get()
{
	static graph g;
	static bool started;

	if (started)
		return g;
	started = true;
	static rvl_test::TempDir scratch;
	g.dir = scratch.path();
	g.db = g.dir + "/configuration.db";
	mox_engine_init();
	mox_model_configuration_register();
	_mox_i_register_listener_1();
	_mox_i_register_ssl_1();
	mox_error_t error = {};
	g.source = mox_source_sqlite_open(g.db.c_str(), &error);
	EXPECT_NE(g.source, nullptr) << error.message;
	EXPECT_TRUE(mox_model_apply("configuration", g.source, &error))
	    << error.message;
	rvl_ssl_subsystem_init(nullptr);
	rvl_listener_subsystem_init(nullptr);
	static struct json_object *cfg = json_tokener_parse(
	    "{\"console\": {\"bind\": {\"hostname\": \"127.0.0.1\", "
	    "\"service\": \"0\"}}}");
	rvl_httpd_subsystem_init(cfg);
	rvl_console_http_subsystem_init(cfg);
	rvl_listener_bootstrap();
	rvl_ssl_bootstrap();
	return g;
}

std::vector<std::string>
rows(const std::string &sql)
{
	std::vector<std::string> out;
	sqlite3_stmt *st;
	if (sqlite3_prepare_v2(graph_get().source->md, sql.c_str(), -1, &st,
	        nullptr) != SQLITE_OK)
		return {"prepare failed"};
	while (sqlite3_step(st) == SQLITE_ROW) {
		std::string row;
		for (int i = 0; i < sqlite3_column_count(st); i++) {
			const unsigned char *t = sqlite3_column_text(st, i);
			row += (i > 0 ? "|" : "") +
			    std::string(
			        t != nullptr ? (const char *)t : "NULL");
		}
		out.push_back(row);
	}
	sqlite3_finalize(st);
	return out;
}

listener_object *
find_listener(const std::string &service)
{
	mox_object_iterator_t it;
	mox_reference_t ref;

	mox_object_iterator_init(&it, "configuration/listener");
	while (mox_object_iterate(&it, &ref)) {
		auto *o = reinterpret_cast<listener_object *>(ref.header);
		if (o->service != nullptr && o->service == service)
			return o;
	}
	return nullptr;
}

rvl_listener_params
mox_params(const std::string &service, int ssl = 0)
{
	static std::deque<std::string> keep; // the texts outlive the call
	keep.push_back(service);
	rvl_listener_params p = {};
	p.groupname = "objects";
	p.protocol = RVL_LISTENER_TCP;
	p.type = "http/mox";
	p.address = "127.0.0.1";
	p.service = keep.back().c_str();
	p.backlog = 16;
	p.ssl = ssl;
	return p;
}

// The administration server answers "/" with the console page.
bool
answers(uint16_t port, const std::string &ca = "")
{
	int status = 0;
	with_client([&] {
		http_client c(port, ca, 5000);
		status = c.connected() ? c.request("GET", "/").status : -1;
	});
	return status == 200;
}

bool
refused(uint16_t port)
{
	bool closed = false;
	with_client([&] { closed = !http_client(port, "", 2000).connected(); });
	return closed;
}

// While it lasts, the configuration database cannot store a change: the
// release of its savepoint is refused, as a full disk would refuse it.
struct not_stored {
	not_stored()
	{
		sqlite3_set_authorizer(
		    graph_get().source->md,
		    [](void *, int action, const char *a1, const char *a2,
		        const char *, const char *) {
			    return action == SQLITE_SAVEPOINT && a1 != nullptr &&
			            strcmp(a1, "RELEASE") == 0 && a2 != nullptr &&
			            strcmp(a2, "mox") == 0
			        ? SQLITE_DENY
			        : SQLITE_OK;
		    },
		    nullptr);
	}
	~not_stored()
	{
		sqlite3_set_authorizer(graph_get().source->md, nullptr, nullptr);
	}
};

// Changes one text column of a live object through a mutable copy.
bool
mutate(mox_object_header_t *live, char *listener_object::*field,
    const std::string &value, mox_error_t *error, int64_t ssl = -1)
{
	auto *copy =
	    reinterpret_cast<listener_object *>(_mox_object_inherit(live));
	if (field != nullptr)
		copy->*field = strdup(value.c_str());
	if (ssl >= 0)
		copy->ssl = ssl;
	if (_mox_object_mutate(&copy->header, nullptr, error))
		return true;
	mox_object_destroy(&copy->header);
	return false;
}

size_t
listener_rows()
{
	return rows("SELECT id FROM listener").size();
}

} // namespace

TEST(ListenerObjects, TheDefaultAdministrationListenerIsStored)
{
	graph_get();
	EXPECT_EQ(rows("SELECT groupname, protocol, type, address, service, "
	               "backlog, ssl, concurrency, undeletable FROM listener"),
	    std::vector<std::string>{
	        "Default|0|http/mox|127.0.0.1|0|128|0|0|1"});
	listener_object *o = find_listener("0");
	ASSERT_NE(o, nullptr);
	auto *l = static_cast<rvl_listener_t *>(o->header.owner);
	ASSERT_NE(l, nullptr);
	EXPECT_EQ(l->id, o->id);
	EXPECT_TRUE(answers(listener_port(l)));
	// Its deletion is refused before it is stored: its row and its
	// listener stay, and so does the refusal when asked again.
	for (int attempt = 0; attempt < 2; attempt++) {
		mox_error_t error = {};
		EXPECT_FALSE(_mox_object_delete(&o->header, nullptr, &error));
		EXPECT_STREQ(error.message, "Undeletable listener");
		EXPECT_TRUE(error.object);
		EXPECT_EQ(listener_rows(), 1u);
		EXPECT_EQ(find_listener("0"), o);
		EXPECT_EQ(o->header.owner, l);
		EXPECT_TRUE(answers(listener_port(l)));
	}
}

// A deletion refused (an undeletable listener) or not stored (the
// database refuses it) changes nothing: the row stays, the listener
// answers; a creation not stored takes its listener down, an undeletable
// one too.
TEST(ListenerObjects, ADeletionRefusedOrNotStoredChangesNothing)
{
	graph_get();
	// Made deletable, then deleted: the other tests count the rows.
	auto remove = [](listener_object *o) {
		mox_error_t error = {};
		auto *copy = reinterpret_cast<listener_object *>(
		    _mox_object_inherit(&o->header));
		copy->undeletable = 0;
		ASSERT_TRUE(_mox_object_mutate(&copy->header, nullptr, &error))
		    << error.message;
		ASSERT_TRUE(_mox_object_delete(&o->header, nullptr, &error))
		    << error.message;
		rvl_test::run_until([] { return false; }, 50);
	};
	struct {
		const char *name;
		int undeletable;
		bool stored;
		const char *message;
		bool object;
	} cases[] = {
	    {"undeletable", 1, true, "Undeletable listener", true},
	    {"not stored", 0, false, nullptr, false},
	    {"undeletable, not stored", 1, false, "Undeletable listener",
	        true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		uint16_t port = free_loopback_port();
		mox_error_t error = {};
		rvl_listener_params p = mox_params(std::to_string(port));
		p.undeletable = c.undeletable;
		ASSERT_TRUE(rvl_listener_object_create(&p, &error))
		    << error.message;
		listener_object *o = find_listener(std::to_string(port));
		ASSERT_NE(o, nullptr);
		void *live = o->header.owner;
		auto rows_before = rows("SELECT * FROM listener ORDER BY id");
		{
			std::unique_ptr<not_stored> fault;
			if (!c.stored)
				fault = std::make_unique<not_stored>();
			EXPECT_FALSE(
			    _mox_object_delete(&o->header, nullptr, &error));
		}
		if (c.message != nullptr)
			EXPECT_STREQ(error.message, c.message);
		EXPECT_EQ(error.object, c.object);
		EXPECT_EQ(rows("SELECT * FROM listener ORDER BY id"),
		    rows_before);
		EXPECT_EQ(find_listener(std::to_string(port)), o);
		EXPECT_EQ(o->header.owner, live);
		EXPECT_TRUE(answers(port));
		remove(o);
		EXPECT_TRUE(refused(port));
	}
	for (int undeletable = 0; undeletable < 2; undeletable++) {
		SCOPED_TRACE(undeletable ? "creation of an undeletable one"
		                         : "creation");
		uint16_t port = free_loopback_port();
		auto rows_before = rows("SELECT * FROM listener ORDER BY id");
		mox_error_t error = {};
		rvl_listener_params p = mox_params(std::to_string(port));
		p.undeletable = undeletable;
		{
			not_stored fault;
			EXPECT_FALSE(rvl_listener_object_create(&p, &error));
		}
		EXPECT_FALSE(error.object);
		rvl_test::run_until([] { return false; }, 50);
		EXPECT_EQ(rows("SELECT * FROM listener ORDER BY id"),
		    rows_before);
		EXPECT_EQ(find_listener(std::to_string(port)), nullptr);
		EXPECT_TRUE(refused(port));
		// Its id is free again: the same listener is made anew.
		ASSERT_TRUE(rvl_listener_object_create(&p, &error))
		    << error.message;
		EXPECT_TRUE(answers(port));
		remove(find_listener(std::to_string(port)));
		EXPECT_TRUE(refused(port));
	}
	EXPECT_EQ(listener_rows(), 1u);
}

TEST(ListenerObjects, CreatedObjectAnswersUntilDeleted)
{
	graph_get();
	uint16_t port = free_loopback_port();
	mox_error_t error = {};
	rvl_listener_params p = mox_params(std::to_string(port));
	ASSERT_TRUE(rvl_listener_object_create(&p, &error)) << error.message;
	EXPECT_EQ(listener_rows(), 2u);
	EXPECT_TRUE(answers(port));
	listener_object *o = find_listener(std::to_string(port));
	ASSERT_NE(o, nullptr);
	ASSERT_TRUE(_mox_object_delete(&o->header, nullptr, &error))
	    << error.message;
	rvl_test::run_until([] { return false; }, 50); // deferred release
	EXPECT_TRUE(refused(port));
	EXPECT_EQ(listener_rows(), 1u);
}

TEST(ListenerObjects, BadObjectsAreRefusedAndNotStored)
{
	graph_get();
	// The default listener's socket: same address, same service. It was
	// asked for port 0, so its record names the port the system chose.
	std::string taken;
	rvl_listener_foreach(
	    [](rvl_listener_t *l, void *closure) {
		    if (strcmp(rvl_listener_name(l), "Default") != 0)
			    return false;
		    *static_cast<std::string *>(closure) =
		        rvl_listener_service(l);
		    return true;
	    },
	    &taken);
	ASSERT_NE(taken, "");
	ASSERT_NE(taken, "0");
	struct {
		const char *name;
		rvl_listener_params p;
		const char *message;
	} cases[] = {
	    {"port text", mox_params("80a"), "Service must be an integer"},
	    {"port range", mox_params("70000"),
	        "Service must be between 0 and 65535"},
	    {"no port", mox_params(""), "required field [service] missing"},
	    {"busy socket", mox_params(taken), "Socket conflict"},
	    {"negative backlog", mox_params("1"),
	        "Backlog must be non-negative"},
	    {"TLS raw writer", mox_params("1", 1),
	        "Raw writers do not support SSL"},
	    {"relative path", mox_params("1"), "Path must be absolute"},
	};
	cases[1].p.service = "70000";
	cases[2].p.service = nullptr;
	cases[2].message = "Service must be provided";
	cases[4].p.backlog = -1;
	cases[5].p.type = "writer";
	cases[6].p.protocol = RVL_LISTENER_UNIX;
	cases[6].p.address = "relative/ravlend.socket";
	for (auto &c : cases) {
		mox_error_t error = {};
		EXPECT_FALSE(rvl_listener_object_create(&c.p, &error))
		    << c.name;
		EXPECT_STREQ(error.message, c.message) << c.name;
		// Each is the object's own refusal, not the host's.
		EXPECT_TRUE(error.object) << c.name;
	}
	EXPECT_EQ(listener_rows(), 1u);
	// A refresh has no meaning for a listener.
	mox_error_t error = {};
	EXPECT_FALSE(rvl_listener_event(
	    nullptr, MOX_OP_REFRESH, &find_listener("0")->header, &error));
	EXPECT_STREQ(error.message, "Unexpected operation");
}

TEST(ListenerObjects, MutationMovesTheSocketAndKeepsTheLastPlainConsole)
{
	graph_get();
	mox_error_t error = {};
	// With no TLS identity, the only plain administration listener cannot
	// turn into a TLS one.
	listener_object *def = find_listener("0");
	ASSERT_NE(def, nullptr);
	EXPECT_FALSE(mutate(&def->header, nullptr, "", &error, 1));
	EXPECT_STREQ(error.message,
	    "Cannot remove last raw MOX listener without SSL context "
	    "available");
	EXPECT_EQ(
	    rows("SELECT ssl FROM listener"), std::vector<std::string>{"0"});

	uint16_t a = free_loopback_port(), b = free_loopback_port();
	rvl_listener_params p = mox_params(std::to_string(a));
	p.concurrency = 4;
	ASSERT_TRUE(rvl_listener_object_create(&p, &error)) << error.message;
	listener_object *o = find_listener(std::to_string(a));
	ASSERT_NE(o, nullptr);
	auto *before = static_cast<rvl_listener_t *>(o->header.owner);
	rvl_usage_counter_t *counter = before->concurrency;
	ASSERT_TRUE(mutate(
	    &o->header, &listener_object::service, std::to_string(b), &error))
	    << error.message;
	rvl_test::run_until([] { return false; }, 50);
	auto *after = static_cast<rvl_listener_t *>(o->header.owner);
	EXPECT_NE(after, before);
	EXPECT_EQ(after->concurrency, counter); // the limit carries over
	EXPECT_TRUE(refused(a));
	EXPECT_TRUE(answers(b));
	EXPECT_EQ(rows("SELECT service FROM listener WHERE id = " +
	              std::to_string(o->id)),
	    std::vector<std::string>{std::to_string(b)});

	// A change that cannot be built leaves the old listener answering,
	// also when its socket was already closed for the new one.
	EXPECT_FALSE(
	    mutate(&o->header, &listener_object::service, "x", &error));
	EXPECT_STREQ(error.message, "Service must be an integer");
	int busy = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sa = {};
	sa.sin_family = AF_INET;
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(sa);
	ASSERT_EQ(bind(busy, (struct sockaddr *)&sa, sizeof(sa)), 0);
	ASSERT_EQ(getsockname(busy, (struct sockaddr *)&sa, &len), 0);
	EXPECT_FALSE(mutate(&o->header, &listener_object::service,
	    std::to_string(ntohs(sa.sin_port)), &error));
	EXPECT_STREQ(error.message, "bind failure");
	close(busy);
	rvl_test::run_until([] { return false; }, 50);
	EXPECT_TRUE(answers(b));
	EXPECT_EQ(rows("SELECT service FROM listener WHERE id = " +
	              std::to_string(o->id)),
	    std::vector<std::string>{std::to_string(b)});
	ASSERT_TRUE(_mox_object_delete(&o->header, nullptr, &error));
	rvl_test::run_until([] { return false; }, 50);
}

TEST(TlsObject, CreatedChangedAndDeletedThroughTheGraph)
{
	const tls_fixture *f = tls_fixture_get();
	if (f == nullptr)
		RVL_MISSING_TOOL("openssl (to make a certificate)");
	graph_get();
	ASSERT_EQ(rvl_ssl_get(), nullptr);
	mox_error_t error = {};
	struct rvl_ssl_params s = {};
	s.name = "identity";
	s.key = f->encrypted_key.data();
	s.key_length = f->encrypted_key.size();
	s.password = "secret";
	s.cert = f->cert.data();
	s.cert_length = f->cert.size();
	s.method = RVL_SSL_METHOD_TLS;
	ASSERT_TRUE(rvl_ssl_object_create(&s, &error)) << error.message;
	rvl_ssl_t *first = rvl_ssl_get();
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(rows("SELECT name, method, length(key), length(cert), chain "
	               "FROM ssl"),
	    std::vector<std::string>{"identity|3|" +
	        std::to_string(f->encrypted_key.size()) + "|" +
	        std::to_string(f->cert.size()) + "|NULL"});
	s.name = "second";
	EXPECT_FALSE(rvl_ssl_object_create(&s, &error));
	EXPECT_STREQ(error.message, "Multiple records unsupported");

	// A TLS administration listener serves with the stored identity.
	uint16_t port = free_loopback_port();
	rvl_listener_params p = mox_params(std::to_string(port), 1);
	ASSERT_TRUE(rvl_listener_object_create(&p, &error)) << error.message;
	EXPECT_TRUE(answers(port, f->ca_cert_file));

	mox_object_iterator_t it;
	mox_reference_t ref;
	mox_object_iterator_init(&it, "configuration/ssl");
	ASSERT_TRUE(mox_object_iterate(&it, &ref));
	auto *live = reinterpret_cast<mox_configuration_ssl_t *>(ref.header);
	// A key that does not parse is refused; the identity stays.
	auto *copy = reinterpret_cast<mox_configuration_ssl_t *>(
	    _mox_object_inherit(ref.header));
	copy->key.data = static_cast<uint8_t *>(malloc(3));
	memcpy(copy->key.data, "bad", 3);
	copy->key.length = 3;
	EXPECT_FALSE(_mox_object_mutate(&copy->header, nullptr, &error));
	EXPECT_STREQ(error.message, "Key parse failure");
	EXPECT_TRUE(error.object); // the object's own key, not the host's
	mox_object_destroy(&copy->header);
	EXPECT_EQ(rvl_ssl_get(), first);
	// The plain key replaces the encrypted one.
	copy = reinterpret_cast<mox_configuration_ssl_t *>(
	    _mox_object_inherit(ref.header));
	copy->key.data = static_cast<uint8_t *>(malloc(f->key.size()));
	memcpy(copy->key.data, f->key.data(), f->key.size());
	copy->key.length = f->key.size();
	copy->password = nullptr;
	ASSERT_TRUE(_mox_object_mutate(&copy->header, nullptr, &error))
	    << error.message;
	EXPECT_NE(rvl_ssl_get(), first);
	EXPECT_EQ(rows("SELECT length(key), password FROM ssl"),
	    std::vector<std::string>{std::to_string(f->key.size()) + "|NULL"});
	EXPECT_TRUE(answers(port, f->ca_cert_file));

	// While every administration listener needs TLS, the identity stays.
	listener_object *def = find_listener("0");
	ASSERT_TRUE(mutate(&def->header, nullptr, "", &error, 1))
	    << error.message;
	EXPECT_EQ(rvl_listener_mox_nossl_count_get(), 0u);
	// Refused before it is stored: the row and the identity stay, and
	// the TLS listener answers with it.
	rvl_ssl_t *current = rvl_ssl_get();
	auto ssl_rows = rows("SELECT * FROM ssl");
	EXPECT_FALSE(_mox_object_delete(&live->header, nullptr, &error));
	EXPECT_STREQ(error.message, "MOX console would be inaccessible");
	EXPECT_TRUE(error.object);
	EXPECT_EQ(rows("SELECT * FROM ssl"), ssl_rows);
	EXPECT_EQ(rvl_ssl_get(), current);
	EXPECT_TRUE(answers(port, f->ca_cert_file));
	ASSERT_TRUE(mutate(&def->header, nullptr, "", &error, 0))
	    << error.message;
	// Not stored: the identity stays too.
	{
		not_stored fault;
		EXPECT_FALSE(
		    _mox_object_delete(&live->header, nullptr, &error));
	}
	EXPECT_FALSE(error.object);
	EXPECT_EQ(rows("SELECT * FROM ssl"), ssl_rows);
	EXPECT_EQ(rvl_ssl_get(), current);
	EXPECT_TRUE(answers(port, f->ca_cert_file));
	ASSERT_TRUE(_mox_object_delete(&live->header, nullptr, &error))
	    << error.message;
	EXPECT_EQ(rvl_ssl_get(), nullptr);
	EXPECT_TRUE(rows("SELECT id FROM ssl").empty());
	ASSERT_TRUE(_mox_object_delete(
	    &find_listener(std::to_string(port))->header, nullptr, &error));
	rvl_test::run_until([] { return false; }, 50);
}
