/*
 * Keeps one issue row per fingerprint of a project, in an issues database joined to the project's
 * own, and edits such rows on request. Opening the database gives the fingerprints already known
 * their rows, then a listener adds a row as each new one appears. An edit runs in a fixed order:
 * create loads the row into memory, the setters change tickets, tags and state there, and flush
 * writes the three columns back, refusing when the row changed meanwhile. Publishing then puts an
 * event on a process-wide list, guarded by a mutex, for a reader elsewhere to take.
 */
#include "tenancy/issue.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <json-c/json.h>

#include <mutex>

#include "base/cbuf.h"
#include "tenancy/project.h"
#include "base/escape.h"
#include "base/json_access.h"
#include "base/log.h"
#include "objstore/ns.h"
#include "tenancy/glue.h"
#include "tenancy/query_json.h"

// One allocation holds the event and its fingerprint text, so a single free releases both and the
// event can outlive the issue it came from.
struct rvl_issue_event {
	rvl_issue_event_t *next;
	uint64_t timestamp;
	uint32_t delta;
	uint32_t project_id;
	char fingerprint[];
};

namespace {

// The unique flag becomes RVLDB_OPEN_UNIQUE when the column is created; the description is used
// only when the columns are listed as JSON.
struct issue_column {
	const char *name;
	rvldb_column_type type;
	const char *format;
	const char *description;
	bool unique;
};

// Drives both the creation of columns in rvl_issues_db_open and their listing in
// rvl_issues_set_json. A column added here is also created in databases that already exist, since
// opening adds whichever are missing.
const issue_column i_cols[] = {
    {"fingerprint", RVLDB_COLUMN_T_DICTIONARY, "sha256",
        "Linked fingerprint identifier", true},
    {"assignee", RVLDB_COLUMN_T_DICTIONARY, NULL, "Responsible users", false},
    {"state", RVLDB_COLUMN_T_DICTIONARY, "issue-state", "Issue status", false},
    {"ticket", RVLDB_COLUMN_T_DICTIONARY, "ticket-id", "Linked ticket URLs",
        false},
    {"tags", RVLDB_COLUMN_T_DICTIONARY, NULL, "Arbitrary associated tag words",
        false},
    {"last_modified", RVLDB_COLUMN_T_U64, "unix_timestamp",
        "Last modification of this field", false},
};

// Indexed by rvl_issue_state_t, so the order must follow that enum. The same words are stored in
// the rows: a stored word that is not in this table loads as open.
const char *const state_lut[RVL_ISSUE_STATE_COUNT] = {
    "open", "in-progress", "resolved", "muted"};
const char *const ticket_state_lut[] = {"open", "closed"};

// Guards the issue_pending list head; an event that has been taken off the list belongs to its
// reader and needs no lock.
std::mutex pending_mutex;
rvl_issue_event_t *issue_pending;

// A failure of the column database is one of the server's storage,
// whatever its number (often none).
bool
db_fail(rvl_error_t *error, const rvldb_error &e)
{
	// A failure without a message still gets a text, so callers can print the error without
	// checking for NULL.
	return rvl_error_storage_set(
	    error, e.message != NULL ? e.message : "rvldb error", (int)e.error);
}

// Gives a fingerprint its issue row unless it has one, so it may be called again for the same
// value, as happens on each opening of the database. The value is copied by length first because
// the lookups need a terminated string. Failures are logged and not returned.
void
issue_row_create(rvl_project_t *p, const char *value, size_t len)
{
	std::string fp(value, len);
	rvldb_id row = {};
	rvldb_error e = {};
	if (rvldb_column_string_unique(
	        p->issues.fingerprint_cl, &row, fp.c_str(), &e))
		return;
	// Row ids count up from the number of stored fingerprints: with 7 stored, the next row is 8.
	// The atomic increment keeps two concurrent callers from getting the same id.
	row.value = p->issues.count.fetch_add(1) + 1;
	rvldb_column *state = rvldb_column_get(p->issues.db, "state");
	// The state goes in before the fingerprint because the fingerprint is what makes the row
	// exist: a row that can be found by fingerprint then already has its state, and a failure here
	// leaves no row without one.
	if (state == NULL || !rvldb_column_string_put(state, "open", row, &e)) {
		rvl_log(RVL_LOG_DEBUG, "failed to open issue %s: %s\n",
		    fp.c_str(), state == NULL ? "no state column" : e.message);
		return;
	}
	if (!rvldb_column_string_put(
	        p->issues.fingerprint_cl, fp.c_str(), row, &e))
		rvl_log(RVL_LOG_DEBUG, "failed to create issue %s: %s\n",
		    fp.c_str(), e.message);
}

// Runs when the project's fingerprint column gains a new distinct value. The closure is the
// project given at registration, so the listener must be destroyed before the project goes.
void
fingerprint_listener(rvldb_column *, void *closure, rvldb_listen_event event,
    const void *payload)
{
	if (event != RVLDB_E_UNIQUE)
		return;
	auto *u = static_cast<const rvldb_listener_unique_event *>(payload);
	issue_row_create(
	    static_cast<rvl_project_t *>(closure), u->value, u->value_len);
}

// Tickets are stored and rendered with every double quote preceded by a
// backslash; rvl_string_json_unescape is the exact inverse.
std::string
quote_prefix(const char *text)
{
	std::string out;
	for (const char *c = text; *c; c++) {
		// For example {"a":1} becomes {\"a\":1}.
		if (*c == '"')
			out += '\\';
		out += *c;
	}
	return out;
}

// The ticket as a document, or NULL when memory ran out.
json_object *
ticket_json(const rvl_issue_ticket &t)
{
	// The ok flag gathers the outcome of the puts, so the failure is handled once at the end,
	// where the half-built document is released.
	json_object *o = json_object_new_object();
	bool ok = o != NULL;
	if (t.has_watcher) {
		rvl_json_put_text(o, "watcher", t.watcher.c_str(), &ok);
		if (!t.is_link())
			rvl_json_put_text(
			    o, "state", ticket_state_lut[t.state], &ok);
	}
	if (ok && !t.metadata.empty()) {
		bool no_memory;
		json_object *m =
		    rvl_json_parse_text(
		    t.metadata.c_str(), t.metadata.size(), &no_memory);
		// Three outcomes: parsed metadata is attached, lack of memory fails the whole ticket, and
		// text that does not parse is dropped with a log line so that the rest of the ticket
		// survives.
		if (m != NULL)
			rvl_json_put(o, "metadata", m, &ok);
		else if (no_memory)
			ok = false;
		else
			rvl_log(RVL_LOG_ERROR, "Dropped metadata for %s\n",
			    t.watcher.c_str());
	}
	if (t.has_id)
		rvl_json_put_text(o, "short", t.id.c_str(), &ok);
	if (t.has_url)
		rvl_json_put_text(o, "url", t.url.c_str(), &ok);
	if (ok && !t.users.empty()) {
		json_object *a = json_object_new_array();
		bool in = a != NULL;
		for (const rvl_issue_user &u : t.users) {
			json_object *uo = json_object_new_object();
			bool user = uo != NULL;
			if (!u.username.empty())
				rvl_json_put_text(
				    uo, "username", u.username.c_str(), &user);
			if (!u.email.empty())
				rvl_json_put_text(
				    uo, "email", u.email.c_str(), &user);
			// A uid of 0 means none is known, and the id is then left out.
			if (u.uid != 0)
				rvl_json_put(uo, "id",
				    json_object_new_int64((int64_t)u.uid),
				    &user);
			rvl_json_push(a, uo, &in);
			in = in && user;
		}
		rvl_json_put(o, "assignees", a, &ok);
		ok = ok && in;
	}
	if (ok)
		return o;
	json_object_put(o);
	return NULL;
}

// The tickets as stored and rendered; false when memory ran out.
bool
tickets_text(const rvl_issue_t *issue, std::string *out)
{
	*out = "[";
	bool first = true;
	for (const rvl_issue_ticket &t : issue->tickets) {
		json_object *o = ticket_json(t);
		const char *text = o != NULL
		    ? rvl_json_text(o,
		          JSON_C_TO_STRING_PLAIN |
		              JSON_C_TO_STRING_NOSLASHESCAPE, NULL)
		    : NULL;
		// One failed ticket fails the whole text, so that a shortened list is never written over
		// the stored one.
		if (text == NULL) {
			json_object_put(o);
			return false;
		}
		if (!first)
			*out += ',';
		first = false;
		*out += quote_prefix(text);
		json_object_put(o);
	}
	*out += ']';
	return true;
}

// Joins the words with single spaces, which tags_add splits again. Tags hold no spaces themselves,
// as they come from that split.
std::string
tags_text(const rvl_issue_t *issue)
{
	std::string out;
	for (const std::string &t : issue->tags) {
		if (!out.empty())
			out += ' ';
		out += t;
	}
	return out;
}

// Splits on spaces and appends the words not yet present, keeping their order: "ui  db ui" adds
// "ui" and "db". An empty value adds nothing but still sets has_tags.
void
tags_add(rvl_issue_t *issue, const char *value)
{
	issue->has_tags = true;
	const char *p = value;
	while (*p) {
		while (*p == ' ')
			p++;
		const char *s = p;
		while (*p && *p != ' ')
			p++;
		// Only trailing spaces lead here with an empty word; the outer loop then ends at the
		// terminator.
		if (p == s)
			continue;
		std::string w(s, (size_t)(p - s));
		bool dup = false;
		for (const std::string &t : issue->tags)
			dup = dup || t == w;
		if (!dup)
			issue->tags.push_back(w);
	}
}

// Parses the words to drop with tags_add into a scratch issue, so adding and removing split text
// alike. has_tags is left as it was: after the last word is removed the issue has an empty tag
// list, not an absent one.
void
tags_remove(rvl_issue_t *issue, const char *value)
{
	rvl_issue_t scratch;
	scratch.has_tags = false;
	tags_add(&scratch, value);
	std::vector<std::string> kept;
	for (const std::string &t : issue->tags) {
		bool drop = false;
		for (const std::string &g : scratch.tags)
			drop = drop || g == t;
		if (!drop)
			kept.push_back(t);
	}
	issue->tags = kept;
}

// A ticket's identity is its watcher and its id. A field missing on both sides counts as equal,
// missing on one side as different. URL, state, metadata and users are not compared, so an update
// may change them.
bool
same_ticket(const rvl_issue_ticket &a, const rvl_issue_ticket &b)
{
	if (a.has_watcher != b.has_watcher ||
	    (a.has_watcher && a.watcher != b.watcher))
		return false;
	return a.has_id == b.has_id && (!a.has_id || a.id == b.id);
}

// One shared field is enough: uid, username or email. Unset values (0 or empty) never match, or
// two users without a username would be taken for the same one.
bool
user_matches(const rvl_issue_user &a, const rvl_issue_user &b)
{
	if (a.uid != 0 && b.uid != 0 && a.uid == b.uid)
		return true;
	if (!a.username.empty() && !b.username.empty() &&
	    a.username == b.username)
		return true;
	return !a.email.empty() && !b.email.empty() && a.email == b.email;
}

// Assignees carry names and addresses as given: users of this server are
// looked up by the accounts area, which a ticket does not need to parse.
bool
assignees_add(rvl_issue_ticket *t, json_object *array, rvl_error_t *error)
{
	if (array == NULL || json_object_is_type(array, json_type_null))
		return true;
	if (!json_object_is_type(array, json_type_array))
		return rvl_error_set(error, "ticket is an invalid type", 0);
	size_t n = json_object_array_length(array);
	size_t added = 0;
	const char *last = NULL;
	// Bad elements are skipped, and the call fails only when a non-empty array yields no user at
	// all, with the reason of the last one skipped. With three elements of which one has an email,
	// that one is added and the result is true.
	for (size_t i = 0; i < n; i++) {
		json_object *el = json_object_array_get_idx(array, i);
		if (!json_object_is_type(el, json_type_object)) {
			last = "assignee element is an invalid type";
			continue;
		}
		rvl_issue_user u = {};
		json_object *v;
		if (json_object_object_get_ex(el, "username", &v) &&
		    json_object_is_type(v, json_type_string))
			u.username = json_object_get_string(v);
		if (!json_object_object_get_ex(el, "email", &v)) {
			last = "email is missing";
			continue;
		}
		if (!json_object_is_type(v, json_type_string)) {
			last = "email is invalid";
			continue;
		}
		u.email = json_object_get_string(v);
		// The new entry replaces each one that names the same user and goes to the front, so the
		// latest spelling of a user wins and no duplicate stays.
		for (auto it = t->users.begin(); it != t->users.end();)
			it = user_matches(*it, u) ? t->users.erase(it) : it + 1;
		t->users.insert(t->users.begin(), u);
		added++;
	}
	if (n > 0 && added == 0)
		return rvl_error_set(error, last, 0);
	return true;
}

// Builds a ticket from one array element, takes out the stored ticket with the same identity, then
// puts the new one at the front unless this is a removal. A false return can come after the old
// ticket was taken out, so the issue should then not be flushed.
bool
ticket_parse_one(rvl_issue_t *issue, json_object *el, bool remove,
    rvl_issue_semantic_t assignee, rvl_error_t *error)
{
	if (!json_object_is_type(el, json_type_object))
		return rvl_error_set(error, "invalid ticket type", 0);
	rvl_issue_ticket t = {};
	json_object *v;
	if (json_object_object_get_ex(el, "watcher", &v) &&
	    json_object_is_type(v, json_type_string)) {
		t.has_watcher = true;
		t.watcher = json_object_get_string(v);
	}
	if (json_object_object_get_ex(el, "metadata", &v)) {
		if (!json_object_is_type(v, json_type_object))
			return rvl_error_set(
			    error, "metadata must be a JSON object", 0);
		const char *m = rvl_json_text(v,
		    JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE, NULL);
		if (m == NULL)
			return rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
		if (*m == '\0')
			return rvl_error_set(
			    error, "metadata must not be empty", 0);
		t.metadata = m;
	}
	if (json_object_object_get_ex(el, "state", &v) &&
	    json_object_is_type(v, json_type_string)) {
		if (t.is_link())
			return rvl_error_set(
			    error, "state cannot be set on a link", 0);
		const char *s = json_object_get_string(v);
		if (strcmp(s, "open") == 0)
			t.state = RVL_ISSUE_TICKET_STATE_OPEN;
		else if (strcmp(s, "closed") == 0)
			t.state = RVL_ISSUE_TICKET_STATE_CLOSED;
		else
			return rvl_error_set(
			    error, "invalid ticket state string", 0);
	}
	if (json_object_object_get_ex(el, "short", &v) &&
	    json_object_is_type(v, json_type_string) &&
	    json_object_get_string_len(v) > 0) {
		t.has_id = true;
		t.id = json_object_get_string(v);
	} else if (!t.is_link()) {
		return rvl_error_set(error, "missing valid short field", 0);
	}
	if (json_object_object_get_ex(el, "url", &v) &&
	    json_object_is_type(v, json_type_string)) {
		t.has_url = true;
		t.url = json_object_get_string(v);
	}
	// Bit 1 is what rvl_issue_publish tests. It is set before the search, so removing a watched
	// ticket calls for publication too.
	if (t.has_watcher && !t.is_link())
		issue->dirty |= 1;

	bool found = false;
	for (auto it = issue->tickets.begin(); it != issue->tickets.end();
	     ++it) {
		if (!same_ticket(*it, t))
			continue;
		// With union the stored users are the base to which the new assignees are added; with the
		// other semantics the given assignees replace them.
		if (assignee == RVL_ISSUE_S_UNION || remove)
			t.users = it->users;
		// An update may leave out the URL and keeps the stored one. State and metadata are not
		// carried over: they come from the new element alone.
		if (!t.has_url && it->has_url) {
			t.has_url = true;
			t.url = it->url;
		}
		issue->tickets.erase(it);
		found = true;
		// The erase invalidated the iterator, so the loop must end here.
		break;
	}
	// Removal ends before the URL and assignee checks, so watcher and id are enough to name the
	// ticket. Removing one that is not there succeeds.
	if (remove)
		return true;
	// The URL may be missing only for a link or for a ticket that was already stored.
	if (!found && !t.is_link() && !t.has_url)
		return rvl_error_set(error, "missing valid url field", 0);
	json_object *assignees = NULL;
	json_object_object_get_ex(el, "assignees", &assignees);
	if (!assignees_add(&t, assignees, error))
		return false;
	issue->tickets.insert(issue->tickets.begin(), std::move(t));
	return true;
}

// Applies a JSON array of tickets, given in the escaped form that tickets_text writes. Elements
// are taken in order and the first bad one stops the loop, with those before it already applied.
bool
issue_ticket_set(rvl_issue_t *issue, const char *value, bool remove,
    rvl_issue_semantic_t assignee, rvl_error_t *error)
{
	char *plain = NULL;
	if (!rvl_string_json_unescape(&plain, value) || plain == NULL)
		return rvl_error_set(error, "failed to escape value", 0);
	json_object *doc = rvl_rvldb_json_parse(plain);
	free(plain);
	bool ok = true;
	if (doc == NULL)
		ok = rvl_error_set(error, "failed to parse ticket json", 0);
	else if (!json_object_is_type(doc, json_type_array))
		ok = rvl_error_set(error, "invalid ticket type", 0);
	size_t n = ok ? json_object_array_length(doc) : 0;
	for (size_t i = 0; ok && i < n; i++)
		ok = ticket_parse_one(issue, json_object_array_get_idx(doc, i),
		    remove, assignee, error);
	json_object_put(doc);
	if (!ok)
		rvl_log(RVL_LOG_WARNING, "%s: %u\n", rvl_error_message(error),
		    (unsigned)rvl_error_code(error));
	return ok;
}

// The caller frees the text. NULL with failed false means that the row has no value there, which
// is not an error.
char *
row_text(
    rvldb *db, const char *column, rvldb_id row, bool *failed, rvldb_error *e)
{
	char *out = NULL;
	*failed = !rvldb_string_value(&out, db, column, row, e);
	return out;
}

// Lenient, unlike rvl_issue_state_set_from_string: a missing or unknown stored state loads as open
// rather than making the row unreadable.
rvl_issue_state_t
state_from(const char *text)
{
	for (int i = 0; text != NULL && i < RVL_ISSUE_STATE_COUNT; i++)
		if (strcmp(text, state_lut[i]) == 0)
			return (rvl_issue_state_t)i;
	return RVL_ISSUE_STATE_OPEN;
}

} // namespace

