#include "rest_accounts/mail_link.h"

#include <stdio.h>
#include <string.h>

#include "http/rest.h"

bool
rvl_mail_link_base(char *buffer, size_t size)
{
	const char *url = rvl_rest_url_get();

	if (url == nullptr || *url == '\0')
		return false;
	size_t n = strlen(url);
	bool slash = url[n - 1] == '/';
	int w = snprintf(buffer, size, "%s%s", url, slash ? "" : "/");
	return w > 0 && (size_t)w < size;
}
