// TEST ONLY: what the daemon's object feed writes (object_feed.cc), shared
// with the crash-consistency test that checks it.
#pragma once

#include <inttypes.h>
#include <stdio.h>

#include <string>

// The content of object seq of process pid: one JSON value (the store
// takes a JSON object only as that), its header, then filler.
inline std::string
rvl_object_feed_content(long pid, uint64_t seq)
{
	char head[64];
	snprintf(head, sizeof head, "{\"feed\":[%ld,%" PRIu64 "],\"fill\":\"",
	    pid, seq);
	size_t len = 64 + (size_t)(seq * 7919 % 12000);
	std::string s(head);
	while (s.size() + 2 < len)
		s.push_back((char)('a' + (s.size() + seq) % 26));
	return s + "\"}";
}
