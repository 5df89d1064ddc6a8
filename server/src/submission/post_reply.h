#pragma once
// The success body of a submission: the identifiers of what was stored and,
// after processing, the signature, the bucket counts, the processing log
// and a note (a symbol upload whose files no crash of the project missed).

#include <stdint.h>

struct rvl_cbuf;

struct post_reply {
	const char *rxid; // 36-character UUID text of the submission
	bool bare_rxid;   // "_mod_response=rxid": the UUID text alone
	bool resource;    // a "_kv" resource upload
	const char *attachment_name; // an attachment upload, else NULL
	uint64_t attachment_id;
	bool show_object; // an attachment was written, or requested sync
	uint64_t object_id;
	const char *fingerprint; // processed with a signature, else NULL
	bool unique;
	const char *buckets; // bucket members, when the token has a bucket
	const char *log;     // the processing log document, or NULL
	const char *note;    // what the client should know, or NULL
};

bool post_reply_render(struct rvl_cbuf **out, const struct post_reply *r);
