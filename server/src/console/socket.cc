// The socket console: the operator's line protocol on a UNIX socket in the
// run directory, served on the maintenance unit.
//
// Each connection reads into a fixed buffer, runs every complete line as a
// command of the registry and sends the replies. A line that does not fit
// the buffer ends the session with ":: Line too long." (it could never
// complete). Access is governed by the socket file's mode.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json-c/json.h>

#include <string>

#include "tenancy/auth.h"
#include "base/config.h"
#include "http/listener.h"
#include "http/listener_object.h"
#include "tenancy/universe.h"
#include "core/console.h"
#include "console/session.h"
#include "core/pu.h"
#include "core/timer.h"
#include "base/invariant.h"
#include "base/log.h"
#include "base/misc.h"
#include "http/stream.h"

// Serves console connections as event-driven sessions. on_accept sets up a session in the event's
// payload, session_handler reads bytes and passes complete lines through run_lines and run_line to
// the registered handlers, and the state a handler returns decides what follows: go on, flush
// first, close after flushing, end at once, or float. A floated session is left alone until
// rvl_console_resume puts it back. Sessions end in terminate(), after which the session must not
// be touched. The start-up function registers the commands and the bootstrap that creates the
// listener.
#define CONSOLE_READ_BUFFER 4040
// Arguments after the command word. A line therefore splits into at most 256 words, and the word
// array has a 257th slot for the closing NULL.
#define CONSOLE_MAX_ARGS 255

