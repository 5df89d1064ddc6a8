#include "dumpkit/common/module.h"

namespace dumpkit {

Module::Function::~Function()
{
	for (InlineFunction *in : inlines)
		delete in;
}

Module::Module(const std::string &name, const std::string &os,
    const std::string &architecture, const std::string &id,
    const std::string &code_id)
    : name_(name), os_(os), architecture_(architecture), id_(id),
      code_id_(code_id)
{}

Module::~Module()
{
	for (auto &f : files_)
		delete f.second;
	for (Function *f : functions_)
		delete f;
	for (StackFrameEntry *e : stack_frame_entries_)
		delete e;
	for (Extern *e : externs_)
		delete e;
}

bool
Module::RemoveExternAt(Address address)
{
	auto it = externs_.find(address);
	if (it == externs_.end())
		return false;
	delete *it;
	externs_.erase(it);
	return true;
}

bool
Module::AddFunction(Function *function)
{
	if (function->name.empty()) {
		delete function;
		return false;
	}
	function->name.MoveTo(names_.get());
	// A function replaces the public symbol at its entry point; on ARM the
	// symbol may carry the Thumb bit.
	if (!RemoveExternAt(function->address) && architecture_ == "arm" &&
	    (function->address & 1) == 0) {
		RemoveExternAt(function->address | 1);
	}
	auto inserted = functions_.insert(function);
	if (!inserted.second) {
		if (*inserted.first != function)
			delete function;
		return false;
	}
	return true;
}

bool
Module::AddExtern(Extern *ext)
{
	if (!externs_.insert(ext).second) {
		delete ext;
		return false;
	}
	return true;
}

void
Module::AddStackFrameEntry(StackFrameEntry *entry)
{
	stack_frame_entries_.push_back(entry);
}

std::vector<Module::Function *>
Module::TakeFunctions()
{
	std::vector<Function *> out(functions_.begin(), functions_.end());
	functions_.clear();
	return out;
}

std::vector<Module::StackFrameEntry *>
Module::TakeStackFrameEntries()
{
	std::vector<StackFrameEntry *> out;
	out.swap(stack_frame_entries_);
	return out;
}

Module::File *
Module::FindFile(const std::string &name)
{
	auto it = files_.find(name);
	if (it != files_.end())
		return it->second;
	File *file = new File(name);
	files_.emplace(file->name, file);
	return file;
}

Module::File *
Module::FindFile(const char *name)
{
	return FindFile(std::string(name));
}

void
Module::GetFunctions(std::vector<const Function *> *out) const
{
	out->assign(functions_.begin(), functions_.end());
}

void
Module::GetExterns(std::vector<const Extern *> *out) const
{
	out->assign(externs_.begin(), externs_.end());
}

void
Module::GetFiles(std::vector<const File *> *out) const
{
	out->clear();
	for (auto &f : files_)
		out->push_back(f.second);
}

} // namespace dumpkit
