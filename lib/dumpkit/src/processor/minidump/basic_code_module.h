// A self-contained copy of any code module, or one built from values.
#pragma once

#include <cstdint>
#include <string>

#include "dumpkit/processor/minidump/code_module.h"

namespace dumpkit {

class BasicCodeModule : public CodeModule {
public:
	// Asks that module, through the interface, for every value.
	explicit BasicCodeModule(const CodeModule *that)
	    : base_address_(that->base_address()), size_(that->size()),
	      shrink_down_delta_(that->shrink_down_delta()),
	      code_file_(that->code_file()),
	      code_identifier_(that->code_identifier()),
	      debug_file_(that->debug_file()),
	      debug_identifier_(that->debug_identifier()),
	      version_(that->version()), is_unloaded_(that->is_unloaded())
	{}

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
	std::string
	code_file() const override
	{
		return code_file_;
	}
	std::string
	code_identifier() const override
	{
		return code_identifier_;
	}
	std::string
	debug_file() const override
	{
		return debug_file_;
	}
	std::string
	debug_identifier() const override
	{
		return debug_identifier_;
	}
	std::string
	version() const override
	{
		return version_;
	}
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

private:
	uint64_t base_address_;
	uint64_t size_;
	uint64_t shrink_down_delta_ = 0;
	std::string code_file_;
	std::string code_identifier_;
	std::string debug_file_;
	std::string debug_identifier_;
	std::string version_;
	bool is_unloaded_;
};

} // namespace dumpkit