namespace {

// Lives in the payload of its event and is cleared with memset in on_accept, so members must be
// plain data without constructors.
struct console_socket {
	rvl_console_session_t base; // first: the registry's view
	rvl_io_event_t *event;
	rvl_io_timer_t timer;
	// timer_ready says the timer was initialised and needs deinit; timer_armed says
	// session_handler has started it, which is when floating and pinning must move it too.
	bool timer_ready, timer_armed;
	rvl_console_session_state_t state;
	rvl_auth_state_t auth_state;
	// Both are -1 when unset. attempt_user holds the id being authenticated and becomes user only
	// when the attempt succeeds.
	int64_t user, attempt_user;
	rvl_stream_t *stream;
	// Bytes at the front of read that no command has consumed yet.
	size_t read_length;
	char read[CONSOLE_READ_BUFFER];
};

struct {
	struct json_object *json; // the "console" block
	unsigned int timeout;     // seconds of inactivity, 60
	rvl_auth_dispatch_t auth_dp;
	// The socket this server made, removed when it stops.
	std::string socket_path;
	// Device and inode identify the socket file itself, so that another file later put at the same
	// path is not removed in its place.
	dev_t socket_dev;
	ino_t socket_ino;
} console_ctx = {nullptr, 60, {}, {}, 0, 0};

void session_handler(rvl_io_event_t *event, unsigned int mask);
void flush_handler(rvl_io_event_t *event, unsigned int mask);

console_socket *
socket_of(rvl_console_session_t *s)
{
	return static_cast<console_socket *>(s->ext);
}

// Releases what the session holds, and copes with one that on_accept set up only in part. The
// event goes last because s is its payload; callers return straight away without using s again.
void
terminate(console_socket *s, const char *from)
{
	rvl_log(RVL_LOG_DEBUG, "[%p] terminating from %s\n", (void *)s, from);
	if (s->timer_ready)
		rvl_io_timer_deinit(&s->timer);
	s->timer_ready = false;
	rvl_auth_state_deinit(&s->auth_state);
	if (s->stream != nullptr)
		rvl_stream_destroy(s->stream);
	s->stream = nullptr;
	rvl_cbuf_destroy(s->base.out);
	s->base.out = nullptr;
	rvl_io_event_destroy(s->event);
}

// The timer is embedded in the session, so subtracting its offset from the timer's address gives
// the session.
void
on_timeout(rvl_io_timer_t *timer)
{
	console_socket *s = reinterpret_cast<console_socket *>(
	    reinterpret_cast<char *>(timer) - offsetof(console_socket, timer));
	rvl_log(RVL_LOG_DEBUG, "Console timeout due to inactivity.\n");
	terminate(s, "on_timeout");
}

// One write attempt of what is buffered.
rvl_console_session_state_t
session_flush(console_socket *s)
{
	size_t n = rvl_cbuf_length(s->base.out);
	if (n == 0)
		return RVL_CONSOLE_SESSION_S_CONTINUE;
	ssize_t w = rvl_stream_write(
	    s->stream, rvl_cbuf_memory(s->base.out, nullptr), n);
	// A short write is normal: with 500 bytes buffered and 300 written, 200 stay for a later
	// attempt. Callers that need the buffer empty must check its length, since the result is
	// continue either way.
	if (w > 0) {
		rvl_cbuf_drain(s->base.out, (size_t)w);
		return RVL_CONSOLE_SESSION_S_CONTINUE;
	}
	switch (rvl_stream_error_get(s->stream)) {
	// The stream cannot take data just now. Nothing is drained, so the same bytes are tried again
	// on a later event.
	case RVL_STREAM_E_RETRY:
	case RVL_STREAM_E_INTERRUPTED:
		return RVL_CONSOLE_SESSION_S_CONTINUE;
	case RVL_STREAM_E_CLOSED:
		rvl_log(RVL_LOG_DEBUG,
		    "[%p] console stream closed, terminating connection.\n",
		    (void *)s);
		return RVL_CONSOLE_SESSION_S_TERMINATE;
	default:
		rvl_log(RVL_LOG_ERROR,
		    "[%p] console stream write failed  with error \"%s\", "
		    "terminating connection.\n",
		    (void *)s, rvl_stream_last_errorstr_get(s->stream));
		return RVL_CONSOLE_SESSION_S_TERMINATE;
	}
}

// The line as the debug log shows it: words joined by single blanks, and
// for "user login" nothing after the user name.
void
log_command(console_socket *s, int argc, const char **words)
{
	char line[1024];
	size_t at = 0;
	bool login = argc >= 2 && strcmp(words[0], "user") == 0 &&
	    strcmp(words[1], "login") == 0;
	// For "user login bob secret" the words shown are "user login bob", followed by " [omitted]".
	int shown = login && argc > 3 ? 3 : argc;

	line[0] = '\0';
	for (int i = 0; i < shown; i++) {
		size_t n = strlen(words[i]);
		// The 2 leaves room for the blank and the NUL. With 1000 bytes used, a word of 22 still
		// fits and ends with its NUL at index 1023; a word of 23 ends the logged line there.
		if (at + n + 2 > sizeof line)
			break;
		if (i > 0)
			line[at++] = ' ';
		memcpy(line + at, words[i], n);
		at += n;
		line[at] = '\0';
	}
	rvl_log(RVL_LOG_DEBUG, "[%p] Processing command: %s%s\n", (void *)s,
	    line, shown < argc ? " [omitted]" : "");
}

// Runs one line (without its line feed, NUL-terminated in place).
rvl_console_session_state_t
run_line(console_socket *s, char *line)
{
	const char *words[CONSOLE_MAX_ARGS + 2];
	int n = 0;
	char *p = line;

	words[n++] = p;
	// Each single blank separates, so two in a row produce an empty word: "a  b" gives "a", "" and
	// "b". Once 256 words are reached, the last one keeps the rest of the line, blanks included.
	while (n < CONSOLE_MAX_ARGS + 1 && (p = strchr(p, ' ')) != nullptr) {
		*p++ = '\0';
		words[n++] = p;
	}
	words[n] = nullptr;
	log_command(s, n, words);
	rvl_console_handler_t *handler = rvl_console_lookup(words[0]);
	if (handler == nullptr) {
		rvl_console_session_state_t state =
		    RVL_CONSOLE_SESSION_S_CONTINUE;
		rvl_console_printf(&s->base, &state, ":: Unknown command.\n");
		return state;
	}
	// The handler sees only the arguments: "user list" is passed as argc 1 with argv[0] "list".
	// The pointers lead into the read buffer and are good only until run_lines moves it.
	return handler(&s->base, n - 1, words + 1);
}

// Runs the complete lines buffered; the state of the last command.
rvl_console_session_state_t
run_lines(console_socket *s)
{
	rvl_console_session_state_t state = RVL_CONSOLE_SESSION_S_CONTINUE;
	size_t used = 0;

	while (used < s->read_length) {
		char *start = s->read + used;
		char *lf = static_cast<char *>(
		    memchr(start, '\n', s->read_length - used));
		// No line feed yet: the partial line stays buffered until more bytes arrive.
		if (lf == nullptr)
			break;
		*lf = '\0';
		// Counts the line feed too. With "sync\nhe" buffered, the feed is at index 4, used becomes
		// 5, and the 2 bytes "he" move to the front below.
		used = (size_t)(lf - s->read) + 1;
		if (lf == start)
			continue;
		state = run_line(s, start);
		// Lines after such a command stay in the buffer. After a float or a flush, the next run of
		// session_handler picks them up.
		if (state == RVL_CONSOLE_SESSION_S_FLOATED ||
		    state == RVL_CONSOLE_SESSION_S_FLUSH ||
		    state == RVL_CONSOLE_SESSION_S_TERMINATE)
			break;
	}
	rvl_log(RVL_LOG_DEBUG, "[%p] drained %lu of %lu bytes read\n",
	    (void *)s, (unsigned long)used, (unsigned long)s->read_length);
	// Source and destination can overlap, which rules out memcpy.
	memmove(s->read, s->read + used, s->read_length - used);
	s->read_length -= used;
	// The buffer can still be full here only if used is 0, meaning no line feed in all its bytes.
	// The longest line accepted is thus 4039 bytes plus its line feed.
	if (s->read_length == sizeof s->read &&
	    state != RVL_CONSOLE_SESSION_S_TERMINATE &&
	    state != RVL_CONSOLE_SESSION_S_FLOATED) {
		// A line that fills the buffer can never complete.
		s->read_length = 0;
		rvl_console_printf(&s->base, &state, ":: Line too long.\n");
		// Set after the print, which may have changed the state, so that the message is flushed
		// before the session closes.
		state = RVL_CONSOLE_SESSION_S_GRACEFUL_CLOSE;
	}
	return state;
}

// Switches the event to flush_handler and makes the first write attempt at once. Whether the
// session then closes or goes on depends on s->state, which the caller must set first. The session
// may be gone on return.
void
graceful_close(console_socket *s)
{
	rvl_io_event_handler_set(s->event, flush_handler);
	flush_handler(s->event, RVL_IO_EVENT_WRITE);
}

void
flush_handler(rvl_io_event_t *event, unsigned int)
{
	auto *s = static_cast<console_socket *>(rvl_io_event_payload(event));

	if (session_flush(s) == RVL_CONSOLE_SESSION_S_TERMINATE) {
		terminate(s, "flush");
		return;
	}
	// Output remains: stay in this handler and wait for the stream. The timer restarts, so the
	// peer has the full timeout again to take more.
	if (rvl_cbuf_length(s->base.out) > 0) {
		rvl_io_timer_reset(&s->timer, console_ctx.timeout);
		rvl_stream_event_mask(event, s->stream);
		return;
	}
	if (s->state == RVL_CONSOLE_SESSION_S_GRACEFUL_CLOSE) {
		rvl_log(RVL_LOG_DEBUG, "[%p] Gracefully closing.\n", (void *)s);
		terminate(s, "graceful close");
		return;
	}
	// All output is out and the session goes on. session_handler is called directly because
	// complete lines may already be buffered, and they should not wait for new input.
	rvl_io_event_handler_set(event, session_handler);
	session_handler(event, RVL_IO_EVENT_READ);
}

void
session_handler(rvl_io_event_t *event, unsigned int mask)
{
	auto *s = static_cast<console_socket *>(rvl_io_event_payload(event));

	// on_accept only initialises the timer; the first pass through here starts it.
	if (!s->timer_armed) {
		if (!rvl_io_timer_arm(&s->timer)) {
			terminate(s, "timer");
			return;
		}
		s->timer_armed = true;
	}
	// Holds because a flush sets the state back before returning here, a resume does the same for
	// a floated session, and a graceful close stays with flush_handler until the end.
	rvl_assert(s->state == RVL_CONSOLE_SESSION_S_CONTINUE);
	if (s->read_length < sizeof s->read) {
		ssize_t n = rvl_stream_read(s->stream, s->read + s->read_length,
		    sizeof s->read - s->read_length);
		rvl_log(RVL_LOG_DEBUG, "[%p] stream read %ld bytes\n",
		    (void *)s, (long)n);
		if (n > 0) {
			s->read_length += (size_t)n;
		} else {
			rvl_stream_err_t e = rvl_stream_error_get(s->stream);
			if (e == RVL_STREAM_E_CLOSED) {
				rvl_log(RVL_LOG_DEBUG,
				    "[%p] console stream closed, terminating "
				    "connection.\n",
				    (void *)s);
				// Answer what was sent before the close.
				s->state = run_lines(s);
				// A floated command still needs the session, so it must survive the close until it
				// is resumed. Otherwise the replies get a single write attempt.
				if (s->state != RVL_CONSOLE_SESSION_S_FLOATED) {
					(void)session_flush(s);
					terminate(s, "closed");
				}
				return;
			}
			// Retry and interrupted are not failures. Control falls through to run_lines, as lines
			// left over from a flush or a float may be waiting even without new bytes.
			if (e != RVL_STREAM_E_RETRY &&
			    e != RVL_STREAM_E_INTERRUPTED) {
				rvl_log(RVL_LOG_ERROR,
				    "[%p] console stream read failed  with "
				    "error \"%s\", terminating connection.\n",
				    (void *)s,
				    rvl_stream_last_errorstr_get(s->stream));
				terminate(s, "read");
				return;
			}
		}
	}
	rvl_console_session_state_t state = run_lines(s);
	s->state = state;
	switch (state) {
	case RVL_CONSOLE_SESSION_S_CONTINUE:
		if (session_flush(s) == RVL_CONSOLE_SESSION_S_TERMINATE) {
			terminate(s, "flush");
			return;
		}
		// Checked after the commands have run and the flush was tried, so a peer that sends a
		// command and hangs up can still get its reply.
		if (mask & RVL_IO_EVENT_CLOSE) {
			rvl_log(RVL_LOG_DEBUG, "[%p] Remote closed session.\n",
			    (void *)s);
			terminate(s, "remote close");
			return;
		}
		rvl_stream_event_mask(event, s->stream);
		// Each pass that ends here counts as activity and restarts the inactivity period.
		rvl_io_timer_reset(&s->timer, console_ctx.timeout);
		return;
	// Neither flush nor timer reset: the session now waits for rvl_console_resume, whose call of
	// session_handler sends what has been buffered.
	case RVL_CONSOLE_SESSION_S_FLOATED:
		return;
	case RVL_CONSOLE_SESSION_S_FLUSH:
		// With continue set, flush_handler returns to session_handler once the buffer is empty
		// instead of closing the session.
		s->state = RVL_CONSOLE_SESSION_S_CONTINUE;
		graceful_close(s);
		return;
	case RVL_CONSOLE_SESSION_S_GRACEFUL_CLOSE:
		graceful_close(s);
		return;
	case RVL_CONSOLE_SESSION_S_TERMINATE:
		terminate(s, "command");
		return;
	}
}

bool
on_accept(rvl_io_event_t *event, rvl_listener_t *, struct rvl_ssl *,
    const struct sockaddr *, socklen_t, void *)
{
	auto *s = static_cast<console_socket *>(rvl_io_event_payload(event));

	// Clearing first lets terminate() tell from timer_ready and stream what has been set up,
	// should a later step fail.
	memset(s, 0, sizeof *s);
	s->event = event;
	// The link back to the session. socket_of() reads it, and its being NULL is what marks an
	// in-process session.
	s->base.ext = s;
	s->user = -1;
	s->attempt_user = -1;
	s->state = RVL_CONSOLE_SESSION_S_CONTINUE;
	rvl_auth_state_init(&s->auth_state);
	bool ok = _rvl_io_timer_delay_init(
	    &s->timer, console_ctx.timeout, on_timeout, "on_timeout");
	s->timer_ready = ok;
	// The chain stops at the first step that fails. The greeting is only buffered here; the flush
	// in session_handler sends it.
	ok = ok && (s->stream = rvl_stream_raw_create()) != nullptr &&
	    (s->base.out = rvl_cbuf_create(0)) != nullptr &&
	    rvl_stream_init(s->stream, event->fd, nullptr) &&
	    rvl_cbuf_printf(
	        &s->base.out, ":: Ravlen Database (%s)\n", rvl_version()) >= 0;
	if (!ok) {
		rvl_log(
		    RVL_LOG_ERROR, "Failed to initialize console session.\n");
		terminate(s, "accept");
		return false;
	}
	if (!rvl_io_event_add(&rvl_pu_current()->notify, event,
	        RVL_IO_EVENT_READ | RVL_IO_EVENT_WRITE | RVL_IO_EVENT_CLOSE)) {
		rvl_log(RVL_LOG_ERROR, "Failed to add console session.\n");
		terminate(s, "accept");
		return false;
	}
	// Runs the session's first pass now, so that the greeting need not wait for the client to send
	// something. The session may have ended by the time this returns, so s is not used afterwards.
	rvl_io_event_invoke_mask(event, RVL_IO_EVENT_READ);
	return true;
}

void
listener_event(rvl_listener_t *l, rvl_listener_observer_event_t event, void *)
{
	switch (event) {
	case RVL_LISTENER_EVENT_NEW:
		// The payload size passed here is what gives on_accept room for a console_socket. A
		// failure is logged and the server goes on without this listener.
		if (!_rvl_listen(l, RVL_PU_WORKLOAD_CPU, sizeof(console_socket),
		        on_accept, nullptr, session_handler,
		        "rvl_console_session_handler"))
			rvl_log(RVL_LOG_CRIT,
			    "Failed to listen on console listener %s\n",
			    rvl_listener_name(l));
		return;
	case RVL_LISTENER_EVENT_REMOVE:
		return;
	default:
		rvl_log(RVL_LOG_CRIT, "Unexpected listener event %u\n",
		    (unsigned)event);
		return;
	}
}

void
bootstrap(void)
{
	// Static, so that the pointer handed over as p.address stays valid after the function returns.
	static std::string path;
	struct json_object *v;
	int backlog = 128;
	bool configured = false;

	if (console_ctx.json != nullptr &&
	    json_object_object_get_ex(console_ctx.json, "path", &v)) {
		if (!json_object_is_type(v, json_type_string)) {
			rvl_log(
			    RVL_LOG_EMERG, "Failed to extract console path.\n");
			rvl_exit_failure();
		}
		path = json_object_get_string(v);
		configured = true;
		// The backlog is looked up only when a path is configured; with the default path it stays
		// 128.
		if (json_object_object_get_ex(
		        console_ctx.json, "backlog", &v)) {
			backlog = json_object_get_int(v);
			if (backlog < 1) {
				rvl_log(RVL_LOG_EMERG,
				    "Console backlog must be >= 0.\n");
				rvl_exit_failure();
			}
		}
	} else {
		path =
		    std::string(cf.varprefix != nullptr ? cf.varprefix
		                                        : "/var/run/ravlend") +
		    "/ravlend.socket";
	}
	struct rvl_listener_params p = {};
	p.groupname = "Default";
	p.protocol = RVL_LISTENER_UNIX;
	p.type = "console/socket";
	p.address = path.c_str();
	p.backlog = backlog;
	mox_error_t error = {};
	if (rvl_listener_object_create(&p, &error)) {
		struct stat st;
		// lstat does not follow symbolic links, so the identity is noted only if the path itself
		// is a socket. Otherwise socket_path stays empty and rvl_console_socket_remove does
		// nothing.
		if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
			console_ctx.socket_path = path;
			console_ctx.socket_dev = st.st_dev;
			console_ctx.socket_ino = st.st_ino;
		}
		return;
	}
	rvl_log(RVL_LOG_ERROR, "[%s] %s\n", path.c_str(),
	    error.message != nullptr ? error.message : "unknown error");
	rvl_log(RVL_LOG_EMERG,
	    configured ? "Failed to create default console listener\n"
	               : "Failed to bootstrap console listener\n");
	rvl_exit_failure();
}

