// Hand-assembled PDB (MSF 7.00) and PE32+ files for tests of debug
// identifiers and symbol uploads. The default PDB and the default PE image
// belong together: both give 00000001000200030000000000000000a, and the
// image's CodeView record names app.pdb.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace debug_file_builder {

inline void
put32(std::string &s, size_t at, uint32_t v)
{
	if (s.size() < at + 4)
		s.resize(at + 4, '\0');
	for (int i = 0; i < 4; i++)
		s[at + i] = char(v >> (8 * i));
}
inline void
put16(std::string &s, size_t at, uint16_t v)
{
	if (s.size() < at + 2)
		s.resize(at + 2, '\0');
	s[at] = char(v);
	s[at + 1] = char(v >> 8);
}

// A PDB of 32-byte pages: superblock on pages 0-1, the root index on page 2,
// a directory of two pages (3, 4), the information stream on page 5 and a
// 100-byte DBI stream on four pages, in order or scattered.
struct PdbSpec {
	uint32_t info_age = 1;
	uint32_t dbi_age = 10;
	bool dbi_absent = false;
	bool scatter = false;
	uint32_t root_page = 2;
	uint32_t page_size = 32;
};

inline std::string
BuildPdb(const PdbSpec &spec)
{
	const uint32_t P = 32;
	std::string f(10 * P, '\0');
	memcpy(&f[0],
	    "Microsoft C/C++ MSF 7.00\r\n\x1a"
	    "DS\0\0\0",
	    32);
	put32(f, 32, spec.page_size);
	std::vector<uint32_t> dbi_pages = spec.scatter
	    ? std::vector<uint32_t>{9, 6, 8, 7}
	    : std::vector<uint32_t>{6, 7, 8, 9};
	std::string dir;
	put32(dir, 0, 4);
	put32(dir, 4, 0);
	put32(dir, 8, 32);
	put32(dir, 12, 0);
	put32(dir, 16, spec.dbi_absent ? 0xFFFFFFFFu : 100);
	size_t at = 20;
	put32(dir, at, 5), at += 4;
	if (!spec.dbi_absent)
		for (uint32_t p : dbi_pages)
			put32(dir, at, p), at += 4;
	put32(f, 44, uint32_t(dir.size()));
	put32(f, 52, spec.root_page);
	put32(f, 2 * P, 3);
	put32(f, 2 * P + 4, 4);
	dir.resize(2 * P, '\0');
	memcpy(&f[3 * P], dir.data(), 2 * P);
	// Information stream: version, time, age, GUID {1, 2, 3, 0...}.
	put32(f, 5 * P + 8, spec.info_age);
	put32(f, 5 * P + 12, 1);
	put16(f, 5 * P + 16, 2);
	put16(f, 5 * P + 18, 3);
	// DBI stream: its age is at offset 8 of the stream.
	std::string dbi(128, '\0');
	put32(dbi, 8, spec.dbi_age);
	for (size_t i = 0; i < dbi_pages.size(); i++)
		memcpy(&f[dbi_pages[i] * P], dbi.data() + i * P, P);
	return f;
}

// An MSF 7.00 container of the given streams (an empty stream is absent),
// in pages of page_size bytes: superblock on page 0, the free page map on
// page 1, the streams in order, then the directory and its root index.
inline std::string
BuildMsf(const std::vector<std::string> &streams, uint32_t page_size = 64)
{
	const uint32_t P = page_size;
	std::string f(2 * P, '\0');
	memcpy(&f[0],
	    "Microsoft C/C++ MSF 7.00\r\n\x1a"
	    "DS\0\0\0",
	    32);
	auto add_pages = [&](const std::string &bytes) {
		std::vector<uint32_t> pages;
		for (size_t at = 0; at < bytes.size(); at += P) {
			pages.push_back(uint32_t(f.size() / P));
			std::string page = bytes.substr(at, P);
			page.resize(P, '\0');
			f += page;
		}
		return pages;
	};
	std::vector<std::vector<uint32_t>> pages;
	for (const std::string &s : streams)
		pages.push_back(add_pages(s));
	std::string dir;
	put32(dir, 0, uint32_t(streams.size()));
	for (const std::string &s : streams)
		put32(dir, dir.size(),
		    s.empty() ? 0xFFFFFFFFu : uint32_t(s.size()));
	for (const auto &list : pages)
		for (uint32_t p : list)
			put32(dir, dir.size(), p);
	std::vector<uint32_t> dir_pages = add_pages(dir);
	std::string root;
	for (uint32_t p : dir_pages)
		put32(root, root.size(), p);
	std::vector<uint32_t> root_pages = add_pages(root);
	put32(f, 32, P);
	put32(f, 36, 1);
	put32(f, 40, uint32_t(f.size() / P));
	put32(f, 44, uint32_t(dir.size()));
	for (size_t i = 0; i < root_pages.size(); i++)
		put32(f, 52 + 4 * i, root_pages[i]);
	return f;
}

