#pragma once
// Lets the HTTP client library read request bodies from and write response
// bodies to character buffers.

#include <stddef.h>

#include <curl/curl.h>

struct rvl_cbuf;

// Response bytes are appended to *cbufp.
void rvl_curl_write_setup(CURL *curl, struct rvl_cbuf **cbufp);
// The request body comes from cbuf: drained by the read callback when
// use_readfunc, otherwise given whole as the POST body.
void rvl_curl_read_setup(CURL *curl, struct rvl_cbuf *cbuf, bool use_readfunc);
size_t rvl_curl_write(char *ptr, size_t size, size_t nmemb, void *userdata);
size_t rvl_curl_read(char *ptr, size_t size, size_t nmemb, void *userdata);
int rvl_curl_debug(
    CURL *curl, curl_infotype type, char *data, size_t size, void *cl);
