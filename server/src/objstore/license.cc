// The installation identity: a UUID generated once and kept in the file
// "uuid" of the "_license" namespace, so identifiers derived from it stay
// the same across restarts.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include "objstore/license.h"
#include "base/log.h"
#include "objstore/ns.h"
#include "objstore/subsystems.h"

namespace {

// Loads the stored UUID at start-up, or generates and stores one, then serves its text from static
// memory. rvl_license_subsystem_init fills the binary and text forms and has to run before the
// getter, which returns an empty string until then. Failing to open or write the file ends the
// process through die.
uint8_t license_uuid[16];
char license_uuid_string[37];

[[noreturn]] void
die(void)
{
	abort();
}

} // namespace

void
rvl_license_subsystem_init(void)
{
	rvl_error_t e = {};
	rvl_ns_t *ns = rvl_ns_open_singleton("_license", &e);
	if (ns == nullptr) {
		rvl_log(RVL_LOG_CRIT, "failed to open license namespace: %s\n",
		    rvl_error_message(&e));
		die();
	}
	char path[4096];
	int n = rvl_ns_path(path, sizeof path, ns, ns->primary->storage);
	// sizeof "/uuid" is 6 and includes the terminating NUL, so a path of up to 4090 characters
	// fits and strcat stays within the buffer.
	if (n < 0 || (size_t)n + sizeof "/uuid" > sizeof path) {
		rvl_log(RVL_LOG_CRIT, "failed to extract license path\n");
		die();
	}
	strcat(path, "/uuid");
	int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd < 0) {
		rvl_log(RVL_LOG_CRIT, "failed to open uuid file: %s\n",
		    rvl_strerror(errno));
		die();
	}
	char text[37] = {};
	ssize_t got = read(fd, text, 36);
	if (got == 36 && uuid_parse(text, license_uuid) == 0) {
		// Formatting the parsed bytes again gives lowercase text even when the file holds
		// uppercase digits.
		uuid_unparse_lower(license_uuid, license_uuid_string);
		rvl_log(RVL_LOG_INFO, "UUID = %s\n", license_uuid_string);
		close(fd);
		return;
	}
	if (got <= 0) {
		rvl_log(RVL_LOG_INFO,
		    "uuid was not found, generating a new one...\n");
	} else {
		rvl_log(RVL_LOG_INFO,
		    "uuid was corrupt, generating a new one...\n");
		if (lseek(fd, 0, SEEK_SET) != 0)
			die();
	}
	uuid_generate_random(license_uuid);
	uuid_unparse_lower(license_uuid, license_uuid_string);
	ssize_t w = pwrite(fd, license_uuid_string, 36, 0);
	if (w != 36) {
		rvl_log(RVL_LOG_INFO, "uuid could not be generated: %zu\n",
		    (size_t)(w < 0 ? 0 : w));
		die();
	}
	// Cuts off what a longer corrupt file held past character 36, and forces the text to disk
	// before it is announced.
	if (ftruncate(fd, 36) != 0 || fsync(fd) != 0)
		die();
	close(fd);
	rvl_log(RVL_LOG_INFO, "UUID = %s\n", license_uuid_string);
}

const char *
rvl_license_uuid_string_get(void)
{
	return license_uuid_string;
}
