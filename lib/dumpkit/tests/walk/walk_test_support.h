// Test doubles for stack walking: a module list built by hand, stack memory
// over bytes laid out with the minidump builder's Stack, and a symbol
// supplier serving hand-written text symbol files by debug file name.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dumpkit/processor/minidump/basic_code_modules.h"
#include "dumpkit/processor/symbols/basic_source_line_resolver.h"
#include "dumpkit/processor/symbols/stack_frame.h"
#include "dumpkit/processor/walk/call_stack.h"
#include "dumpkit/processor/walk/symbol_supplier.h"
#include "minidump_builder.h"
#include "processor/minidump/basic_code_module.h"
#include "processor/minidump/memory_region.h"
#include "processor/walk/stack_frame_symbolizer.h"

namespace dumpkit_test {

class TestModules : public dumpkit::BasicCodeModules {
public:
	// The debug identifier is derived from the name, so each module gets its own symbols.
	TestModules &
	Add(uint64_t base, uint64_t size, const std::string &name)
	{
		auto module = std::make_shared<const dumpkit::BasicCodeModule>(
		    base, size, name, "", name, "ID" + name, "");
		map_.StoreRange(base, size, module);
		if (module_count() == 1)
			main_address_ = base;
		return *this;
	}
};

// Little-endian memory at a fixed base, like a minidump's stack region.
class TestMemory : public dumpkit::MemoryRegion {
public:
	TestMemory(uint64_t base, std::string bytes)
	    : base_(base), bytes_(std::move(bytes))
	{}
	explicit TestMemory(const synth::Stack &stack)
	    : TestMemory(stack.start(), stack.data())
	{}

	uint64_t
	GetBase() const override
	{
		return base_;
	}
	uint32_t
	GetSize() const override
	{
		return uint32_t(bytes_.size());
	}
	bool
	GetMemoryAtAddress(uint64_t a, uint8_t *v) const override
	{
		return Get(a, v);
	}
	bool
	GetMemoryAtAddress(uint64_t a, uint16_t *v) const override
	{
		return Get(a, v);
	}
	bool
	GetMemoryAtAddress(uint64_t a, uint32_t *v) const override
	{
		return Get(a, v);
	}
	bool
	GetMemoryAtAddress(uint64_t a, uint64_t *v) const override
	{
		return Get(a, v);
	}
	void
	Print() const override
	{}

private:
	template <typename T>
	bool
	Get(uint64_t address, T *value) const
	{
		*value = 0;
		if (address < base_ || address - base_ > bytes_.size() ||
		    bytes_.size() - (address - base_) < sizeof(T))
			return false;
		std::memcpy(
		    value, bytes_.data() + (address - base_), sizeof(T));
		return true;
	}
	uint64_t base_;
	std::string bytes_;
};

class TestSupplier : public dumpkit::SymbolSupplier {
public:
	// Symbols for the module whose debug file is `name`.
	void
	Set(const std::string &name, const std::string &text)
	{
		files_[name] = text;
	}
	void
	set_interrupt(bool interrupt)
	{
		interrupt_ = interrupt;
	}
	int
	requests() const
	{
		return requests_;
	}
	int
	frees() const
	{
		return frees_;
	}

	SymbolResult
	GetSymbolFile(const dumpkit::CodeModule *, const dumpkit::SystemInfo *,
	    std::string *, bool &) override
	{
		return NOT_FOUND;
	}
	SymbolResult
	GetSymbolFile(const dumpkit::CodeModule *, const dumpkit::SystemInfo *,
	    std::string *, std::string *, bool &) override
	{
		return NOT_FOUND;
	}
	SymbolResult
	GetCStringSymbolData(const dumpkit::CodeModule *module,
	    const dumpkit::SystemInfo *, std::string *symbol_file,
	    char **symbol_data, size_t *symbol_data_size, bool &binary) override
	{
		++requests_;
		if (interrupt_)
			return INTERRUPT;
		auto it = files_.find(std::string(module->debug_file()));
		if (it == files_.end())
			return NOT_FOUND;
		*symbol_file = it->first + ".sym";
		buffers_[module] =
		    std::vector<char>(it->second.begin(), it->second.end());
		buffers_[module].push_back('\0');
		*symbol_data = buffers_[module].data();
		*symbol_data_size = buffers_[module].size();
		binary = false;
		return FOUND;
	}
	void
	FreeSymbolData(const dumpkit::CodeModule *module) override
	{
		++frees_;
		buffers_.erase(module);
	}

private:
	std::map<std::string, std::string> files_;
	std::map<const dumpkit::CodeModule *, std::vector<char>> buffers_;
	bool interrupt_ = false;
	int requests_ = 0;
	int frees_ = 0;
};

// One supplier, resolver and symbolizer for a test.
struct Symbols {
	TestSupplier supplier;
	dumpkit::BasicSourceLineResolver resolver;
	dumpkit::StackFrameSymbolizer symbolizer{&supplier, &resolver};
};

struct WalkResult {
	bool ok = false;
	dumpkit::CallStack stack;
	std::vector<const dumpkit::CodeModule *> without_symbols,
	    corrupt_symbols;

	size_t
	size() const
	{
		return stack.frames()->size();
	}
	template <typename Frame = dumpkit::StackFrame>
	const Frame &
	frame(size_t i) const
	{
		return *static_cast<const Frame *>(stack.frames()->at(i));
	}
};

template <typename Walker>
void
RunWalk(Walker &walker, WalkResult *result)
{
	result->ok = walker.Walk(
	    &result->stack, &result->without_symbols, &result->corrupt_symbols);
}

// The costliest Linux amd64 dump per byte for the walkers: every thread's
// stack is full of return addresses into one function of a module without
// symbols, whose code the maps list executable, so each scan accepts the
// first word it reads and every thread walks to the per-thread frame limit
// (1025 frames) unless a per-dump budget stops it.
inline std::string
ReturnAddressFloodDump(uint32_t threads, uint32_t crashed_tid = 1)
{
	constexpr uint64_t kModule = 0x7f0000000000;
	constexpr int kWords = 1100; // more than the frame limit
	synth::Dump dump;
	dump.SystemInfo(9, 0x8201);
	dump.Module({.base = kModule,
	    .size = 0x100000,
	    .name = "flood.so",
	    .cv = synth::ElfCV{
	        {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}}});
	dump.LinuxMaps("7f0000000000-7f0000100000 r-xp 00000000 08:01 7 "
	               "/lib/flood.so\n");
	for (uint32_t t = 0; t < threads; ++t) {
		const uint64_t start = 0x7ffd00000000 + uint64_t(t) * 0x100000;
		synth::Stack stack(synth::kLittle, start);
		for (int w = 0; w < kWords; ++w)
			stack.Word(64, kModule + 0x1010);
		synth::AMD64Ctx context;
		context.rip = kModule + 0x1000;
		context.rsp() = start;
		context.rbp() = 1; // no frame-pointer chain to follow
		dump.Thread(t + 1, context, &stack);
	}
	dump.Exception(crashed_tid, 11, 1, 0x10);
	return dump.Bytes();
}

} // namespace dumpkit_test
