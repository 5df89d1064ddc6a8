/*
 * Copies the REST URL into the caller's buffer, slash-terminated.
 */
#include "rest_accounts/mail_link.h"

#include <stdio.h>
#include <string.h>

#include "http/rest.h"

bool
rvl_mail_link_base(char *buffer, size_t size)
{
	const std::string url = rvl_rest_url();

	if (url.empty())
		return false;
	bool slash = url.back() == '/';
	int w = snprintf(buffer, size, "%s%s", url.c_str(), slash ? "" : "/");
	// snprintf's count omits the NUL, so w == size means truncation.
	return w > 0 && (size_t)w < size;
}