const char *
rvl_issue_state_name(rvl_issue_state_t state)
{
	return state < RVL_ISSUE_STATE_COUNT ? state_lut[state] : "invalid";
}

// Leaves out untouched when the text is NULL or unknown, so the caller must check the result
// before using it.
bool
rvl_issue_semantic_from_string(const char *text, rvl_issue_semantic_t *out)
{
	static const struct {
		const char *name;
		rvl_issue_semantic_t s;
	} lut[] = {{"union", RVL_ISSUE_S_UNION}, {"set", RVL_ISSUE_S_SET},
	    {"remove", RVL_ISSUE_S_REMOVE}, {"reset", RVL_ISSUE_S_RESET}};
	for (const auto &l : lut)
		if (text != NULL && strcmp(text, l.name) == 0) {
			*out = l.s;
			return true;
		}
	return false;
}

// Opens the issues database, adds missing columns, gives each known fingerprint a row, then starts
// listening and joins the two databases. The steps depend on each other: issue_row_create needs
// fingerprint_cl and the count.
bool
rvl_issues_db_open(rvl_project_t *p, rvl_error_t *error)
{
	rvl_ns_t *ns = p->ns;
	char path[4096];
	int n = rvl_project_child_dir(
	    p, p->rvldb_storage, "database", path, sizeof path, error);
	if (n < 0)
		return false;
	// sizeof counts the terminator as well, so it is 8: a directory of 4088 characters just fits
	// the 4096 bytes, one of 4089 is refused.
	if ((size_t)n + sizeof "/issues" > sizeof path)
		return rvl_error_set(
		    error, "failed to generate issues database path", 0);
	strcat(path, "/issues");

	rvldb_error e = {};
	// The handle is reused when the project already has one; rvl_issues_db_close only removes the
	// listener.
	if (p->issues.db == NULL) {
		p->issues.db = rvl_project_rvldb_open(path, &e);
		if (p->issues.db == NULL)
			return db_fail(error, e);
	}
	// An issue row is one that holds its fingerprint.
	rvldb_row_key_set(p->issues.db, "fingerprint");
	// Corruption is remembered rather than fatal, because the marks can be cleared only after the
	// rows have been filled in below.
	bool corrupted = rvldb_corrupted(p->issues.db, &e);
	if (corrupted)
		RVL_NS_LOG(RVL_LOG_ERROR, ns,
		    "Project issues rvldb corrupted: %s\n",
		    e.message != NULL ? e.message : "");
	for (const issue_column &c : i_cols) {
		if (rvldb_column_get(p->issues.db, c.name) != NULL)
			continue;
		if (!rvldb_column_open(p->issues.db, c.name, c.format, c.type,
		        RVLDB_OPEN_CREATE |
		            (c.unique ? (uint64_t)RVLDB_OPEN_UNIQUE : 0),
		        NULL, &e))
			return db_fail(error, e);
	}
	p->issues.fingerprint_cl =
	    rvldb_column_get(p->issues.db, "fingerprint");
	uint64_t count = 0;
	if (!rvldb_column_key_count(&count, p->issues.fingerprint_cl, &e))
		return db_fail(error, e);
	// Must be stored before the loop below, which draws new row ids from it.
	p->issues.count.store(count);

	rvldb_column *fp = rvldb_column_get(p->prvldb, "fingerprint");
	if (fp == NULL)
		return rvl_error_set(error, "project without fingerprint", 0);
	uint64_t keys = 0;
	if (!rvldb_column_key_count(&keys, fp, &e))
		return db_fail(error, e);
	// Keys run from 1 to the count inclusive. A key that cannot be read is skipped, so it does not
	// keep the project from opening.
	for (uint64_t k = 1; k <= keys; k++) {
		rvldb_value v = {};
		if (!rvldb_column_key_value_get(
		        &v, fp, k, RVLDB_VALUE_COPY, &e))
			continue;
		if (v.type.type == RVLDB_TYPE_STRING && v.value.string != NULL)
			issue_row_create(
			    p, v.value.string, strlen(v.value.string));
		rvldb_value_release(&v);
	}
	// A killed server leaves the pages it wrote since its last sync marked
	// corrupt (their checksums are stale). The issue rows hold no more
	// than what was last written to them, and every fingerprint has its
	// row again: the marks are cleared, or they would stay for good.
	if (corrupted) {
		RVL_NS_LOG(RVL_LOG_INFO, ns, "repairing issues rvldb.\n");
		if (!rvldb_sync(
		        p->issues.db, RVLDB_SYNC_REPAIRED, NULL, NULL, &e))
			RVL_NS_LOG(RVL_LOG_ERROR, ns,
			    "failed marking issues rvldb as recovered: %s\n",
			    e.message);
	}
	p->issues.listeners.fp = rvldb_listener_create(p->prvldb, "fingerprint",
	    RVLDB_E_UNIQUE, fingerprint_listener, p, &e);
	if (p->issues.listeners.fp == NULL)
		return db_fail(error, e);
	// The joined state column stands for the whole join: when it is there, the databases are
	// joined already and joining again is skipped.
	if (rvldb_column_get(p->prvldb, "fingerprint;issues;state") == NULL &&
	    !rvldb_join(p->prvldb, p->issues.db, "issues", "fingerprint", &e)) {
		rvldb_listener_destroy(p->issues.listeners.fp);
		// Cleared so that rvl_issues_db_close does not destroy the listener a second time.
		p->issues.listeners.fp = NULL;
		return db_fail(error, e);
	}
	return true;
}

