// Outside text the server decodes: query parameters (URL decoding), member
// names and attribute texts (escapers), identifiers (UUID and SHA-256 text)
// and JSON documents parsed with an explicit length; the library's UUID text
// decoder over the same bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <json-c/json.h>

#include "base/digest.h"
#include "base/escape.h"
#include "base/json_access.h"
#include "qf/uuid.h"
#include "base/uuid.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The length-bounded parser sees the bytes as they are, unterminated.
	std::string bytes(reinterpret_cast<const char *>(data), size);
	json_object *j = rvl_json_parse_len(bytes.data(), bytes.size());
	json_object_put(j);

	std::string text(bytes.c_str()); // up to the first NUL
	char *out = nullptr;
	if (rvl_string_json_escape(&out, text.c_str())) {
		// The escaped text must make a valid JSON string.
		std::string quoted = "\"" + std::string(out) + "\"";
		json_object *s = json_tokener_parse(quoted.c_str());
		if (s == NULL)
			abort();
		json_object_put(s);
		free(out);
	}
	if (rvl_string_quote_escape(&out, text.c_str()))
		free(out);
	if (rvl_string_json_unescape(&out, text.c_str()))
		free(out);
	char *url = rvl_url_encode(text.c_str());
	if (url != NULL) {
		rvl_url_decode(url);
		if (strcmp(url, text.c_str()) != 0)
			abort();
		free(url);
	}
	std::string decoded = text;
	rvl_url_decode(decoded.data());

	rvl_uuid_t uuid;
	if (rvl_uuid_from_string(&uuid, text.c_str())) {
		char back[RVL_UUID_STRING_LEN];
		rvl_uuid_to_string(back, &uuid);
	}
	rvl_is_uuid_string(text.c_str());
	if (bytes.size() >= QF_UUID_TEXT_LEN) {
		// Exactly 36 characters are read: an exact-size copy shows a read past them.
		std::string exact = bytes.substr(0, QF_UUID_TEXT_LEN);
		char *heap = static_cast<char *>(malloc(QF_UUID_TEXT_LEN));
		memcpy(heap, exact.data(), QF_UUID_TEXT_LEN);
		uint8_t raw[16];
		if (qf_uuid_decode(heap, raw) == QF_ERR_NONE) {
			char again[QF_UUID_TEXT_LEN];
			qf_uuid_encode(raw, again);
			if (memcmp(again, heap, QF_UUID_TEXT_LEN) != 0)
				abort(); // decoding accepts only the text encoding writes
		}
		free(heap);
	}
	rvl_sha256_t digest;
	rvl_sha256_from_string(&digest, text.c_str());
	return 0;
}

extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	const char *seeds[] = {
	    "{\"configuration\": \"/x\", \"log\": {\"levels\": [\"all\"]}}",
	    "a+b%26c%zz%4",
	    "01234567-89ab-cdef-0011-223344556677",
	    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
	    "tab\there \"quote\" back\\slash \x01\x7f\xc3\xa9",
	};
	for (const char *s : seeds)
		add(reinterpret_cast<const uint8_t *>(s), strlen(s), ctx);
}
