/*
 * Prepares a fork's dispatch message with a start time, a borrowed standard input text and a
 * standard output buffer that is either borrowed or owned; deinit destroys the buffer only when it
 * is owned.
 */
#include <string.h>
#include <time.h>

#include "services/fork.h"

void
rvl_fork_dispatch_message_init(rvl_fork_dispatch_message_t *msg)
{
	memset(msg, 0, sizeof *msg);
	msg->start_time = time(nullptr);
}

void
rvl_fork_set_dispatch_stdin(rvl_fork_dispatch_message_t *msg, const char *str)
{
	msg->stdin_str = str;
}

void
rvl_fork_set_dispatch_stdout(
    rvl_fork_dispatch_message_t *msg, rvl_cbuf_t **cbufp, bool owned)
{
	if (!owned) {
		msg->stdout_cbuf = cbufp;
		return;
	}
	// The message takes the buffer over and points stdout_cbuf at its own field, so a byte copy of
	// the message would still point into the first one.
	msg->flags |= RVL_FORK_F_STDOUT_OWNED;
	msg->stdout_cbuf_owner = *cbufp;
	msg->stdout_cbuf = &msg->stdout_cbuf_owner;
}

rvl_cbuf_t *
rvl_fork_dispatch_message_stdout(rvl_fork_dispatch_message_t *msg)
{
	if (msg->stdout_cbuf == nullptr || *msg->stdout_cbuf == nullptr ||
	    rvl_cbuf_length(*msg->stdout_cbuf) == 0)
		return nullptr;
	return *msg->stdout_cbuf;
}

void
rvl_fork_dispatch_message_deinit(rvl_fork_dispatch_message_t *msg)
{
	if ((msg->flags & RVL_FORK_F_STDOUT_OWNED) != 0)
		rvl_cbuf_destroy(msg->stdout_cbuf_owner);
	memset(msg, 0, sizeof *msg);
}