void
rvl_issues_db_close(rvl_project_t *p)
{
	if (p->issues.listeners.fp != NULL) {
		rvldb_listener_destroy(p->issues.listeners.fp);
		p->issues.listeners.fp = NULL;
	}
}

// Lists the issue columns either as an array of their own with plain names, or as a continuation
// of the caller's list with joined names such as "fingerprint;issues;state". In the second form
// each entry starts with a comma, so the caller must already have written one.
bool
rvl_issues_set_json(rvl_cbuf_t **b, rvl_project_t *p, uint32_t, bool own_table)
{
	if (own_table)
		rvl_cbuf_append(b, "[", 1);
	bool first = true;
	for (const issue_column &c : i_cols) {
		rvldb_column *col = p->issues.db != NULL
		    ? rvldb_column_get(p->issues.db, c.name)
		    : NULL;
		if (col == NULL)
			continue;
		if (!own_table || !first)
			rvl_cbuf_append(b, ",", 1);
		first = false;
		std::string name = own_table
		    ? c.name
		    : std::string("fingerprint;issues;") + c.name;
		rvl_rvldb_column_describe(
		    b, name.c_str(), c.description, c.format, false, col);
	}
	if (own_table)
		rvl_cbuf_append(b, "]", 1);
	return true;
}

// Keeps the state in step with assignee and ticket when a query changes a row. It works out the
// values the row will have after the request, then corrects the state: open with a link becomes
// in-progress, in-progress without one becomes open. Resolved and muted stay as they are.
void
qvm_issues_cb(rvldb_qvm_column_actions *out,
    const rvldb_qvm_column_actions *requested, rvldb *db, rvldb_id row)
{
	const char *names[3] = {"state", "assignee", "ticket"};
	bool set[3] = {};
	bool present[3] = {};
	const char *values[3] = {};
	int64_t state_index = -1;
	// Requested values take precedence over stored ones. A requested NULL counts as absent, so
	// clearing both assignee and ticket of an in-progress issue reopens it.
	for (uint64_t i = 0; i < requested->n_columns; i++)
		for (int k = 0; k < 3; k++)
			if (strcmp(requested->columns[i].name, names[k]) == 0) {
				set[k] = true;
				values[k] = requested->columns[i].value;
				present[k] = values[k] != NULL;
				if (k == 0)
					state_index = (int64_t)i;
			}
	char *stored[3] = {};
	for (int k = 0; k < 3; k++) {
		if (set[k])
			continue;
		rvldb_error e = {};
		if (rvldb_string_value(&stored[k], db, names[k], row, &e) &&
		    stored[k] != NULL) {
			present[k] = true;
			values[k] = stored[k];
		}
	}
	bool linked = present[1] || present[2];
	const char *state = present[0] ? values[0] : NULL;
	const char *next = NULL;
	if (state == NULL) {
		if (linked)
			next = "in-progress";
	} else if (strcmp(state, "open") == 0 && linked) {
		next = "in-progress";
	} else if (strcmp(state, "in-progress") == 0 && !linked) {
		next = "open";
	}
	if (next != NULL) {
		// A state already in the request is overwritten in place; otherwise a column is appended
		// if there is room.
		if (state_index >= 0) {
			out->columns[state_index].value =
			    const_cast<char *>(next);
		} else if (out->n_columns < out->capacity) {
			out->columns[out->n_columns].name =
			    const_cast<char *>("state");
			out->columns[out->n_columns].value =
			    const_cast<char *>(next);
			out->n_columns++;
		}
	}
	// Freeing is possible because out was given only string literals, never pointers into these
	// stored texts.
	for (char *s : stored)
		free(s);
}

