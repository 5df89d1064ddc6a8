// A self-contained copy of any code module, or one built from values.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>

#include "dumpkit/processor/minidump/code_module.h"

namespace dumpkit {

// Holds the facts about one code module by value, so they stay readable after the module they came
// from is gone. The copying constructor takes the numbers through the getters and the texts
// through CopyTexts, which writes into strings the receiver already owns; the other constructor is
// given them directly. The one setter changes the shrink-down delta and leaves base address and
// size alone. The text getters other than version return views into this object, valid no longer
// than it lives.
class BasicCodeModule : public CodeModule {
public:
	// Asks that module, through the interface, for every value; its texts
	// are kept in memory (by default the heap).
	explicit BasicCodeModule(const CodeModule *that,
	    std::pmr::memory_resource *memory =
	        std::pmr::get_default_resource())
	    : base_address_(that->base_address()), size_(that->size()),
	      shrink_down_delta_(that->shrink_down_delta()), code_file_(memory),
	      code_identifier_(memory), debug_file_(memory),
	      debug_identifier_(memory), version_(memory),
	      is_unloaded_(that->is_unloaded())
	{
		// The strings are already built on the given memory, and assigning to a pmr string keeps
		// the allocator it has, so the characters land there whatever memory the source uses.
		that->CopyTexts({&code_file_, &code_identifier_, &debug_file_,
		    &debug_identifier_, &version_});
	}

	BasicCodeModule(uint64_t base_address, uint64_t size,
	    const std::string &code_file, const std::string &code_identifier,
	    const std::string &debug_file, const std::string &debug_identifier,
	    const std::string &version, bool is_unloaded = false)
	    : base_address_(base_address), size_(size), code_file_(code_file),
	      code_identifier_(code_identifier), debug_file_(debug_file),
	      debug_identifier_(debug_identifier), version_(version),
	      is_unloaded_(is_unloaded)
	{}

	uint64_t
	base_address() const override
	{
		return base_address_;
	}
	uint64_t
	size() const override
	{
		return size_;
	}
	std::string_view
	code_file() const override
	{
		return code_file_;
	}
	std::string_view
	code_identifier() const override
	{
		return code_identifier_;
	}
	std::string_view
	debug_file() const override
	{
		return debug_file_;
	}
	std::string_view
	debug_identifier() const override
	{
		return debug_identifier_;
	}
	std::string
	version() const override
	{
		return std::string(version_);
	}
	// The copy's texts use the default resource even when this module's lie in an arena, so it
	// does not depend on that arena. The caller owns it.
	CodeModule *
	Copy() const override
	{
		return new BasicCodeModule(this);
	}
	uint64_t
	shrink_down_delta() const override
	{
		return shrink_down_delta_;
	}
	void
	SetShrinkDownDelta(uint64_t delta) override
	{
		shrink_down_delta_ = delta;
	}
	bool
	is_unloaded() const override
	{
		return is_unloaded_;
	}
	void
	CopyTexts(const CodeModuleTexts &out) const override
	{
		*out.code_file = code_file_;
		*out.code_identifier = code_identifier_;
		*out.debug_file = debug_file_;
		*out.debug_identifier = debug_identifier_;
		*out.version = version_;
	}

private:
	uint64_t base_address_;
	uint64_t size_;
	uint64_t shrink_down_delta_ = 0;
	std::pmr::string code_file_;
	std::pmr::string code_identifier_;
	std::pmr::string debug_file_;
	std::pmr::string debug_identifier_;
	std::pmr::string version_;
	bool is_unloaded_;
};

} // namespace dumpkit
