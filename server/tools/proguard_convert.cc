// proguard_convert: checks an uploaded ProGuard mapping and installs it.
//
//   proguard_convert <mapping file> <destination>
//
// A mapping that does not parse is refused (exit 1) and nothing is
// written; a good one is copied through a temporary file and renamed to the
// destination. Exit status 2 for bad arguments.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <proguard/proguard.h>

#include "convert_output.h"

int
main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr,
		    "usage: proguard_convert <mapping file> <destination>\n");
		return 2;
	}
	proguard_mapping *mapping = proguard_mapping_from_file(argv[1]);
	if (mapping == nullptr) {
		fprintf(stderr,
		    "proguard_convert: %s is not a valid ProGuard mapping\n",
		    argv[1]);
		return 1;
	}
	proguard_mapping_destroy(mapping);
	std::ifstream in(argv[1], std::ios::binary);
	std::stringstream content;
	content << in.rdbuf();
	std::string error;
	if (!in.good() && !in.eof()) {
		fprintf(stderr, "proguard_convert: cannot read %s\n", argv[1]);
		return 1;
	}
	if (!convert_output_write(argv[2], content.str(), &error)) {
		fprintf(stderr, "proguard_convert: %s\n", error.c_str());
		return 1;
	}
	return 0;
}