// Loads the issue of a fingerprint for editing; the caller releases it with rvl_issue_destroy.
// Nothing is written until rvl_issue_flush.
rvl_issue_t *
rvl_issue_create(rvl_project_t *p, const char *fingerprint, uint64_t seq,
    uint32_t flags, rvl_error_t *error)
{
	// A live project's issues database is open: without one the
	// project is in a state that should not be, the server's.
	if (p->issues.db == NULL) {
		rvl_error_set(error, "the issues database is not open", EIO);
		return NULL;
	}
	rvl_issue_t *issue = new (std::nothrow) rvl_issue_t();
	if (issue == NULL) {
		rvl_error_set(error, "failed to allocate issue", errno);
		return NULL;
	}
	issue->flags = flags;
	issue->project = p;
	issue->db = p->issues.db;
	issue->fingerprint = strdup(fingerprint);
	if (issue->fingerprint == NULL) {
		rvl_error_set(error, "fingerprint allocation failure", errno);
		rvl_issue_destroy(issue);
		return NULL;
	}
	issue->literal_value[0] = issue->fingerprint;
	rvldb_error e = {};
	issue->qvm = rvldb_qvm_create(issue->db, &e);
	rvldb_query col = {}, lit = {};
	col.type = RVLDB_QUERY_T_COLUMN;
	col.atom.column.label = "fingerprint";
	lit.type = RVLDB_QUERY_T_LITERAL;
	lit.atom.literal.value = issue->literal_value;
	lit.atom.literal.n_value = 1;
	// Pushed in postfix order: column, literal, then EQ, giving "fingerprint equals this value".
	// The flush later runs its writes through this filter, so they reach this issue's row.
	if (issue->qvm == NULL || !rvldb_qvm_atom_push(issue->qvm, &col, &e) ||
	    !rvldb_qvm_atom_push(issue->qvm, &lit, &e) ||
	    !rvldb_qvm_op_push(issue->qvm, RVLDB_QUERY_O_EQ, &e)) {
		db_fail(error, e);
		rvl_issue_destroy(issue);
		return NULL;
	}
	// A caller that passes the seq it saw earlier has its write checked against changes since
	// then; 0 means from now. It is taken before the row is read, so a change made during loading
	// is not missed.
	issue->version = seq != 0 ? seq : rvldb_global_seq_get();

	// The row of a fingerprint, found by the column's own lookup rather
	// than a full run of the machine, which is kept for the write-back.
	// A fingerprint the column does not hold names no issue (the
	// request's); one it holds whose row cannot be told is the
	// database's.
	uint64_t key = 0;
	if (!rvldb_column_key_get(
	        &key, p->issues.fingerprint_cl, fingerprint, &e)) {
		rvl_error_client_set(
		    error, "no such fingerprint found", ENOENT);
		rvl_issue_destroy(issue);
		return NULL;
	}
	rvldb_id row = {};
	if (!rvldb_column_string_unique(
	        p->issues.fingerprint_cl, &row, fingerprint, &e) ||
	    row.value == 0) {
		// Without this, a lookup that succeeds but gives row 0 would be reported only as "rvldb
		// error".
		if (row.value == 0 && e.message == NULL)
			e.message = "no row holds the fingerprint";
		db_fail(error, e);
		rvl_issue_destroy(issue);
		return NULL;
	}
	issue->id = row.value;

	bool failed;
	char *state = row_text(issue->db, "state", row, &failed, &e);
	if (failed)
		rvl_log(RVL_LOG_WARNING, "%s: %s: %llu\n", fingerprint,
		    e.message, (unsigned long long)e.error);
	issue->state = state_from(state);
	free(state);

	char *ticket = row_text(issue->db, "ticket", row, &failed, &e);
	// Ticket text is ignored for an open issue, which by rule has no tickets. With
	// RVL_ISSUE_F_LENIENT unreadable ticket text does not stop the load.
	if (issue->state != RVL_ISSUE_STATE_OPEN && ticket != NULL &&
	    *ticket != '\0' &&
	    !issue_ticket_set(issue, ticket, false, RVL_ISSUE_S_UNION, error) &&
	    !(flags & RVL_ISSUE_F_LENIENT)) {
		free(ticket);
		rvl_issue_destroy(issue);
		return NULL;
	}
	free(ticket);
	// Parsing the stored tickets may have set the publish bit; only changes made after loading
	// should count.
	issue->dirty = 0;

	char *tags = row_text(issue->db, "tags", row, &failed, &e);
	if (failed) {
		rvl_log(RVL_LOG_WARNING, "%s: %s: %llu\n", fingerprint,
		    e.message, (unsigned long long)e.error);
		return issue;
	}
	if (tags != NULL && *tags != '\0')
		tags_add(issue, tags);
	else
		issue->has_tags = tags != NULL;
	free(tags);
	return issue;
}

