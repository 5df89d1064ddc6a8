#include "common/module_to_symb.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace dumpkit {
namespace {

std::string
RuleText(const Module::RuleMap &rules)
{
	std::string text;
	for (const auto &[reg, rule] : rules) {
		if (!text.empty())
			text += ' ';
		text += reg;
		text += ": ";
		text += rule;
	}
	return text;
}

void
Appendf(std::string *out, const char *format, auto... args)
{
	char buf[160];
	int n = snprintf(buf, sizeof buf, format, args...);
	out->append(buf, n < int(sizeof buf) ? size_t(n) : sizeof buf - 1);
}

} // namespace

namespace {

// The part of a function the compiler split off as cold code: the symbol is
// "<name>.cold" or "<name>.cold.<n>" mangled, "<name> [clone .cold]" or
// "<name> [clone .cold.<n>]" demangled.
bool
IsColdPartName(const std::string &name)
{
	std::string_view n = name;
	const std::string_view clone = " [clone ";
	if (!n.empty() && n.back() == ']') {
		size_t at = n.rfind(clone);
		if (at == std::string_view::npos)
			return false;
		n = n.substr(at + clone.size(), n.size() - at - clone.size() - 1);
	}
	const size_t digits = n.find_last_not_of("0123456789");
	if (digits != std::string_view::npos && digits + 1 < n.size() &&
	    n[digits] == '.')
		n = n.substr(0, digits);
	return n.size() >= 5 && n.substr(n.size() - 5) == ".cold";
}

// The symbol table's demangled `symbol` is the function the DWARF calls
// `name`: its name part (before the parameter list, found by matching
// parentheses back from the last ')') is `name`, ends in "::" and `name`, or
// is `name` with template arguments. A C function's other symbols (an
// alias, "f.isra.0") have no parameter list and never are.
bool
CompletesName(const std::string &symbol, std::string_view name)
{
	const size_t close = symbol.rfind(')');
	if (name.empty() || close == std::string::npos)
		return false;
	size_t open = std::string::npos;
	int depth = 0;
	for (size_t i = close + 1; i-- > 0;) {
		if (symbol[i] == ')')
			depth++;
		else if (symbol[i] == '(' && --depth == 0) {
			open = i;
			break;
		}
	}
	if (open == std::string::npos || open == 0)
		return false;
	const std::string_view part(symbol.data(), open);
	if (part == name)
		return true;
	if (part.size() > name.size() + 2 &&
	    part.substr(part.size() - name.size()) == name &&
	    part.substr(part.size() - name.size() - 2, 2) == "::")
		return true;
	return part.size() > name.size() && part.substr(0, name.size()) == name &&
	    part[name.size()] == '<';
}

// Describes `module`, whose functions and call-frame records (in the
// module's orders) are passed apart: with `owned`, they belong to this call
// and each is deleted once copied out.
void
Describe(const Module &module,
    const std::vector<const Module::Function *> &functions,
    std::vector<const Module::StackFrameEntry *> entries, bool owned,
    SymbSource *out)
{
	const Module::Address base = module.load_address();
	out->os = module.os();
	out->arch = module.architecture();
	out->debug_id = module.identifier();
	out->debug_file = module.name();
	out->code_id = module.code_identifier();
	out->code_file = out->code_id.empty() ? "" : module.name();
	out->names = module.name_pool();

	// Call-frame records first: theirs is most of a module's memory.
	std::stable_sort(entries.begin(), entries.end(),
	    [](auto *a, auto *b) { return a->address < b->address; });
	for (const Module::StackFrameEntry *&e : entries) {
		out->cfi_initial.push_back(
		    {e->address - base, e->size, RuleText(e->initial_rules)});
		for (const auto &[address, rules] : e->rule_changes)
			out->cfi_delta.push_back(
			    {address - base, RuleText(rules)});
		if (owned)
			delete e;
		e = nullptr;
	}

	std::unordered_map<const Module::File *, int32_t> used;
	for (const Module::Function *f : functions)
		for (const Module::Line &l : f->lines)
			used.emplace(l.file, -1);
	std::vector<const Module::File *> files;
	module.GetFiles(&files); // name order
	for (const Module::File *file : files) {
		auto it = used.find(file);
		if (it == used.end())
			continue;
		it->second = int32_t(out->files.size());
		out->files.push_back({it->second, file->name});
	}

	std::vector<const Module::Extern *> externs;
	module.GetExterns(&externs);
	std::unordered_map<Module::Address, const std::string *> extern_names;
	for (const Module::Extern *e : externs)
		extern_names.emplace(e->address, &e->name);

	// The first function record at each address, by index in out->functions.
	std::unordered_map<Module::Address, size_t> function_at;
	for (const Module::Function *f : functions) {
		// Functions without a linkage name (internal ones and lambdas, in gcc's
		// output) get only their scope-qualified name from DWARF; the symbol
		// table's demangled name for their entry is the full one, when it is
		// that name with its parameter or template list. Any other symbol
		// at the entry (a C function's alias, its ".isra.0" or ".part.0"
		// clone) leaves the DWARF name. A part split off as "<name>.cold" is
		// never the entry.
		// The pooled name, unless the symbol table's replaces it.
		const std::string *name = nullptr;
		if (!f->name_from_linkage) {
			for (const Module::Range &r : f->ranges) {
				auto it = extern_names.find(r.address);
				if (it == extern_names.end() ||
				    !CompletesName(*it->second, f->name.str()))
					continue;
				if (IsColdPartName(*it->second))
					continue;
				name = it->second;
				break;
			}
		}
		for (const Module::Range &r : f->ranges) {
			if (r.size == 0)
				continue;
			function_at.emplace(r.address, out->functions.size());
			SymbSource::Function sf{
			    name != nullptr ? PooledName(*name) : f->name,
			    r.address - base, r.size,
			    int32_t(f->parameter_size), {}, {}};
			size_t count = 0;
			for (const Module::Line &l : f->lines)
				count += l.address - r.address < r.size;
			sf.lines.reserve(count);
			for (const Module::Line &l : f->lines) {
				if (l.address - r.address >= r.size)
					continue;
				sf.lines.push_back({l.address - base, l.size,
				    used[l.file], l.number});
			}
			out->functions.push_back(std::move(sf));
		}
		if (owned)
			delete f;
	}

	// A public symbol repeating the function record at its address says
	// nothing more.
	for (const Module::Extern *e : externs) {
		auto it = function_at.find(e->address);
		if (it == function_at.end() ||
		    out->functions[it->second].name.str() != e->name)
			out->publics.push_back({e->name, e->address - base, 0});
	}
}

} // namespace

