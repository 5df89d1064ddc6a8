#pragma once
// Descriptor writes and closes shared by buffers, files and the event loop.

#include <stddef.h>
#include <sys/types.h>

// Writes all count bytes, repeating partial and interrupted writes; the
// count, or -1 on another error.
ssize_t rvl_io_fd_write(int fd, const void *buffer, size_t count);
// Writes n bytes gzip-compressed to a duplicate of fd; n or -1.
ssize_t rvl_io_fd_write_gz(int fd, const void *buffer, size_t n);
void _rvl_io_fd_close(int fd, const char *fn, size_t line);
void _rvl_io_fd_close2(int *fdp, const char *fn, size_t line);

// The soft limit on open descriptors (RLIMIT_NOFILE); 0 when unknown or
// unlimited.
unsigned long rvl_fd_limit(void);
// The number of descriptors the process has open now; counted without
// taking one when the list of them cannot be opened (none left).
unsigned long rvl_fd_open_count(void);

#define rvl_io_fd_close(FD) _rvl_io_fd_close((FD), __func__, __LINE__)
#define rvl_io_fd_close2(FDP) _rvl_io_fd_close2((FDP), __func__, __LINE__)