// Takes NULL and half-built issues, as rvl_issue_create uses it on its failure paths. The machine
// goes before the fingerprint, which its literal points at.
void
rvl_issue_destroy(rvl_issue_t *issue)
{
	if (issue == NULL)
		return;
	if (issue->qvm != NULL)
		rvldb_qvm_destroy(issue->qvm);
	free(issue->fingerprint);
	delete issue;
}

// Holds the rule that an in-progress issue has at least one ticket and an open one has none;
// resolved and muted go with either. Change the tickets first, then the state. A refused change
// leaves the issue as it was.
bool
rvl_issue_state_set(
    rvl_issue_t *issue, rvl_issue_state_t state, rvl_error_t *error)
{
	switch (state) {
	case RVL_ISSUE_STATE_IN_PROGRESS:
		if (issue->tickets.empty())
			return rvl_error_set(
			    error, "The issue must be assigned", 0);
		break;
	case RVL_ISSUE_STATE_OPEN:
		if (!issue->tickets.empty())
			return rvl_error_set(
			    error, "An open issue must be unassigned", 0);
		break;
	case RVL_ISSUE_STATE_RESOLVED:
	case RVL_ISSUE_STATE_MUTED:
		break;
	default:
		return rvl_error_set(error, "invalid state", 0);
	}
	issue->state = state;
	return true;
}