rvl_console_session_state_t
sync_command(rvl_console_session_t *session, int, const char **)
{
	rvl_console_session_state_t state = RVL_CONSOLE_SESSION_S_CONTINUE;
	if (rvl_universe_sync(0))
		rvl_console_printf(session, &state, ":: OK\n");
	else
		rvl_console_printf(session, &state,
		    ":: Flush failed (see the log).\n");
	return state;
}

rvl_console_session_state_t
debug_command(rvl_console_session_t *session, int, const char **)
{
	rvl_console_session_state_t state = RVL_CONSOLE_SESSION_S_CONTINUE;
	const uint32_t bit = 1u << RVL_LOG_DEBUG;
	// Debug counts as on if either mask has the bit, so with only one of them set the command
	// clears both. The masks are shared by the whole process, not kept per session.
	bool on = ((rvl_log_options_inst.severity_mask |
	               rvl_log_options_inst.stderr_mask) &
	              bit) != 0;
	// The reply comes first, and the masks change only if it could be buffered.
	if (!rvl_console_printf(
	        session, &state, on ? ":: Debug OFF.\n" : ":: Debug ON.\n"))
		return state;
	if (on) {
		rvl_log_options_inst.severity_mask &= ~bit;
		rvl_log_options_inst.stderr_mask &= ~bit;
	} else {
		rvl_log_options_inst.severity_mask |= bit;
		rvl_log_options_inst.stderr_mask |= bit;
	}
	return state;
}

