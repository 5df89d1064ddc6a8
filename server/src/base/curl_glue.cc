/*
 * Connects libcurl's callbacks to the program's buffers and log. Each setup function installs a
 * callback together with the pointer it later gets as userdata, so the casts in the callbacks must
 * match: the write side receives the address of the buffer pointer, the read side the buffer
 * itself.
 */
#include "base/curl_glue.h"

#include "base/cbuf.h"
#include "base/log.h"

size_t
rvl_curl_write(char *ptr, size_t size, size_t nmemb, void *userdata)
{
	rvl_cbuf_t **cbufp = static_cast<rvl_cbuf_t **>(userdata);
	size_t n = size * nmemb;
	// Returning less than asked makes the client fail the transfer.
	if (!rvl_cbuf_append(cbufp, ptr, n))
		return 0;
	return n;
}

size_t
rvl_curl_read(char *ptr, size_t size, size_t nmemb, void *userdata)
{
	rvl_cbuf_t *cbuf = static_cast<rvl_cbuf_t *>(userdata);
	size_t read = rvl_cbuf_fread(ptr, size, nmemb, cbuf);
	// The result counts items of size bytes, so 3 items of 4 bytes log 12 bytes; the precision is
	// needed because ptr has no terminating NUL.
	size_t bytes = read * size;
	rvl_log(RVL_LOG_DEBUG,
	    "Requested %zu bytes %zu count into %p, read %zu: %.*s\n", size,
	    nmemb, (void *)ptr, read, (int)bytes, ptr);
	return read;
}

void
rvl_curl_write_setup(CURL *curl, struct rvl_cbuf **cbufp)
{
	curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, rvl_curl_write);
	curl_easy_setopt(curl, CURLOPT_WRITEDATA, cbufp);
}

void
rvl_curl_read_setup(CURL *curl, struct rvl_cbuf *cbuf, bool use_readfunc)
{
	if (use_readfunc) {
		curl_easy_setopt(curl, CURLOPT_READFUNCTION, rvl_curl_read);
		curl_easy_setopt(curl, CURLOPT_READDATA, cbuf);
		return;
	}
	size_t len;
	const char *body = rvl_cbuf_memory(cbuf, &len);
	// The explicit length lets the body hold NUL bytes. libcurl does not copy POSTFIELDS, so cbuf
	// must stay alive and unchanged until the transfer ends.
	curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)len);
	curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
}

int
rvl_curl_debug(CURL *, curl_infotype type, char *data, size_t size, void *)
{
	// Indexed by the curl_infotype value, so the order must follow that enum.
	static const char *const names[] = {
	    "CURLINFO_TEXT",
	    "CURLINFO_HEADER_IN",
	    "CURLINFO_HEADER_OUT",
	    "CURLINFO_DATA_IN",
	    "CURLINFO_DATA_OUT",
	    "CURLINFO_SSL_DATA_IN",
	    "CURLINFO_SSL_DATA_OUT",
	    "CURLINFO_END",
	};
	if (type == CURLINFO_TEXT) {
		rvl_log(RVL_LOG_DEBUG, "CURL debug: %.*s", (int)size, data);
		return 0;
	}
	unsigned int t = (unsigned int)type;
	rvl_log(RVL_LOG_DEBUG, "CURL debug: got event %s len %zu\n",
	    t < sizeof names / sizeof names[0] ? names[t] : "(UNKNOWN)", size);
	return 0;
}
