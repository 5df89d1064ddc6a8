// The module list of a report whose stacks arrived already walked (JSON
// reports, PLCrashReporter reports). Modules are indexed by debug identifier;
// in address-map mode they are also stored by range so frames can be found by
// address. In logical-map mode the report gave no usable addresses: modules
// are known by identifier only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dumpkit/processor/minidump/basic_code_modules.h"

namespace dumpkit {

class CodeModulesPath : public BasicCodeModules {
public:
	explicit CodeModulesPath(const std::vector<std::string> &paths)
	    : paths_(paths)
	{}
	~CodeModulesPath() override = default;

	// Counting and indexing see every module, in byte order of the identifiers;
	// look-up by address (inherited) sees only the modules stored by range.
	unsigned int module_count() const override;
	const CodeModule *GetModuleAtIndex(unsigned int index) const override;

	const CodeModule *GetModuleForDebugId(
	    const std::string &debug_id) const;

	void
	SetLogicalMap(bool on)
	{
		is_logical_map_ = on;
	}
	bool
	IsLogicalMap() const
	{
		return is_logical_map_;
	}

	bool CreateCodeModule(const std::string &debug_file,
	    const std::string &debug_id, uint64_t base, uint64_t size);
	// A one-byte module at the top of the address space, below the previous one.
	bool CreateUnknownModule(
	    const std::string &debug_file, const std::string &debug_id);
	// A described module; the first description of an identifier wins.
	bool AddModule(const std::string &debug_file,
	    const std::string &debug_id, uint64_t base, uint64_t size);
	// Makes sure the identifier has a module: found, discovered, or a placeholder.
	bool AddModule(
	    const std::string &debug_file, const std::string &debug_id);
	// Learns a module's name and extent from its SYMB file under the roots.
	bool DiscoverModule(const std::string &debug_file,
	    const std::string &debug_id, bool is_main);

private:
	std::vector<std::string> paths_;
	std::map<std::string, linked_ptr<const CodeModule>> modules_;
	uint32_t n_unknown_ = 0;
	bool is_logical_map_ = false;
};

} // namespace dumpkit