void
ModuleToSymbSource(const Module &module, SymbSource *out)
{
	std::vector<const Module::Function *> functions;
	module.GetFunctions(&functions);
	Describe(module, functions,
	    {module.stack_frame_entries().begin(),
	        module.stack_frame_entries().end()},
	    false, out);
}

void
ModuleToSymbSource(std::unique_ptr<Module> module, SymbSource *out)
{
	std::vector<Module::Function *> taken = module->TakeFunctions();
	std::vector<Module::StackFrameEntry *> entries =
	    module->TakeStackFrameEntries();
	Describe(*module, {taken.begin(), taken.end()},
	    {entries.begin(), entries.end()}, true, out);
}

std::string
TextSymbols(const SymbSource &s)
{
	std::string out;
	out += "MODULE " + s.os + " " + s.arch + " " + s.debug_id + " " +
	    s.debug_file + "\n";
	if (!s.code_id.empty())
		out += "INFO CODE_ID " + s.code_id + " " + s.code_file + "\n";
	for (const auto &f : s.files) {
		Appendf(&out, "FILE %d ", f.id);
		out += f.name + "\n";
	}
	for (const auto &f : s.functions) {
		Appendf(&out, "FUNC %" PRIx64 " %" PRIx64 " %x ", f.address,
		    f.size, unsigned(f.parameter_size));
		out += f.name.str() + "\n";
		for (const auto &in : f.inlines) {
			Appendf(&out,
			    "I %" PRIx64 " %" PRIx64 " %d %d %" PRIx64 " ",
			    in.address, in.size, in.line, in.file, in.caller);
			out += in.name + "\n";
		}
		for (const auto &l : f.lines)
			Appendf(&out, "%" PRIx64 " %" PRIx64 " %d %d\n",
			    l.address, l.size, l.line, l.file);
	}
	for (const auto &p : s.publics) {
		Appendf(&out, "PUBLIC %" PRIx64 " %x ", p.address,
		    unsigned(p.parameter_size));
		out += p.name + "\n";
	}
	for (const auto &w : s.frame_info) {
		Appendf(&out,
		    "STACK WIN %x %" PRIx64 " %" PRIx64
		    " %x %x %x %x %x %x %d ",
		    w.type, w.rva, w.code_size, w.prolog_size, w.epilog_size,
		    w.parameter_size, w.saved_register_size, w.local_size,
		    w.max_stack_size, w.program_string.empty() ? 0 : 1);
		if (w.program_string.empty())
			out += w.allocates_base_pointer ? "1\n" : "0\n";
		else
			out += w.program_string + "\n";
	}
	// Changes are listed after the initial record whose range holds them.
	std::vector<const SymbSource::CfiDelta *> deltas;
	for (const auto &d : s.cfi_delta)
		deltas.push_back(&d);
	std::stable_sort(deltas.begin(), deltas.end(),
	    [](auto *a, auto *b) { return a->address < b->address; });
	for (const auto &c : s.cfi_initial) {
		Appendf(&out, "STACK CFI INIT %" PRIx64 " %" PRIx64 " ",
		    c.address, c.size);
		out += c.rules + "\n";
		auto it =
		    std::lower_bound(deltas.begin(), deltas.end(), c.address,
		        [](auto *d, uint64_t a) { return d->address < a; });
		for (;
		     it != deltas.end() && (*it)->address - c.address < c.size;
		     ++it) {
			Appendf(&out, "STACK CFI %" PRIx64 " ", (*it)->address);
			out += (*it)->rules + "\n";
		}
	}
	return out;
}

} // namespace dumpkit
