#pragma once
// Detaching from the terminal, with the usual contract towards whoever
// started the server: the starting process waits until the daemon has
// finished start-up, passes on to its own standard error what the daemon
// logged for standard error meanwhile, and exits with status 0 once the
// daemon runs, or 1 when the daemon's start-up failed.

// In the starting process, while it has one thread: forks. The starting
// process never returns from here. In the daemon: true, in a new session,
// with the working directory "/" and descriptors 0, 1 and 2 on /dev/null.
// False (nothing forked, or in the daemon) when a step fails.
bool rvl_daemon_start(void);

// Whether a syslog daemon takes records at path (/dev/log), where a
// detached server's log goes: its socket accepts a connection, datagram or
// stream. When not, *why is the errno.
bool rvl_daemon_syslog_reachable(const char *path, int *why);

// In the daemon, once start-up is complete: releases the starting process
// with status 0. Nothing happens in the foreground.
void rvl_daemon_ready(void);