// A public symbol of a PDB's symbol record stream.
struct PdbPublic {
	uint16_t segment;
	uint32_t offset;
	std::string name;
};

// A PDB with an x86-64 DBI stream naming its section header stream (one
// header per RVA given) and a symbol record stream of public symbols; the
// information stream carries the default identity.
inline std::string
BuildPdbWithPublics(const std::vector<uint32_t> &section_rvas,
    const std::vector<PdbPublic> &publics)
{
	std::string info;
	put32(info, 8, 1);
	put32(info, 12, 1);
	put16(info, 16, 2);
	put16(info, 18, 3);
	put32(info, 28, 0);
	std::string dbi(64, '\0');
	put32(dbi, 8, 10);
	put16(dbi, 20, 6);  // symbol record stream
	put32(dbi, 48, 22); // optional debug header: 11 stream numbers
	put16(dbi, 58, 0x8664);
	for (int i = 0; i < 11; i++)
		put16(dbi, 64 + 2 * i, i == 5 ? 5 : 0xFFFF);
	std::string sections;
	for (size_t i = 0; i < section_rvas.size(); i++)
		put32(sections, 40 * i + 12, section_rvas[i]);
	sections.resize(40 * section_rvas.size(), '\0');
	std::string records;
	for (const PdbPublic &p : publics) {
		std::string r(14, '\0');
		put16(r, 2, 0x110E);
		put32(r, 8, p.offset);
		put16(r, 12, p.segment);
		r += p.name;
		r += '\0';
		while (r.size() % 4 != 0)
			r += '\0';
		put16(r, 0, uint16_t(r.size() - 2));
		records += r;
	}
	return BuildMsf({"", info, "", dbi, "", sections, records});
}

// A PE32+ image: NT headers at 0x80, one section mapping RVA 0x1000 to file
// offset 0x200, the debug directory at its start and records after it.
struct PeSpec {
	uint16_t magic = 0x20B;
	uint32_t dir_size = 28;
	bool misc_first = false;
	std::string pdb_name = "app.pdb";
	uint32_t cv_rva = 0x1040;
	uint32_t lfanew = 0x80;
};

inline std::string
BuildPe(const PeSpec &spec)
{
	std::string f(0x400, '\0');
	f[0] = 'M', f[1] = 'Z', f[2] = char(0x90); // as linkers write it
	put32(f, 60, spec.lfanew);
	const size_t nt = 0x80;
	memcpy(&f[nt], "PE\0\0", 4);
	put16(f, nt + 6, 1);
	put16(f, nt + 20, 240);
	put16(f, nt + 24, spec.magic);
	put32(f, nt + 184, 0x1000);
	put32(
	    f, nt + 188, spec.misc_first ? spec.dir_size + 28 : spec.dir_size);
	const size_t sh = nt + 264;
	put32(f, sh + 12, 0x1000);
	put32(f, sh + 16, 0x200);
	put32(f, sh + 20, 0x200);
	size_t entry = 0x200;
	if (spec.misc_first) {
		put32(f, entry + 12, 4);
		put32(f, entry + 20, 0x1100);
		entry += 28;
	}
	put32(f, entry + 12, 2);
	put32(f, entry + 20, spec.cv_rva);
	const size_t cv = 0x240;
	put32(f, cv, 0x53445352);
	put32(f, cv + 4, 1);
	put16(f, cv + 8, 2);
	put16(f, cv + 10, 3);
	put32(f, cv + 20, 10);
	memcpy(&f[cv + 24], spec.pdb_name.c_str(), spec.pdb_name.size() + 1);
	return f;
}

} // namespace debug_file_builder
