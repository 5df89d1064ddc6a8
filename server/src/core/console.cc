/*
 * Keeps a registry of console commands and runs lines of input against it. A line is split into
 * words, the first selects a handler, and the handler receives the rest as arguments. Output
 * collects in the session's buffer, and a failed write asks for the session to be closed through
 * its state.
 */
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/cbuf.h"
#include "core/console.h"
#include "console/session.h"
#include "base/log.h"

namespace {

struct command {
	rvl_console_handler_t *handler;
	// Neither string is copied, so both must outlive the registry.
	const char *word;
	const char *help;
	command *next;
};

// Registered at start-up on the maintenance unit, read by sessions later.
std::mutex registry_lock;
command *commands; // newest first

} // namespace

void
rvl_console_subsystem_init(struct json_object *)
{}

// Returns false without a handler, a word or memory. A word registered twice is not refused: the
// newer entry sits in front and is found first.
bool
rvl_console_register(
    rvl_console_handler_t *handler, const char *word, const char *help)
{
	if (handler == nullptr || word == nullptr)
		return false;
	auto *c = static_cast<command *>(malloc(sizeof(command)));
	if (c == nullptr)
		return false;
	c->handler = handler;
	c->word = word;
	c->help = help;
	std::lock_guard<std::mutex> g(registry_lock);
	c->next = commands;
	commands = c;
	return true;
}

bool
rvl_console_printf(rvl_console_session_t *session,
    rvl_console_session_state_t *state, const char *format, ...)
{
	va_list ap;

	va_start(ap, format);
	int r = rvl_cbuf_vprintf(&session->out, format, ap);
	va_end(ap);
	// The state changes only on failure, so a handler can start with CONTINUE, print several times
	// and return the state.
	if (r < 0) {
		rvl_log(RVL_LOG_WARNING, "[%p] Failed to print '%s': %s\n",
		    (void *)session, format, rvl_strerror(errno));
		*state = RVL_CONSOLE_SESSION_S_GRACEFUL_CLOSE;
		return false;
	}
	return true;
}

bool
rvl_console_append(rvl_console_session_t *session,
    rvl_console_session_state_t *state, const void *bytes, size_t length)
{
	if (!rvl_cbuf_append(&session->out, bytes, length)) {
		*state = RVL_CONSOLE_SESSION_S_GRACEFUL_CLOSE;
		return false;
	}
	return true;
}

struct rvl_cbuf **
rvl_console_buffer(rvl_console_session_t *session)
{
	return &session->out;
}

rvl_console_session_t *
rvl_console_session_create(void)
{
	auto *s = static_cast<rvl_console_session_t *>(
	    malloc(sizeof(rvl_console_session_t)));

	if (s == nullptr)
		return nullptr;
	s->ext = nullptr;
	// A session always has a buffer: if this fails, the session is given up too.
	s->out = rvl_cbuf_create(0);
	if (s->out == nullptr) {
		free(s);
		return nullptr;
	}
	return s;
}

void
rvl_console_session_destroy(rvl_console_session_t *session)
{
	if (session == nullptr)
		return;
	rvl_cbuf_destroy(session->out);
	free(session);
}

// Splits on blanks and line ends, without quoting. For "log  level 3" the handler gets a count of
// 2 and the arguments level, 3 and a closing null. A blank line does nothing and continues.
rvl_console_session_state_t
rvl_console_execute(rvl_console_session_t *session, const char *line)
{
	std::vector<std::string> words;
	std::string w;

	for (const char *p = line;; p++) {
		if (*p == '\0' || *p == ' ' || *p == '\t' || *p == '\n' ||
		    *p == '\r') {
			// Runs of separators leave an empty word, which is dropped. The final null byte counts
			// as a separator, so the last word is stored as well.
			if (!w.empty())
				words.push_back(w);
			w.clear();
			if (*p == '\0')
				break;
		} else {
			w.push_back(*p);
		}
	}
	if (words.empty())
		return RVL_CONSOLE_SESSION_S_CONTINUE;

	rvl_console_handler_t *handler = nullptr;
	{
		// Held for the search only: a handler that registers or looks up a command would otherwise
		// deadlock.
		std::lock_guard<std::mutex> g(registry_lock);
		for (command *c = commands; c != nullptr; c = c->next) {
			if (words[0] == c->word) {
				handler = c->handler;
				break;
			}
		}
	}
	rvl_console_session_state_t state = RVL_CONSOLE_SESSION_S_CONTINUE;
	if (handler == nullptr) {
		rvl_console_printf(
		    session, &state, "Unknown command: %s\n", words[0].c_str());
		return state;
	}
	std::vector<const char *> argv;
	// The pointers refer into words, so they are valid only until the handler returns.
	for (size_t i = 1; i < words.size(); i++)
		argv.push_back(words[i].c_str());
	argv.push_back(nullptr);
	return handler(session, (int)words.size() - 1, argv.data());
}

rvl_console_handler_t *
rvl_console_lookup(const char *word)
{
	std::lock_guard<std::mutex> g(registry_lock);
	for (command *c = commands; c != nullptr; c = c->next) {
		if (strcmp(word, c->word) == 0)
			return c->handler;
	}
	return nullptr;
}

void
rvl_console_foreach(
    bool (*fn)(void *closure, const char *word, const char *help),
    void *closure)
{
	command *first;
	{
		std::lock_guard<std::mutex> g(registry_lock);
		first = commands;
	}
	// Entries are never removed, and new ones go in front: the walk from
	// a snapshot of the head is stable.
	for (command *c = first; c != nullptr; c = c->next) {
		// Called without the lock, so fn may use the registry itself. Returning false ends the
		// walk.
		if (!fn(closure, c->word, c->help))
			return;
	}
}
