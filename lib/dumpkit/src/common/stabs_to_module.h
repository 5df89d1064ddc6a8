// Turns what the STABS reader reports into module functions, lines, files
// and public symbols. STABS give where functions start but not always where
// they end, so every known start and end is kept as a boundary and Finalize
// sizes each function up to the next one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/stabs_reader.h"
#include "dumpkit/common/module.h"

namespace dumpkit {

// C++ demangling; the input unchanged when it is not a mangled name.
std::string Demangle(const std::string &mangled);

class StabsToModule : public StabsHandler {
public:
	static constexpr Module::Address kFallbackSize = 0x10000000;

	explicit StabsToModule(Module *module) : module_(module) {}
	~StabsToModule() override;

	bool StartCompilationUnit(const char *name, uint64_t address,
	    const char *build_directory) override;
	bool EndCompilationUnit(uint64_t address) override;
	bool StartFunction(const std::string &name, uint64_t address) override;
	bool EndFunction(uint64_t address) override;
	bool Line(uint64_t address, const char *filename, int number) override;
	bool Extern(const std::string &name, uint64_t address) override;
	void Warning(const char *format, ...) override
	    __attribute__((format(printf, 2, 3)));

	// Sizes the functions and hands them to the module; once, after a
	// successful StabsReader::Process.
	void Finalize();

private:
	Module *module_;
	std::vector<Module::Function *> functions_;
	std::vector<Module::Address> boundaries_;
	bool in_compilation_unit_ = false;
	Module::Address comp_unit_base_address_ = 0;
	Module::Function *current_function_ = nullptr;
	Module::File *current_source_file_ = nullptr;
	const char *current_source_file_name_ = nullptr;
};

} // namespace dumpkit