bool
rvl_issue_state_set_from_string(
    rvl_issue_t *issue, const char *text, rvl_error_t *error)
{
	// No text means open, which still fails while the issue has tickets.
	if (text == NULL || *text == '\0')
		return rvl_issue_state_set(issue, RVL_ISSUE_STATE_OPEN, error);
	for (int i = 0; i < RVL_ISSUE_STATE_COUNT; i++)
		if (strcmp(text, state_lut[i]) == 0)
			return rvl_issue_state_set(
			    issue, (rvl_issue_state_t)i, error);
	return rvl_error_set(error, "This is an invalid state", 0);
}

bool
rvl_issue_ticket_from_string(rvl_issue_t *issue, rvl_issue_semantic_t ticket,
    rvl_issue_semantic_t assignee, const char *value, uint32_t flags,
    rvl_error_t *error)
{
	bool empty = value == NULL || *value == '\0';
	switch (ticket) {
	case RVL_ISSUE_S_UNION:
		if (!empty &&
		    !issue_ticket_set(issue, value, false, assignee, error))
			return false;
		break;
	case RVL_ISSUE_S_SET:
		// Cleared before parsing, so a failed set leaves the old tickets gone from memory; the
		// stored row is untouched until a flush.
		issue->tickets.clear();
		if (!empty &&
		    !issue_ticket_set(issue, value, false, assignee, error))
			return false;
		break;
	case RVL_ISSUE_S_REMOVE:
		if (!empty &&
		    !issue_ticket_set(
		        issue, value, true, RVL_ISSUE_S_UNION, error))
			return false;
		break;
	case RVL_ISSUE_S_RESET:
		issue->tickets.clear();
		break;
	}
	// Restores the rule of rvl_issue_state_set after tickets came or went: the first ticket moves
	// an open issue to in-progress, and losing the last one moves it back.
	if (issue->state == RVL_ISSUE_STATE_OPEN && !issue->tickets.empty())
		issue->state = RVL_ISSUE_STATE_IN_PROGRESS;
	else if (issue->state == RVL_ISSUE_STATE_IN_PROGRESS &&
	    issue->tickets.empty())
		issue->state = RVL_ISSUE_STATE_OPEN;
	if (flags == 1 || issue->state == RVL_ISSUE_STATE_MUTED)
		return true;
	// One open ticket that has a watcher and is no link is enough: with one closed and one open
	// the issue is in progress, even if it was resolved before, and with both closed it is
	// resolved.
	bool open_outside = false;
	for (const rvl_issue_ticket &t : issue->tickets)
		open_outside = open_outside ||
		    (t.has_watcher && !t.is_link() &&
		        t.state == RVL_ISSUE_TICKET_STATE_OPEN);
	if (open_outside &&
	    (issue->state == RVL_ISSUE_STATE_IN_PROGRESS ||
	        issue->state == RVL_ISSUE_STATE_RESOLVED))
		issue->state = RVL_ISSUE_STATE_IN_PROGRESS;
	else
		issue->state = RVL_ISSUE_STATE_RESOLVED;
	return true;
}

