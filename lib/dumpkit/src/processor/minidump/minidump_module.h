// One module of the module list stream, with the identifiers by which its
// symbols are found: code file and identifier, debug file and identifier.
#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <vector>

#include "dumpkit/processor/minidump/code_module.h"
#include "dumpkit/processor/minidump/minidump.h"

namespace dumpkit {

// 32 upper-case hex digits of the GUID, then the age in lower-case hex.
std::string guid_and_age_to_debug_id(const MDGUID &guid, uint32_t age);
// Eight upper-case hex digits of `stamp`, then `count` in lower-case hex
// (a PDB 2.0 debug identifier, a Windows code identifier).
std::string stamp_and_count_hex(uint32_t stamp, uint32_t count);
bool string_ends_with(const std::string &s, const std::string &suffix);

class MinidumpModule : public MinidumpObject, public CodeModule {
public:
	explicit MinidumpModule(Minidump *minidump);
	~MinidumpModule() override;

	// The 108-byte record at the current position.
	bool Read();
	// Name, CodeView and miscellaneous records, which lie elsewhere.
	bool ReadAuxiliaryData();

	// The accepted records, their bytes as stored in the file (in the dump's
	// byte order); null when absent or refused.
	const uint8_t *GetCVRecord(uint32_t *size);
	const uint8_t *GetMiscRecord(uint32_t *size);
	const MDRawModule *
	module() const
	{
		return valid_ ? &module_ : nullptr;
	}

	uint64_t
	base_address() const override
	{
		return valid_ ? module_.base_of_image : UINT64_MAX;
	}
	uint64_t
	size() const override
	{
		return valid_ ? module_.size_of_image : 0;
	}
	std::string_view code_file() const override;
	std::string_view code_identifier() const override;
	std::string_view debug_file() const override;
	std::string_view debug_identifier() const override;
	std::string version() const override;
	CodeModule *Copy() const override;
	bool
	is_unloaded() const override
	{
		return false;
	}
	uint64_t
	shrink_down_delta() const override
	{
		return 0;
	}
	void SetShrinkDownDelta(uint64_t shrink_down_delta) override;
	// Writes the texts without strings of its own between: a copy of a
	// dump's modules costs no block a text.
	void CopyTexts(const CodeModuleTexts &out) const override;

	static uint32_t
	max_cv_bytes()
	{
		return max_cv_bytes_;
	}
	static uint32_t
	max_misc_bytes()
	{
		return max_misc_bytes_;
	}

private:
	// The texts of the getters of the same names, into *out.
	template <typename String>
	void CodeIdentifierInto(String *out) const;
	template <typename String>
	void DebugFileInto(String *out) const;
	template <typename String>
	void DebugIdentifierInto(String *out) const;

	// Fields of the accepted CodeView record, in host order.
	struct CodeView {
		explicit CodeView(std::pmr::memory_resource *memory)
		    : pdb_file_name(memory), build_id(memory)
		{}
		MDGUID guid{};          // PDB 7.0
		uint32_t signature = 0; // PDB 2.0
		uint32_t age = 0;       // both PDB forms
		// Both PDB forms, up to the first NUL.
		std::pmr::string pdb_file_name;
		std::pmr::vector<uint8_t> build_id; // ELF
	};

	// What the module keeps lives in its dump's arena: a dump's modules
	// cost a few blocks together, not a few each.
	std::pmr::memory_resource *memory_;
	bool module_valid_ = false;
	bool has_debug_info_ = false;
	MDRawModule module_{};
	bool has_name_ = false;
	std::pmr::string name_;
	bool has_cv_record_ = false;
	std::pmr::vector<uint8_t> cv_record_;
	uint32_t cv_record_signature_ = MD_CVINFOUNKNOWN_SIGNATURE;
	CodeView cv_;
	bool has_misc_record_ = false;
	std::pmr::vector<uint8_t> misc_record_;
	// The miscellaneous record's text, decoded, cut at its first NUL.
	std::pmr::string misc_text_;
	// The identifiers and the debug file, made on first use (kMade...).
	enum : uint8_t {
		kMadeCodeIdentifier = 1,
		kMadeDebugFile = 2,
		kMadeDebugIdentifier = 4
	};
	mutable std::pmr::string code_identifier_;
	mutable std::pmr::string debug_file_;
	mutable std::pmr::string debug_identifier_;
	mutable uint8_t made_ = 0;

	static constexpr uint32_t max_cv_bytes_ = 32768;
	static constexpr uint32_t max_misc_bytes_ = 32768;
};

} // namespace dumpkit
