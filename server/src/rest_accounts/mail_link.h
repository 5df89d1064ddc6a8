#pragma once
// The base of links that mails carry (password reset, account activation):
// the REST endpoint of the configured console listener, ending in "/".
// Never the request's Host header: a client could point the mailed secret
// at a host of its own.

#include <stddef.h>

// False when no console listener has registered an endpoint yet.
bool rvl_mail_link_base(char *buffer, size_t size);