bool
rvl_issue_tags_from_string(rvl_issue_t *issue, rvl_issue_semantic_t semantic,
    const char *value, rvl_error_t *)
{
	switch (semantic) {
	case RVL_ISSUE_S_UNION:
		// NULL is taken as empty text, which marks the issue as having tags without adding a word.
		tags_add(issue, value != NULL ? value : "");
		break;
	case RVL_ISSUE_S_SET:
		issue->tags.clear();
		tags_add(issue, value != NULL ? value : "");
		break;
	case RVL_ISSUE_S_REMOVE:
		tags_remove(issue, value != NULL ? value : "");
		break;
	case RVL_ISSUE_S_RESET:
		issue->tags.clear();
		issue->has_tags = false;
		break;
	}
	return true;
}

// Writes state, tickets and tags in one run of the machine built by rvl_issue_create. It does not
// publish; that is a separate call.
bool
rvl_issue_flush(rvl_issue_t *issue, uint32_t, rvl_error_t *error)
{
	std::string tickets;
	if (!tickets_text(issue, &tickets))
		return rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
	std::string tags = issue->has_tags ? tags_text(issue) : "";
	rvldb_error e = {};
	if (!rvldb_qvm_set(issue->qvm, "state", state_lut[issue->state], &e) ||
	    !rvldb_qvm_set(issue->qvm, "ticket", tickets.c_str(), &e) ||
	    !rvldb_qvm_set(issue->qvm, "tags", tags.c_str(), &e))
		return db_fail(error, e);
	// Must precede the run, which uses this version to tell whether the row changed since.
	rvldb_qvm_set_seq(issue->qvm, issue->version);
	if (!rvldb_qvm_execute(issue->qvm, &e))
		return db_fail(error, e);
	// The run can succeed and still not have applied this row: a conflict shows only as the row's
	// bit in this set, so it has to be tested separately.
	rvldb_sb *conflicts = issue->qvm->seq.conflicts;
	if (conflicts != NULL && rvldb_sb_test(conflicts, issue->id))
		return rvl_error_set(
		    error, "the issue was changed by another request", 0);
	return true;
}

