#include "common/linux/elf_symbols_to_module.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dumpkit/common/module.h"
#include "elf_writer.h"

namespace dumpkit {
namespace {

constexpr uint8_t kFunc = 2, kObject = 1, kNoType = 0;

std::vector<std::pair<uint64_t, std::string>>
Externs(const Module &m)
{
	std::vector<const Module::Extern *> externs;
	m.GetExterns(&externs);
	std::vector<std::pair<uint64_t, std::string>> out;
	for (const Module::Extern *e : externs)
		out.push_back({e->address, e->name});
	return out;
}

TEST(ElfSymbolsToModule, DefinedFunctionsBecomeDemangledExterns)
{
	const std::string strings =
	    std::string("\0main\0_ZN2ns1fEi\0data\0undef\0second\0f\0", 37);
	for (bool big_endian : {false, true}) {
		for (size_t value_size : {4u, 8u}) {
			SCOPED_TRACE(std::to_string(value_size) +
			    (big_endian ? " BE" : " LE"));
			const bool b64 = value_size == 8;
			synth::Section s(
			    big_endian ? synth::kBig : synth::kLittle);
			testing::ElfSymbol(
			    &s, b64, 0, 0, 0, 0, 0); // the null entry
			testing::ElfSymbol(
			    &s, b64, 1, 0x1000, 8, kFunc, 1); // main
			testing::ElfSymbol(&s, b64, 6, 0x2000, 8, 0x12,
			    1); // global func ns::f(int)
			testing::ElfSymbol(&s, b64, 17, 0x3000, 8, kObject,
			    2); // data: not a function
			testing::ElfSymbol(
			    &s, b64, 22, 0x4000, 0, kFunc, 0); // undefined
			testing::ElfSymbol(&s, b64, 28, 0x1000, 8, kFunc,
			    1); // second at main's address
			testing::ElfSymbol(&s, b64, 999, 0x5000, 8, kFunc,
			    0xfff1); // SHN_ABS, name out of range
			testing::ElfSymbol(&s, b64, 1, 0x6000, 8, kNoType, 1);
			testing::ElfSymbol(&s, b64, 35, 0x7000, 8, kFunc,
			    1);   // "f" is not a mangled name
			s.U32(0); // trailing partial entry
			Module m("m", "Linux", "x86_64", "ID");
			EXPECT_TRUE(ELFSymbolsToModule(s.bytes().data(),
			    s.size(),
			    reinterpret_cast<const uint8_t *>(strings.data()),
			    strings.size(), big_endian, value_size, &m));
			// "second" and "main" share an address: the greater
			// name wins, as in a debugger.
			std::vector<std::pair<uint64_t, std::string>> want = {
			    {0x1000, "second"}, {0x2000, "ns::f(int)"},
			    {0x5000, ""}, {0x7000, "f"}};
			EXPECT_EQ(Externs(m), want);
		}
	}
}

// One name per address, whatever the table's order, the one gdb names the
// address by (checked with gdb's "info symbol" on every alias of Debian's
// C library): a global or weak symbol before a local one, then the greatest
// name; a version suffix is not part of the name; the size comes along.
TEST(ElfSymbolsToModule, PublicNamesBeforeAliases)
{
	const uint8_t kLocal = 0x02, kGlobal = 0x12, kWeak = 0x22;
	const std::string strings = std::string("\0"
	                                        "__libc_start_main_alias_2\0" // 1
	                                        "__libc_start_main@@GLIBC_2.34\0" // 27
	                                        "__GI___clone3\0" // 57
	                                        "__clone3\0"      // 71
	                                        "clone3\0"        // 80
	                                        "__clone\0"       // 87
	                                        "clone\0"         // 95
	                                        "__memcpy_erms\0" // 101
	                                        "__memmove_erms\0", // 115
	    130);
	synth::Section s;
	testing::ElfSymbol(&s, true, 0, 0, 0, 0, 0);
	testing::ElfSymbol(&s, true, 1, 0x1000, 0x141, kLocal, 1);
	testing::ElfSymbol(&s, true, 27, 0x1000, 0x141, kGlobal, 1);
	testing::ElfSymbol(&s, true, 57, 0x2000, 0x47, kLocal, 1);
	testing::ElfSymbol(&s, true, 71, 0x2000, 0x47, kLocal, 1);
	testing::ElfSymbol(&s, true, 80, 0x2000, 0x47, kLocal, 1);
	testing::ElfSymbol(&s, true, 95, 0x3000, 0x10, kWeak, 1);
	testing::ElfSymbol(&s, true, 87, 0x3000, 0x10, kGlobal, 1);
	testing::ElfSymbol(&s, true, 115, 0x4000, 0x6de, kLocal, 1);
	testing::ElfSymbol(&s, true, 101, 0x4000, 0x6de, kLocal, 1);
	Module m("m", "Linux", "x86_64", "ID");
	ASSERT_TRUE(ELFSymbolsToModule(s.bytes().data(), s.size(),
	    reinterpret_cast<const uint8_t *>(strings.data()), strings.size(),
	    false, 8, &m));
	std::vector<std::pair<uint64_t, std::string>> want = {
	    {0x1000, "__libc_start_main"}, {0x2000, "clone3"},
	    {0x3000, "clone"}, {0x4000, "__memmove_erms"}};
	EXPECT_EQ(Externs(m), want);
	std::vector<const Module::Extern *> externs;
	m.GetExterns(&externs);
	ASSERT_EQ(externs.size(), 4u);
	EXPECT_EQ(externs[0]->size, 0x141u);
	EXPECT_EQ(externs[3]->size, 0x6deu);
}

// A symbol without a size covers the rest of its section, when the
// section's end is known, and never the sections after it (".fini_array"
// is not "_fini"); a symbol with a size keeps its own.
TEST(ElfSymbolsToModule, SizelessSymbolEndsWithItsSection)
{
	const uint8_t kGlobal = 0x12;
	const std::string strings =
	    std::string("\0_fini\0_init\0main\0", 18);
	synth::Section s;
	testing::ElfSymbol(&s, true, 0, 0, 0, 0, 0);
	testing::ElfSymbol(&s, true, 1, 0x1160, 0, kGlobal, 2);  // _fini
	testing::ElfSymbol(&s, true, 7, 0x1000, 0, kGlobal, 1);  // _init
	testing::ElfSymbol(&s, true, 13, 0x1100, 0x20, kGlobal, 3); // main
	const struct {
		const char *name;
		std::vector<uint64_t> ends;
		uint64_t fini, init, main;
	} cases[] = {
	    // sections: 1 .init ends 0x101b, 2 .fini 0x116d, 3 .text 0x1150
	    {"sections known", {0, 0x101b, 0x116d, 0x1150}, 0xd, 0x1b, 0x20},
	    {"no sections", {}, 0, 0, 0x20},
	    {"section not in memory", {0, 0, 0, 0x1150}, 0, 0, 0x20},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Module m("m", "Linux", "x86_64", "ID");
		ASSERT_TRUE(ELFSymbolsToModule(s.bytes().data(), s.size(),
		    reinterpret_cast<const uint8_t *>(strings.data()),
		    strings.size(), false, 8, &m, c.ends));
		std::vector<const Module::Extern *> externs;
		m.GetExterns(&externs);
		ASSERT_EQ(externs.size(), 3u);
		EXPECT_EQ(externs[0]->name, "_init");
		EXPECT_EQ(externs[0]->size, c.init);
		EXPECT_EQ(externs[1]->name, "main");
		EXPECT_EQ(externs[1]->size, c.main);
		EXPECT_EQ(externs[2]->name, "_fini");
		EXPECT_EQ(externs[2]->size, c.fini);
	}
}

TEST(ElfSymbolsToModule, UnterminatedStringTableIsShortened)
{
	// NUL f o o NUL b a: shortened to four bytes.
	const uint8_t strings[] = {0, 'f', 'o', 'o', 0, 'b', 'a'};
	synth::Section s;
	testing::ElfSymbol(&s, true, 1, 0x10, 0, kFunc, 1);
	testing::ElfSymbol(&s, true, 5, 0x20, 0, kFunc, 1);
	testing::ElfSymbol(&s, true, 4, 0x30, 0, kFunc, 1);
	Module m("m", "Linux", "x86_64", "ID");
	ELFSymbolsToModule(
	    s.bytes().data(), s.size(), strings, sizeof strings, false, 8, &m);
	std::vector<std::pair<uint64_t, std::string>> want = {
	    {0x10, "foo"}, {0x20, ""}, {0x30, ""}};
	EXPECT_EQ(Externs(m), want);

	// No NUL at all, or no bytes: every name is empty.
	const uint8_t no_nul[] = {'a', 'b', 'c'};
	Module n("m", "Linux", "x86_64", "ID");
	ELFSymbolsToModule(
	    s.bytes().data(), s.size(), no_nul, sizeof no_nul, false, 8, &n);
	ELFSymbolsToModule(s.bytes().data(), s.size(), no_nul, 0, false, 8, &n);
	for (const auto &e : Externs(n))
		EXPECT_EQ(e.second, "");
	EXPECT_TRUE(ELFSymbolsToModule(nullptr, 0, no_nul, 0, false, 4, &n));
}

} // namespace
} // namespace dumpkit
