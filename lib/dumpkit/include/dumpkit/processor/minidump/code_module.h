// One executable image loaded in the crashed process: its address range and
// the names and identifiers under which its symbols are looked up.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>

namespace dumpkit {

// Where a copy of a module keeps its texts: strings whose memory the copy
// chose.
struct CodeModuleTexts {
	std::pmr::string *code_file;
	std::pmr::string *code_identifier;
	std::pmr::string *debug_file;
	std::pmr::string *debug_identifier;
	std::pmr::string *version;
};

class CodeModule {
public:
	virtual ~CodeModule() = default;

	virtual uint64_t base_address() const = 0;
	virtual uint64_t size() const = 0;
	// The module's texts as views of NUL-terminated text it holds, valid
	// while it lives (data() may be handed to C as it stands).
	virtual std::string_view code_file() const = 0;
	virtual std::string_view code_identifier() const = 0;
	virtual std::string_view debug_file() const = 0;
	// Symbol files are found by this identifier.
	virtual std::string_view debug_identifier() const = 0;
	virtual std::string version() const = 0;
	// A self-contained copy, owned by the caller.
	virtual CodeModule *Copy() const = 0;
	// How far the range start was moved up when it overlapped another module.
	virtual uint64_t shrink_down_delta() const = 0;
	virtual void SetShrinkDownDelta(uint64_t shrink_down_delta) = 0;
	virtual bool is_unloaded() const = 0;
	// The five texts above written into out's strings, for a copy that
	// keeps them in memory of its own; a module that can write them
	// without a string of its own between does so.
	virtual void
	CopyTexts(const CodeModuleTexts &out) const
	{
		out.code_file->assign(code_file());
		out.code_identifier->assign(code_identifier());
		out.debug_file->assign(debug_file());
		out.debug_identifier->assign(debug_identifier());
		out.version->assign(version());
	}
};

} // namespace dumpkit