// Appends the issue as one JSON object. The seq in it can be handed back to rvl_issue_create to
// guard a later edit. On false the buffer holds an unfinished object, so the caller must not send
// it.
bool
rvl_issue_render(
    rvl_cbuf_t **b, rvl_issue_t *issue, rvl_issue_render_format_t format)
{
	char *fp = NULL;
	(void)rvl_string_json_escape(&fp, issue->fingerprint);
	rvl_cbuf_printf(b,
	    "{\"id\":%" PRIu64 ",\"seq\":%" PRIu64
	    ",\"fingerprint\":\"%s\",\"state\":\"%s\"",
	    issue->id, issue->version, fp != NULL ? fp : "",
	    state_lut[issue->state]);
	free(fp);
	if (issue->has_tags && !issue->tags.empty()) {
		char *t = NULL;
		(void)rvl_string_json_escape(&t, tags_text(issue).c_str());
		rvl_cbuf_printf(b, ",\"tags\":\"%s\"", t != NULL ? t : "");
		free(t);
	}
	if (!issue->tickets.empty()) {
		std::string text;
		if (format == RVL_ISSUE_RENDER_FORMAT_JSON) {
			if (!tickets_text(issue, &text))
				return false;
			char *t = NULL;
			// The escaped form already hides its quotes; escaping
			// once more makes it a well-formed JSON string.
			(void)rvl_string_json_escape(&t, text.c_str());
			text = t != NULL ? t : "";
			free(t);
			rvl_cbuf_printf(b, ",\"ticket\":\"%s\"", text.c_str());
		} else {
			// The readable form is plain text inside a JSON string, so its line breaks and quotes
			// are escaped once at the end.
			text = "[";
			bool first = true;
			for (const rvl_issue_ticket &k : issue->tickets) {
				if (!first)
					text += ',';
				first = false;
				text += "    ID: " + k.id +
				    "\n    URL: " + k.url +
				    "\n    Watcher: " + k.watcher +
				    "\n    State: " +
				    ticket_state_lut[k.state] + "\n";
			}
			text += "]";
			char *t = NULL;
			(void)rvl_string_json_escape(&t, text.c_str());
			rvl_cbuf_printf(
			    b, ",\"ticket\":\"%s\"", t != NULL ? t : "");
			free(t);
		}
	}
	rvl_cbuf_append(b, "}", 1);
	return true;
}

// Queues an event if a watched ticket was touched since loading. Lack of memory only drops the
// event with a debug line, as the caller gets no result. The dirty bit stays set, so a second call
// queues a second event.
void
rvl_issue_publish(rvl_issue_t *issue)
{
	if (!(issue->dirty & 1)) {
		rvl_log(RVL_LOG_DEBUG, "[%s] does not require publication.\n",
		    issue->fingerprint);
		return;
	}
	// Includes the terminator: a fingerprint of 64 characters takes 65 bytes after the fixed
	// fields.
	size_t len = strlen(issue->fingerprint) + 1;
	auto *ev = static_cast<rvl_issue_event_t *>(
	    malloc(sizeof(rvl_issue_event_t) + len));
	if (ev == NULL) {
		rvl_log(RVL_LOG_DEBUG, "[%s] allocation failure.\n",
		    issue->fingerprint);
		return;
	}
	ev->timestamp = (uint64_t)time(NULL);
	ev->delta = 1;
	ev->project_id = (uint32_t)issue->project->id;
	memcpy(ev->fingerprint, issue->fingerprint, len);
	rvl_log(RVL_LOG_DEBUG, "[%s] has been placed into queue.\n",
	    issue->fingerprint);
	std::lock_guard<std::mutex> g(pending_mutex);
	ev->next = issue_pending;
	issue_pending = ev;
}

// Takes the newest event first: after publishing A then B, it returns B, then A, then NULL. The
// caller owns the event and releases it with rvl_issue_event_destroy.
rvl_issue_event_t *
rvl_issue_event_read(void)
{
	std::lock_guard<std::mutex> g(pending_mutex);
	rvl_issue_event_t *ev = issue_pending;
	if (ev != NULL)
		issue_pending = ev->next;
	return ev;
}

// The fingerprint is lent, not copied, and is valid only until the event is destroyed.
void
rvl_issue_event_extract(const rvl_issue_event_t *event,
    const char **fingerprint, uint32_t *project_id)
{
	*fingerprint = event->fingerprint;
	*project_id = event->project_id;
}

// Only for events obtained from rvl_issue_event_read; one still on the list would leave a dangling
// link there.
void
rvl_issue_event_destroy(rvl_issue_event_t *event)
{
	free(event);
}
