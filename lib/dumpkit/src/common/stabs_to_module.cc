/*
 * Collects functions, lines and addresses from the STABS callbacks and turns them into sized
 * module records. One function is open at a time: StartFunction creates it, Line appends to it and
 * EndFunction moves it to functions_. Externs go to the module at once, while functions wait for
 * Finalize, because their sizes depend on boundaries that may arrive later. Until then this object
 * owns them.
 */
#include "common/stabs_to_module.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "common/language.h"
#include "dumpkit/log.h"

namespace dumpkit {

std::string
Demangle(const std::string &mangled)
{
	std::string out;
	return DemangleCxx(mangled, &out) ? out : mangled;
}

StabsToModule::~StabsToModule()
{
	for (Module::Function *f : functions_)
		delete f;
	delete current_function_;
}

bool
StabsToModule::StartCompilationUnit(
    const char *name, uint64_t address, const char *build_directory)
{
	in_compilation_unit_ = true;
	comp_unit_base_address_ = address;
	current_source_file_ = module_->FindFile(name);
	current_source_file_name_ = name;
	boundaries_.push_back(address);
	return true;
}

bool
StabsToModule::EndCompilationUnit(uint64_t address)
{
	in_compilation_unit_ = false;
	comp_unit_base_address_ = 0;
	current_source_file_ = nullptr;
	current_source_file_name_ = nullptr;
	if (address)
		boundaries_.push_back(address);
	return true;
}

bool
StabsToModule::StartFunction(const std::string &name, uint64_t address)
{
	delete current_function_;
	current_function_ = new Module::Function(Demangle(name), address);
	current_function_->ranges.emplace_back(address, 0);
	boundaries_.push_back(address);
	return true;
}

bool
StabsToModule::EndFunction(uint64_t address)
{
	if (current_function_) {
		// A function below its unit's base is dropped: with base 0x1000, one at 0 goes. This
		// relies on EndFunction coming before EndCompilationUnit, which resets the base to 0.
		if (current_function_->address >= comp_unit_base_address_)
			functions_.push_back(current_function_);
		else
			delete current_function_;
		current_function_ = nullptr;
	}
	if (address)
		boundaries_.push_back(address);
	return true;
}

bool
StabsToModule::Line(uint64_t address, const char *filename, int number)
{
	if (!current_function_)
		return true;
	// Compares pointers, not text, to skip the lookup while the file stays the same.
	if (filename != current_source_file_name_) {
		current_source_file_ = module_->FindFile(filename);
		current_source_file_name_ = filename;
	}
	Module::Line line;
	line.address = address;
	line.size = 0;
	line.file = current_source_file_;
	line.number = number;
	current_function_->lines.push_back(line);
	return true;
}

bool
StabsToModule::Extern(const std::string &name, uint64_t address)
{
	auto *ext = new Module::Extern(address);
	// "__ZN3FooC1Ev" loses one underscore and is demangled to "Foo::Foo()"; "_main" becomes
	// "main".
	if (name.compare(0, 3, "__Z") == 0)
		ext->name = Demangle(name.substr(1));
	else if (!name.empty() && name[0] == '_')
		ext->name = name.substr(1);
	else
		ext->name = name;
	module_->AddExtern(ext);
	return true;
}

void
StabsToModule::Warning(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	LogWarningV(format, args);
	va_end(args);
}

void
StabsToModule::Finalize()
{
	std::sort(boundaries_.begin(), boundaries_.end());
	std::stable_sort(functions_.begin(), functions_.end(),
	    Module::Function::CompareByAddress);
	for (Module::Function *f : functions_) {
		// upper_bound skips the function's own start and its duplicates. Boundaries 0x1000, 0x1000
		// and 0x1040 give a function at 0x1000 the size 0x40.
		auto next = std::upper_bound(
		    boundaries_.begin(), boundaries_.end(), f->address);
		f->ranges[0].size = next == boundaries_.end()
		    ? kFallbackSize
		    : *next - f->address;
		if (f->lines.empty())
			continue;
		std::stable_sort(f->lines.begin(), f->lines.end(),
		    Module::Line::CompareByAddress);
		// In a function at 0x1000 of size 0x40, lines at 0x1000 and 0x1010 get the sizes 0x10 and
		// 0x30.
		for (size_t i = 0; i + 1 < f->lines.size(); i++)
			f->lines[i].size =
			    f->lines[i + 1].address - f->lines[i].address;
		f->lines.back().size = f->ranges[0].address +
		    f->ranges[0].size - f->lines.back().address;
	}
	for (size_t i = 0; i < functions_.size(); i++) {
		Module::Function *f = functions_[i];
		// Cleared first so that the destructor can't delete a function the module has been given.
		functions_[i] = nullptr;
		module_->AddFunction(f);
	}
	functions_.clear();
}

} // namespace dumpkit
