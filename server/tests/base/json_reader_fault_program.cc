// Built without sanitizers by JsonMemory.ReaderNeverCrashesWithoutSanitizers
// and run under the allocation shim (tests/alloc_shim.c, preloaded): reads
// a document with keys while the nth allocation fails, for each n in turn,
// each in a child of its own, with the server's reader ("reader") or the
// JSON library's tokener ("tokener"). Prints "crashes N short N none N
// whole N": children killed by a signal, documents read short of their
// text, reads that failed with nothing, and whole reads. Here, unlike under
// AddressSanitizer, the library's copies of keys (strdup) fail too.
//
// The server's buffer comes from cbuf_alone.cc, so that the program needs
// no more of the server.
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json-c/json.h>

#include <string>

#include "base/cbuf.h"
#include "base/json_reader.h"

int
main(int argc, char **argv)
{
	bool reader = argc > 1 && strcmp(argv[1], "reader") == 0;
	auto arm = reinterpret_cast<void (*)(long, const char *)>(
	    dlsym(RTLD_DEFAULT, "rvl_alloc_fault_arm"));
	auto passed = reinterpret_cast<int (*)()>(
	    dlsym(RTLD_DEFAULT, "rvl_alloc_fault_passed"));
	if (arm == nullptr || passed == nullptr) {
		fprintf(stderr, "the allocation shim is not preloaded\n");
		return 2;
	}
	std::string doc = "{";
	for (int i = 0; i < 30; i++)
		doc += (i > 0 ? ",\"key" : "\"key") + std::to_string(i) +
		    "\":[" + std::to_string(i) + ",\"" +
		    std::string(i * 7, 'v') + "\",{\"in\":1.5}]";
	doc += "}";
	json_object *o = json_tokener_parse(doc.c_str());
	std::string whole = json_object_to_json_string(o);
	json_object_put(o);

	long crashes = 0, shorts = 0, none = 0, wholes = 0;
	for (long k = 1; k < 20000; k++) {
		fflush(stdout);
		pid_t pid = fork();
		if (pid < 0)
			return 2;
		if (pid == 0) {
			// 0: whole, 1: none, 3: short; 4 more: not reached
			arm(k, nullptr);
			json_object *got;
			if (reader) {
				rvl_json_reader r;
				got = r.read(doc.data(), doc.size());
			} else {
				json_tokener *tok = json_tokener_new();
				got = tok != nullptr
				    ? json_tokener_parse_ex(
				          tok, doc.data(), (int)doc.size())
				    : nullptr;
			}
			int reached = passed();
			arm(0, nullptr);
			int r = got == nullptr                         ? 1
			    : whole == json_object_to_json_string(got) ? 0
			                                               : 3;
			_exit(r + (reached ? 0 : 4));
		}
		int status = 0;
		if (waitpid(pid, &status, 0) != pid)
			return 2;
		if (WIFSIGNALED(status)) {
			crashes++;
			continue;
		}
		int r = WEXITSTATUS(status);
		if (r >= 4)
			break; // every allocation of the read has failed once
		if (r == 0)
			wholes++;
		else if (r == 1)
			none++;
		else
			shorts++;
	}
	printf("crashes %ld short %ld none %ld whole %ld\n", crashes, shorts,
	    none, wholes);
	return 0;
}
