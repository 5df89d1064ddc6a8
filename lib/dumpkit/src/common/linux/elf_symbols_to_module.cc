#include "common/linux/elf_symbols_to_module.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "common/language.h"
#include "dumpkit/byte_cursor.h"
#include "dumpkit/common/module.h"

namespace dumpkit {
namespace {

constexpr uint8_t kSttFunc = 2;
constexpr uint8_t kStbLocal = 0;
constexpr uint8_t kStbWeak = 2;
constexpr uint16_t kShnUndef = 0;

// Walks the entries of a symbol table; an entry that does not fit whole into
// the remaining bytes ends the walk.
class ELFSymbolIterator {
public:
	struct Symbol {
		bool at_end = false;
		size_t index = 0;
		size_t name_offset = 0;
		uint64_t value = 0;
		uint64_t size = 0;
		uint8_t info = 0;
		uint16_t shndx = 0;
	};

	ELFSymbolIterator(const uint8_t *table, size_t size, bool big_endian,
	    size_t value_size)
	    : cursor_(table, size, big_endian), value_size_(value_size)
	{
		Fetch();
	}

	const Symbol &
	operator*() const
	{
		return symbol_;
	}
	const Symbol *
	operator->() const
	{
		return &symbol_;
	}
	void
	operator++()
	{
		symbol_.index++;
		Fetch();
	}

private:
	void
	Fetch()
	{
		const size_t entry_size = value_size_ == 8 ? 24 : 16;
		if (cursor_.remaining() < entry_size) {
			symbol_.at_end = true;
			return;
		}
		uint32_t name;
		uint8_t other;
		cursor_.ReadU32(&name);
		symbol_.name_offset = name;
		if (value_size_ == 8) {
			cursor_.ReadU8(&symbol_.info);
			cursor_.ReadU8(&other);
			cursor_.ReadU16(&symbol_.shndx);
			cursor_.ReadU64(&symbol_.value);
			cursor_.ReadU64(&symbol_.size);
		} else {
			uint32_t value, size;
			cursor_.ReadU32(&value);
			cursor_.ReadU32(&size);
			cursor_.ReadU8(&symbol_.info);
			cursor_.ReadU8(&other);
			cursor_.ReadU16(&symbol_.shndx);
			symbol_.value = value;
			symbol_.size = size;
		}
	}

	ByteCursor cursor_;
	size_t value_size_;
	Symbol symbol_;
};

// The string at `offset`; offsets outside the table resolve to its first
// string. The table holds a NUL at or after every in-range offset.
const char *
SymbolString(ptrdiff_t offset, const char *table, size_t table_size)
{
	if (offset < 0 || static_cast<size_t>(offset) >= table_size)
		offset = 0;
	return table + offset;
}

// Only Itanium-mangled names (those starting with "_Z") are demangled: the
// demangler also accepts bare type codes, and would turn a C function named
// "f" into "float".
std::string
Demangle(const char *name)
{
	if (strncmp(name, "_Z", 2) != 0)
		return name;
	int status = -1;
	std::unique_ptr<char, void (*)(void *)> demangled(
	    abi::__cxa_demangle(name, nullptr, nullptr, &status), free);
	if (status != 0 || !demangled)
		return name;
	std::string text = demangled.get();
	DropReturnType(&text);
	return text;
}

} // namespace

bool
ELFSymbolsToModule(const uint8_t *symtab_section, size_t symtab_size,
    const uint8_t *string_section, size_t string_size, bool big_endian,
    size_t value_size, Module *module,
    const std::vector<uint64_t> &section_ends)
{
	const char *strings = reinterpret_cast<const char *>(string_section);
	// Shorten a table that does not end in NUL to its last NUL (which then
	// lies outside it), so no name can run past the table.
	if (string_size && strings[string_size - 1] != '\0') {
		const void *last_nul = memrchr(strings, '\0', string_size);
		string_size = last_nul
		    ? static_cast<size_t>(
		          static_cast<const char *>(last_nul) - strings)
		    : 0;
	}
	// One symbol names each address, the one a debugger shows: a global
	// or weak symbol before a local one (a local alias such as
	// "__libc_start_main_alias_2" or "__GI___clone3" is not the name
	// callers know); among those, the greatest name by its bytes, without
	// its version ("pthread_spin_unlock" before "pthread_spin_init" and
	// "__pthread_spin_unlock", "clone3" before "__clone3",
	// "__memmove_erms" before "__memcpy_erms"), whatever the table's order.
	struct Candidate {
		int kind;
		uint64_t size;
		std::string raw, name;
	};
	std::map<uint64_t, Candidate> best;
	for (ELFSymbolIterator it(
	         symtab_section, symtab_size, big_endian, value_size);
	     !it->at_end; ++it) {
		if ((it->info & 0xf) != kSttFunc || it->shndx == kShnUndef)
			continue;
		const uint8_t binding = it->info >> 4;
		Candidate c;
		c.kind = binding == kStbLocal ? 0 : 1;
		c.size = it->size;
		if (c.size == 0 && it->shndx < section_ends.size() &&
		    section_ends[it->shndx] > it->value)
			c.size = section_ends[it->shndx] - it->value;
		// An empty table (no NUL at all) names every symbol "".
		c.raw = string_size
		    ? SymbolString(static_cast<ptrdiff_t>(it->name_offset),
		          strings, string_size)
		    : std::string();
		// A versioned definition, "memcpy@@GLIBC_2.14", is the function
		// "memcpy".
		const size_t at = c.raw.find('@');
		if (at != std::string::npos && at > 0)
			c.raw.resize(at);
		c.name = Demangle(c.raw.c_str());
		auto [held, fresh] = best.emplace(it->value, c);
		if (!fresh &&
		    std::tie(c.kind, c.raw) >
		        std::tie(held->second.kind, held->second.raw))
			held->second = std::move(c);
	}
	for (auto &[address, c] : best) {
		auto ext = std::make_unique<Module::Extern>(address);
		ext->size = c.size;
		ext->name = std::move(c.name);
		// Assembly code its own debugging information names goes by
		// that name ("__memcpy_avx512_unaligned_erms" for the code
		// "__memmove_avx512_unaligned_erms" shares).
		if (const std::string *own = module->AssemblyNameAt(address))
			ext->name = *own;
		module->AddExtern(ext.release());
	}
	return true;
}

} // namespace dumpkit
