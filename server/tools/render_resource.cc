/*
 * Gives a render program its two outcomes: a gzip stream that takes the resource path by rename
 * once it has closed without error, or one failure reported on both output streams with status 1.
 */
#include "render_resource.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace render {

int
fail(const char *program, const char *what, const char *detail)
{
	fprintf(stderr, "%s: %s%s%s\n", program, what,
	    detail != nullptr ? ": " : "", detail != nullptr ? detail : "");
	// The server keeps standard output with the failed task, and tells
	// the client why from it.
	printf("%s%s%s\n", what, detail != nullptr ? ": " : "",
	    detail != nullptr ? detail : "");
	fflush(stdout);
	return 1;
}

bool
ends_with(const std::string &s, const char *suffix)
{
	size_t n = strlen(suffix);
	return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

int
write_resource(const char *program, const std::string &resource,
    const std::function<bool(gzFile)> &write)
{
	const std::string partial = resource + ".partial";
	gzFile gz = gzopen(partial.c_str(), "wb");
	if (gz == nullptr)
		return fail(program, "cannot write", partial.c_str());
	bool ok = write(gz);
	// gzclose writes out what is still buffered, so a full disk may show only here. It stands left
	// of && so that the stream is closed even when write failed.
	ok = gzclose(gz) == Z_OK && ok;
	if (!ok || rename(partial.c_str(), resource.c_str()) != 0) {
		// Kept before unlink, which may change errno.
		int e = errno;
		unlink(partial.c_str());
		return fail(program, "cannot write",
		    ok ? strerror(e) : resource.c_str());
	}
	return 0;
}

} // namespace render
