/*
 * Holds the functions, public symbols, source files and stack frame entries gathered for one
 * binary, and owns them through raw pointers. The Add methods take ownership, and the Take methods
 * give it to the caller. FunctionsFromSymbols makes functions from sized symbols that no described
 * function covers, so it belongs after the described functions have been added.
 */
#include "dumpkit/common/module.h"

#include <algorithm>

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
	// Whatever a Take method has handed out is no longer in these containers and is not freed
	// here.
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

// Takes ownership in every case. False means the function was not added: a nameless one or a
// duplicate is freed, so the caller must not use the pointer afterwards.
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
		// A function at 0x8000 thus also replaces a symbol recorded at 0x8001.
		RemoveExternAt(function->address | 1);
	}
	auto inserted = functions_.insert(function);
	if (!inserted.second) {
		// Adding the same pointer twice must not free it, as the set still holds it.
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

void
Module::FunctionsFromSymbols()
{
	// The functions' extents, by start.
	std::vector<Range> covered;
	// Empty ranges cover nothing, yet would cut short a symbol that spans their address, so they
	// are left out.
	for (const Function *f : functions_)
		for (const Range &r : f->ranges)
			if (r.size != 0)
				covered.push_back(r);
	std::sort(covered.begin(), covered.end(),
	    [](const Range &a, const Range &b) { return a.address < b.address; });
	// The furthest end of the extents up to each one.
	std::vector<Address> reach(covered.size());
	// The nearest extent may be nested in a longer one. For 0x100-0x200 and 0x120-0x130 both
	// reaches are 0x200, so a symbol at 0x150 counts as covered although the nearer extent ends
	// before it.
	for (size_t i = 0; i < covered.size(); i++)
		reach[i] = std::max(i > 0 ? reach[i - 1] : 0,
		    covered[i].address + covered[i].size);
	std::sort(loose_lines_.begin(), loose_lines_.end(),
	    Line::CompareByAddress);
	std::vector<Function *> made;
	for (auto at = externs_.begin(); at != externs_.end(); ++at) {
		const Extern *e = *at;
		if (e->size == 0 || e->name.empty())
			continue;
		// The last extent starting at or before the symbol, and the next.
		auto next = std::upper_bound(covered.begin(), covered.end(),
		    e->address, [](Address a, const Range &r) {
			    return a < r.address;
		    });
		if (next != covered.begin() &&
		    reach[size_t(next - covered.begin()) - 1] > e->address)
			continue;
		// Cut where a described function or the next symbol begins.
		Address size = e->size;
		// A symbol at 0x200 of size 0x80 shrinks to 0x40 when the next extent starts at 0x240.
		if (next != covered.end() && next->address - e->address < size)
			size = next->address - e->address;
		if (auto after = std::next(at); after != externs_.end() &&
		    (*after)->address - e->address < size)
			size = (*after)->address - e->address;
		auto *f = new Function(e->name, e->address);
		f->name_from_linkage = true;
		f->ranges.emplace_back(e->address, size);
		// Finds the first line ending beyond the symbol's start, which may begin before it. The
		// search relies on line ends rising in the same order as their starts.
		auto line = std::lower_bound(loose_lines_.begin(),
		    loose_lines_.end(), e->address,
		    [](const Line &l, Address a) {
			    return l.address + l.size <= a;
		    });
		for (; line != loose_lines_.end() &&
		     line->address < e->address + size;
		     ++line) {
			// A copy is trimmed, so a line crossing a boundary can serve the next function too. A
			// line at 0x1f0 of size 0x20 becomes 0x200 with size 0x10 for a symbol at 0x200.
			Line piece = *line;
			if (piece.address < e->address) {
				piece.size -= e->address - piece.address;
				piece.address = e->address;
			}
			if (piece.address + piece.size > e->address + size)
				piece.size = e->address + size - piece.address;
			f->lines.push_back(piece);
		}
		made.push_back(f);
	}
	// Added only after the loop, because AddFunction deletes the symbol at the same address and
	// would invalidate the iterator over externs_.
	for (Function *f : made)
		AddFunction(f);
	// Swapping with an empty vector releases the memory, which clear would keep.
	std::vector<Line>().swap(loose_lines_);
}

std::vector<Module::Function *>
Module::TakeFunctions()
{
	std::vector<Function *> out(functions_.begin(), functions_.end());
	// Clearing the set passes ownership to the caller; otherwise the destructor would free the
	// functions again.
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

// Returns the one File kept for each name, creating it on first use, so files can be compared by
// pointer. The module owns it.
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
	// The pointers are borrowed and stay valid only while the module still owns the functions.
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