rvl_console_session_state_t
help_command(rvl_console_session_t *session, int, const char **)
{
	rvl_console_session_state_t state = RVL_CONSOLE_SESSION_S_CONTINUE;
	struct walk {
		rvl_console_session_t *session;
		rvl_console_session_state_t *state;
		bool any;
	} w = {session, &state, false};
	// The lambda captures nothing and reaches the session through the cl pointer; any records
	// whether the walk met a command at all.
	rvl_console_foreach(
	    [](void *cl, const char *word, const char *help) {
		    auto *w = static_cast<walk *>(cl);
		    w->any = true;
		    return rvl_console_printf(w->session, w->state,
		        "Command: %s\n%s\n\n", word,
		        help != nullptr ? help : "");
	    },
	    &w);
	if (!w.any)
		rvl_console_printf(
		    session, &state, ":: No commands registered.\n");
	return state;
}

// Stopping the maintenance unit on purpose would take signals, the
// watchdog and the consoles down with it; the command says so and does
// nothing.
rvl_console_session_state_t
hang_command(rvl_console_session_t *session, int, const char **)
{
	rvl_console_session_state_t state = RVL_CONSOLE_SESSION_S_CONTINUE;
	rvl_console_printf(session, &state, ":: Hang is disabled.\n");
	return state;
}

