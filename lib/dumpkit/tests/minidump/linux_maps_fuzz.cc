// Reads arbitrary bytes as a maps text, by the parser and by the stream
// reader of a dump holding them, and compares both with the plain reading
// (split by character, sscanf a line): the same where both read, and where
// they differ the parser refuses a bare 0x that sscanf reads as 0.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dump_fixture.h"
#include "dumpkit/processor/minidump/logging.h"
#include "fuzz_quiet.h"
#include "maps_reference.h"
#include "minidump_builder.h"
#include "processor/minidump/linux_maps.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	using namespace dumpkit;
	dumpkit_test::FuzzQuiet();
	SetLogSeverityEnabled(LogStream::SEVERITY_INFO, false);
	SetLogSeverityEnabled(LogStream::SEVERITY_ERROR, false);

	const std::string text(reinterpret_cast<const char *>(data), size);
	std::vector<MappedMemoryRegion> expected, regions;
	bool read = dumpkit_test::ReferenceParseMaps(text, &expected);
	// Where the readings differ, the parser refuses, and only a bare 0x.
	if (ParseProcMaps(text, &regions) != read) {
		if (!read || !dumpkit_test::HasBareHexPrefix(text))
			abort();
		read = false;
	}
	if (read) {
		if (regions.size() != expected.size())
			abort();
		for (size_t i = 0; i < regions.size(); i++)
			if (!dumpkit_test::SameRegion(regions[i], expected[i]))
				abort();
	}
	dumpkit_test::LoadedDump loaded(synth::Dump().LinuxMaps(text).Bytes());
	if (!loaded.dump.Read())
		abort();
	MinidumpLinuxMapsList *maps = loaded.dump.GetLinuxMapsList();
	if ((maps != nullptr) != read)
		abort();
	if (!maps)
		return 0;
	if (maps->get_maps_count() != expected.size() ||
	    maps->executable_ranges() !=
	        dumpkit_test::ReferenceExecutableRanges(expected))
		abort();
	for (unsigned i = 0; i < maps->get_maps_count() && i < 64; i++) {
		const MinidumpLinuxMaps *m = maps->GetLinuxMapsAtIndex(i);
		if (!m || m->GetBase() != expected[i].start ||
		    m->GetEnd() != expected[i].end ||
		    m->GetPathname() != expected[i].path)
			abort();
	}
	return 0;
}

// Seeds: the kernel's own form, with paths and padding, and lines next to
// it (blanks, signs, prefixes, zero bytes, both line ends).
extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	using namespace std::string_literals;
	const std::string seeds[] = {
	    "55d0c8a00000-55d0c8a02000 r--p 00000000 08:01 1311 /usr/bin/cat\n"
	    "55d0c8a02000-55d0c8a07000 r-xp 00002000 08:01 1311 "
	    "                /usr/bin/cat\n"
	    "7ffd1e5c0000-7ffd1e5e1000 rw-p 00000000 00:00 0 "
	    "                         [stack]\n"
	    "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0 "
	    "                 [vsyscall]\n",
	    "08048000-08056000 r-xp 00000000 03:0c 64593 /a b (deleted)\r\n"
	    "\r\n08056000-08058000 rw-s 00000000 00:00 0\r",
	    " 0x10-+20\tr-xS -1 1ff:100 -5 /x\n"
	    "ABCDEF-ABCDF0 r-xp 0000ABCD 0A:0B 99999999999999999999 \0y\n"s,
	    "00000000000000001000-2000 r-xp 0 00:00 0\n7f00-7f01 r-x",
	};
	for (const std::string &seed : seeds)
		add(reinterpret_cast<const uint8_t *>(seed.data()), seed.size(),
		    ctx);
}
