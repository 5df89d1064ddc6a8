// A small program the fork-helper tests run. Its arguments are actions done
// in order:
//   exit N      exit with status N
//   signal N    die by signal N
//   out N       write N bytes of 'x' to standard output
//   in          read standard input to its end; print "in=<bytes>"
//   cat         copy standard input to standard output
//   sleep MS    sleep MS milliseconds
//   lengths     print the length of every argument, one a line
//   brokenpipe  write to a pipe whose reader is gone; exit 102 if that
//               returns instead of killing the process
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void
write_all(const char *p, size_t n)
{
	while (n > 0) {
		ssize_t w = write(1, p, n);
		if (w <= 0)
			exit(100);
		p += w;
		n -= (size_t)w;
	}
}

int
main(int argc, char **argv)
{
	char buf[8192];

	for (int i = 1; i < argc; i++) {
		const char *a = argv[i];
		long n = i + 1 < argc ? atol(argv[i + 1]) : 0;

		if (strcmp(a, "exit") == 0) {
			exit((int)n);
		} else if (strcmp(a, "signal") == 0) {
			signal((int)n, SIG_DFL);
			raise((int)n);
			exit(101);
		} else if (strcmp(a, "out") == 0) {
			memset(buf, 'x', sizeof buf);
			for (long left = n; left > 0; left -= (long)sizeof buf)
				write_all(buf,
				    left < (long)sizeof buf ? (size_t)left
				                            : sizeof buf);
			i++;
		} else if (strcmp(a, "in") == 0) {
			long total = 0;
			ssize_t r;
			while ((r = read(0, buf, sizeof buf)) > 0)
				total += r;
			int len = snprintf(buf, sizeof buf, "in=%ld", total);
			write_all(buf, (size_t)len);
		} else if (strcmp(a, "cat") == 0) {
			ssize_t r;
			while ((r = read(0, buf, sizeof buf)) > 0)
				write_all(buf, (size_t)r);
		} else if (strcmp(a, "sleep") == 0) {
			struct timespec ts = {n / 1000, (n % 1000) * 1000000};
			nanosleep(&ts, NULL);
			i++;
		} else if (strcmp(a, "brokenpipe") == 0) {
			int p[2];
			if (pipe(p) != 0)
				exit(103);
			close(p[0]);
			if (write(p[1], "x", 1) < 0)
				exit(102);
			exit(103);
		} else if (strcmp(a, "lengths") == 0) {
			for (int j = 0; j < argc; j++) {
				int len = snprintf(
				    buf, sizeof buf, "%zu\n", strlen(argv[j]));
				write_all(buf, (size_t)len);
			}
		}
	}
	return 0;
}