rvl_console_session_state_t
quit_command(rvl_console_session_t *session, int, const char **)
{
	console_socket *s = socket_of(session);
	rvl_console_session_state_t state =
	    RVL_CONSOLE_SESSION_S_GRACEFUL_CLOSE;
	if (s != nullptr && s->state == RVL_CONSOLE_SESSION_S_GRACEFUL_CLOSE)
		return state;
	rvl_console_printf(session, &state, ":: Goodbye.\n");
	// Returns the constant and not state, which the print may have changed. The session closes
	// only after the goodbye has been flushed.
	return RVL_CONSOLE_SESSION_S_GRACEFUL_CLOSE;
}

} // namespace

// Removes the socket file only while it is still the one noted in bootstrap. If another server has
// since put its own socket at that path, the inode or device differs and the file stays.
void
rvl_console_socket_remove(void)
{
	const std::string &path = console_ctx.socket_path;
	struct stat st;
	if (!path.empty() && lstat(path.c_str(), &st) == 0 &&
	    S_ISSOCK(st.st_mode) && st.st_dev == console_ctx.socket_dev &&
	    st.st_ino == console_ctx.socket_ino)
		unlink(path.c_str());
}

void
rvl_console_socket_subsystem_init(struct json_object *json)
{
	struct json_object *v;

	rvl_log(RVL_LOG_NOTICE, "Initializing console subsystem.\n");
	if (!rvl_auth_dispatch_init(&console_ctx.auth_dp)) {
		rvl_log(RVL_LOG_EMERG,
		    "Failed to initialize authentication dispatcher.\n");
		rvl_exit_failure();
	}
	// The block is kept by pointer and read again when bootstrap runs, so the configuration object
	// must live at least until then.
	console_ctx.json = nullptr;
	if (json != nullptr)
		json_object_object_get_ex(json, "console", &console_ctx.json);
	rvl_log(RVL_LOG_NOTICE, "Initializing console socket subsystem.\n");
	// Seconds of inactivity before a session ends (60; tests shorten it).
	if (console_ctx.json != nullptr &&
	    json_object_object_get_ex(console_ctx.json, "timeout", &v) &&
	    json_object_get_int(v) > 0)
		console_ctx.timeout = (unsigned int)json_object_get_int(v);
	if (!rvl_console_register(
	        sync_command, "sync", "Synchronize all column data to disk"))
		abort();
	if (!rvl_console_register(
	        debug_command, "debug", "Toggle debug logging.") ||
	    !rvl_console_register(
	        help_command, "help", "Print help information.") ||
	    !rvl_console_register(hang_command, "hang", "Hang ravlend.") ||
	    !rvl_console_register(quit_command, "quit", "Disconnect.")) {
		rvl_log(RVL_LOG_EMERG, "Failed to register console commands\n");
		rvl_exit_failure();
	}
	// The type name must equal p.type in bootstrap, which is what ties the created listener to
	// listener_event.
	if (!rvl_listener_register("console/socket", listener_event, nullptr)) {
		rvl_log(RVL_LOG_EMERG,
		    "Failed to register for console listeners\n");
		rvl_exit_failure();
	}
	if (!rvl_listener_register_bootstrap("console/socket", bootstrap)) {
		rvl_log(RVL_LOG_EMERG,
		    "Failed to register console bootstrapper.\n");
		rvl_exit_failure();
	}
}

