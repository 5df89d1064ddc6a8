// Linux operating-system layer: GNU debug-file pairing, library
// directories, the executable link of a process, dynamic-linker offsets.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "rovar/bf.h"

namespace {

// Returns the opened candidate, which the caller then owns, or null. The pair flag is cleared so
// that opening a candidate does not ask for a pair in turn. With check_id set, a candidate whose
// build ID differs is closed and refused, but a bf without a build ID accepts any file that opens.
vx_bf *
try_candidate(vx_bf *bf, const std::string &path, uint64_t flags, bool check_id)
{
	vx_log_debug("Checking path %s\n", path.c_str());
	if (path.size() >= 4096)
		return nullptr;
	vx_bf *c = vx_bf_open(
	    path.c_str(), (flags | VX_BF_OPEN_NO_PREFIX) & ~VX_BF_OPEN_PAIR, 0);
	if (c == nullptr)
		return nullptr;
	if (check_id && bf->build.length != 0 &&
	    !vx_bf_build_id_equal(&bf->build, &c->build)) {
		vx_bf_close(c);
		return nullptr;
	}
	vx_log_debug("Auxiliary: %s\n", c->path);
	return c;
}

// Tries the paths in order and returns the first that is accepted. With root "/sr/" and path
// "/sr/usr/bin/ls", rel is "/usr/bin/ls" and dir "/usr/bin"; lacking a debug link, the search
// starts at "/sr/usr/bin/ls.debug".
vx_bf *
bf_pair_gnu(vx_bf *bf, const char *root, uint64_t flags)
{
	std::string link = bf->debug_link
	    ? bf->debug_link
	    : std::string(bf->basename) + ".debug";
	vx_log_debug("Debug link: %s\n", link.c_str());
	std::string r = root ? root : "/";
	std::string path = bf->path;
	std::string rel = path;
	// Keep the root's last character ("/") at the start of the relative path.
	if (r.size() > 1 && path.compare(0, r.size(), r) == 0)
		rel = path.substr(r.size() - 1);
	std::string dir = rel.substr(
	    0, rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/'));
	// root ends with "/" and dir starts with one: drop one of them.
	std::string rdir = r + (dir.empty() ? "" : dir.substr(1));
	std::vector<std::string> checked;
	// A link equal to the file's own name would lead straight back to the file itself in this
	// directory.
	if (link != bf->basename)
		checked.push_back(rdir + "/" + link);
	if (rel.find('/') != std::string::npos)
		checked.push_back(rdir + "/.debug/" + link);
	checked.push_back(r + "usr/lib/debug" + dir + "/" + link);
	checked.push_back(r + "usr/lib/debug" + rel.substr(0, 4080));
	for (const std::string &c : checked)
		if (vx_bf *p = try_candidate(bf, c, flags, true))
			return p;
	// The first ID byte names a directory and the rest the file: bytes ab cd ef give
	// "ab/cdef.debug". The path already encodes the ID, so try_candidate is not asked to compare
	// it.
	if (bf->build.length != 0) {
		char hex[3];
		std::string id = r + "usr/lib/debug/.build-id/";
		snprintf(hex, sizeof hex, "%.2x", bf->build.id[0]);
		id += hex;
		id += "/";
		for (unsigned i = 1; i < bf->build.length; i++) {
			snprintf(hex, sizeof hex, "%.2x", bf->build.id[i]);
			id += hex;
		}
		id += ".debug";
		if (vx_bf *p = try_candidate(bf, id, flags, false))
			return p;
	}
	return nullptr;
}

} // namespace

// Searches under the configured root first; the second search, from "/", happens only if a root
// was set and fallback is enabled.
vx_bf *
vx_bf_pair_gnu(vx_bf *bf, uint64_t flags)
{
	const char *root = vx_bf_map_path();
	vx_bf *p = bf_pair_gnu(bf, root, flags);
	if (p == nullptr && root != nullptr && vx_bf_map_path_fallback())
		p = bf_pair_gnu(bf, nullptr, flags);
	return p;
}

vx_bf *
vx_os_bf_pair(vx_bf *bf, uint64_t flags)
{
	return vx_bf_pair_gnu(bf, flags);
}

const char *const *
vx_os_lib_paths(size_t *count)
{
	static const char *const paths[] = {
	    "/lib", "/lib64", "/usr/lib", "/usr/lib64"};
	*count = 4;
	return paths;
}

bool
vx_os_readexec(uint64_t pid, char *buffer, size_t size, vx_error *error)
{
	char link[4096];
	int n = snprintf(link, sizeof link, "/proc/%ju/exe", (uintmax_t)pid);
	if (n < 0) {
		vx_error_set(error, "executable path creation failed", 0);
		return false;
	}
	if (size_t(n) >= sizeof link) {
		vx_error_set(error, "executable link exceeds size", 4096);
		return false;
	}
	ssize_t len = readlink(link, buffer, size);
	if (len < 0) {
		vx_error_set(error, "failed to follow executable link",
		    static_cast<uint64_t>(errno));
		return false;
	}
	// readlink cuts long targets silently and adds no NUL, so a completely filled buffer counts as
	// too long: a size of 10 holds at most 9 characters.
	if (static_cast<size_t>(len) >= size) {
		vx_error_set(error, "linked path exceeds maximum length",
		    static_cast<uint64_t>(len));
		return false;
	}
	buffer[len] = '\0';
	return true;
}

vx_os_ld_link_offsets
vx_os_ld_link_offsets_get(void)
{
	return {40, 8, 0, 8, 16, 24};
}

// Reports success and leaves the value untouched.
bool
vx_os_tls_adjust(uint64_t, uint64_t *)
{
	return true;
}
