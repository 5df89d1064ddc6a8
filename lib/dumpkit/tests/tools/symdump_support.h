// Running the symdump program from tests, and the debug identifier the
// symbol store files an ELF file under, computed from readelf's build-id
// note (an independent reading of the file).
#pragma once

#include <cctype>
#include <cstdio>
#include <string>

#include "objfile/test_support.h"

namespace dumpkit {
namespace testing {

// Runs symdump with `args` (standard error discarded); its exit status, and
// its standard output in *out.
inline int
Symdump(const std::string &args, std::string *out = nullptr)
{
	return RunCommandStatus(std::string(SYMDUMP_PATH) + " " + args, out);
}

// The first 16 bytes of the build id as a GUID (first three fields byte
// reversed), uppercase, then the age 0; "" without a build id.
inline std::string
ElfDebugId(const std::string &path)
{
	std::string notes;
	RunCommand("readelf -n '" + path + "'", &notes);
	const size_t at = notes.find("Build ID: ");
	if (at == std::string::npos)
		return "";
	const std::string hex = notes.substr(at + 10, 32);
	std::string id;
	auto bytes = [&](int from, int count, bool reverse) {
		for (int i = 0; i < count; i++) {
			const int b = reverse ? from + count - 1 - i : from + i;
			id += hex.substr(size_t(2 * b), 2);
		}
	};
	bytes(0, 4, true);
	bytes(4, 2, true);
	bytes(6, 2, true);
	bytes(8, 8, false);
	for (char &c : id)
		c = char(toupper(static_cast<unsigned char>(c)));
	return id + "0";
}

} // namespace testing
} // namespace dumpkit