// The dispatcher is a static object, so its address may be taken before start-up has initialised
// it; using it has to wait until then.
struct rvl_auth_dispatch *
rvl_console_auth_dp(void)
{
	return &console_ctx.auth_dp;
}

// Detaches the session's timer and event from the current unit so that a command can finish later.
// False for an in-process session, which has neither. A handler that floats returns the floated
// state, and the session then rests until rvl_console_resume.
bool
rvl_console_float(rvl_console_session_t *session)
{
	console_socket *s = socket_of(session);
	if (s == nullptr)
		return false;
	if (s->timer_armed && !rvl_io_timer_float(&s->timer)) {
		rvl_log(RVL_LOG_DEBUG, "[%p] Failed to float timer %p\n",
		    (void *)s, (void *)&s->timer);
		return false;
	}
	if (!rvl_io_event_float(&rvl_pu_current()->notify, s->event)) {
		rvl_log(RVL_LOG_DEBUG,
		    "[%p] Failed to float event %p[%d]: %s\n", (void *)s,
		    (void *)s->event, s->event->fd, rvl_strerror(errno));
		return false;
	}
	return true;
}

// The counterpart of floating: attaches timer and event to the unit of the calling thread, which
// then serves the session. An in-process session has nothing to attach and just continues.
rvl_console_session_state_t
rvl_console_pin(rvl_console_session_t *session)
{
	console_socket *s = socket_of(session);
	if (s == nullptr)
		return RVL_CONSOLE_SESSION_S_CONTINUE;
	if (s->timer_armed && !rvl_io_timer_pin(&s->timer)) {
		rvl_log(RVL_LOG_DEBUG, "[%p] Failed to pin timer %p\n",
		    (void *)s, (void *)&s->timer);
		return RVL_CONSOLE_SESSION_S_TERMINATE;
	}
	if (!rvl_io_event_add(&rvl_pu_current()->notify, s->event,
	        RVL_IO_EVENT_READ | RVL_IO_EVENT_WRITE | RVL_IO_EVENT_CLOSE)) {
		rvl_log(RVL_LOG_DEBUG, "[%p] Failed to pin event: %s\n",
		    (void *)s, rvl_strerror(errno));
		return RVL_CONSOLE_SESSION_S_TERMINATE;
	}
	return RVL_CONSOLE_SESSION_S_CONTINUE;
}

// Finishes a floated command; the state argument is ignored. The state has to be continue before
// session_handler runs, because that asserts it. The direct call sends the command's output and
// runs lines that were left in the buffer.
void
rvl_console_resume(rvl_console_session_t *session, rvl_console_session_state_t)
{
	console_socket *s = socket_of(session);
	rvl_assert(s != nullptr && s->state == RVL_CONSOLE_SESSION_S_FLOATED);
	if (rvl_console_pin(session) == RVL_CONSOLE_SESSION_S_TERMINATE) {
		terminate(s, "resume");
		return;
	}
	s->state = RVL_CONSOLE_SESSION_S_CONTINUE;
	rvl_io_event_handler_set(s->event, session_handler);
	session_handler(s->event, RVL_IO_EVENT_READ);
}

struct rvl_auth_state *
rvl_console_auth_state_get(rvl_console_session_t *session)
{
	console_socket *s = socket_of(session);
	return s != nullptr ? &s->auth_state : nullptr;
}

// -1 means that nobody is logged in or that the session is in-process.
int64_t
rvl_console_user(rvl_console_session_t *session)
{
	console_socket *s = socket_of(session);
	return s != nullptr ? s->user : -1;
}

void
rvl_console_user_set(rvl_console_session_t *session, int64_t uid)
{
	if (console_socket *s = socket_of(session))
		s->user = uid;
}

void
rvl_console_auth_attempt_user_set(rvl_console_session_t *session, int64_t uid)
{
	if (console_socket *s = socket_of(session))
		s->attempt_user = uid;
}

// Requires a preceding attempt: with attempt_user 7, user becomes 7 and attempt_user returns to
// -1.
void
rvl_console_auth_attempt_succeeded(rvl_console_session_t *session)
{
	if (console_socket *s = socket_of(session)) {
		s->user = s->attempt_user;
		s->attempt_user = -1;
	}
}

// Leaves an existing login alone: if user 3 tries to become 7 and fails, user stays 3.
void
rvl_console_auth_attempt_failed(rvl_console_session_t *session)
{
	if (console_socket *s = socket_of(session))
		s->attempt_user = -1;
}
