// The symbol module: what every debug-file reader fills with the functions,
// source lines, public symbols and call-frame records of one object file.
//
// The module only collects and orders records. Records handed to AddFunction,
// AddExtern and AddStackFrameEntry belong to the module from that call on,
// also when it refuses them (they are then deleted at once).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dumpkit/common/pooled_name.h"

namespace dumpkit {

class Module {
public:
	typedef uint64_t Address;

	struct File {
		explicit File(const std::string &name) : name(name) {}
		const std::string name;
		int32_t source_id = -1;
	};

	struct Range {
		Range(Address address, Address size)
		    : address(address), size(size)
		{}
		Address address;
		Address size;
	};

	struct Line {
		static bool
		CompareByAddress(const Line &a, const Line &b)
		{
			return a.address < b.address;
		}
		Address address = 0;
		Address size = 0;
		File *file = nullptr; // owned by the module
		int32_t number = 0;
	};

	struct InlineFunction {
		Address address = 0;
		Address size = 0;
		File *file = nullptr;
		int32_t number = 0;
		std::string name;
		uint32_t tower = 0;
	};

	struct Function {
		Function(std::string name, Address address)
		    : name(std::move(name)), address(address)
		{}
		~Function();
		Function(const Function &) = delete;
		Function &operator=(const Function &) = delete;
		static bool
		CompareByAddress(const Function *a, const Function *b)
		{
			return a->address < b->address;
		}
		// The module's pooled copy once the module holds the function.
		PooledName name;
		const Address address;
		// True when the name is a demangled linkage name; DWARF names without
		// one lack the parameter list the symbol table's name carries.
		bool name_from_linkage = false;
		std::vector<Range> ranges;
		Address parameter_size = 0;
		std::vector<Line> lines;
		std::vector<InlineFunction *> inlines; // owned
	};

	struct Extern {
		explicit Extern(Address address) : address(address) {}
		const Address address;
		std::string name;
		// The extent the symbol table gives the symbol; 0 when unknown.
		Address size = 0;
	};

	// Register name to postfix rule text.
	typedef std::map<std::string, std::string> RuleMap;
	typedef std::map<Address, RuleMap> RuleChangeMap;

	struct StackFrameEntry {
		Address address = 0;
		Address size = 0;
		RuleMap initial_rules;
		RuleChangeMap rule_changes;
	};

	Module(const std::string &name, const std::string &os,
	    const std::string &architecture, const std::string &id,
	    const std::string &code_id = "");
	~Module();
	Module(const Module &) = delete;
	Module &operator=(const Module &) = delete;

	void
	SetLoadAddress(Address load_address)
	{
		load_address_ = load_address;
	}
	Address
	load_address() const
	{
		return load_address_;
	}

	// Takes ownership of `function` and moves its name into the module's
	// pool. Returns false when it was refused (empty name, or same address
	// and name as a function already held).
	bool AddFunction(Function *function);
	template <typename It>
	void
	AddFunctions(It first, It last)
	{
		for (; first != last; ++first)
			AddFunction(*first);
	}
	// Takes ownership; the first extern at an address wins.
	bool AddExtern(Extern *ext);
	// Takes ownership; no ordering, duplicates allowed.
	void AddStackFrameEntry(StackFrameEntry *entry);
	// Source lines that no function of the debugging information covers
	// (those of assembly units, say); kept until FunctionsFromSymbols.
	void
	AddLooseLines(const std::vector<Line> &lines)
	{
		loose_lines_.insert(loose_lines_.end(), lines.begin(), lines.end());
	}
	// The name an assembly unit's debugging information gives the code at
	// `address` (a debugger names such code by it, whatever aliases the
	// symbol table holds); the last one given for an address stands.
	void
	AddAssemblyName(Address address, std::string_view name)
	{
		assembly_names_[address] = std::string(name);
	}
	const std::string *
	AssemblyNameAt(Address address) const
	{
		auto at = assembly_names_.find(address);
		return at != assembly_names_.end() ? &at->second : nullptr;
	}
	// Every public symbol with a size whose entry no function covers becomes
	// a function of that extent (cut short where a function or the next
	// symbol begins), with the loose lines inside it: a symbol then names
	// only the addresses it spans. The loose lines are dropped afterwards.
	void FunctionsFromSymbols();

	// The module's record for `name`, created on first use.
	File *FindFile(const std::string &name);
	File *FindFile(const char *name);

	std::string
	name() const
	{
		return name_;
	}
	std::string
	os() const
	{
		return os_;
	}
	std::string
	architecture() const
	{
		return architecture_;
	}
	std::string
	identifier() const
	{
		return id_;
	}
	std::string
	code_identifier() const
	{
		return code_id_;
	}

	// Read-only views of the contents, in the module's own orders.
	void GetFunctions(std::vector<const Function *> *out) const;
	void GetExterns(std::vector<const Extern *> *out) const;
	void GetFiles(std::vector<const File *> *out) const;
	const std::vector<StackFrameEntry *> &
	stack_frame_entries() const
	{
		return stack_frame_entries_;
	}
	// The pool of the names of the module's functions; whoever keeps those
	// names beyond the module keeps the pool.
	std::shared_ptr<const NamePool>
	name_pool() const
	{
		return names_;
	}
	// Hand the records to the caller, who owns them from then on; the module
	// no longer holds them. Functions come in the module's order. Their names
	// stay in the module's pool (name_pool()).
	std::vector<Function *> TakeFunctions();
	std::vector<StackFrameEntry *> TakeStackFrameEntries();
	size_t
	function_count() const
	{
		return functions_.size();
	}
	size_t
	extern_count() const
	{
		return externs_.size();
	}

private:
	// Address, then name compared byte by byte with the shorter first on an
	// equal prefix: std::string's own ordering.
	struct FunctionCompare {
		bool
		operator()(const Function *a, const Function *b) const
		{
			if (a->address != b->address)
				return a->address < b->address;
			return a->name.str() < b->name.str();
		}
	};
	struct ExternCompare {
		using is_transparent = void;
		bool
		operator()(const Extern *a, const Extern *b) const
		{
			return a->address < b->address;
		}
		bool
		operator()(const Extern *a, Address b) const
		{
			return a->address < b;
		}
		bool
		operator()(Address a, const Extern *b) const
		{
			return a < b->address;
		}
	};
	bool RemoveExternAt(Address address);

	std::string name_, os_, architecture_, id_, code_id_;
	Address load_address_ = 0;
	std::map<std::string, File *, std::less<>> files_;
	std::shared_ptr<NamePool> names_ = std::make_shared<NamePool>();
	std::set<Function *, FunctionCompare> functions_;
	std::vector<StackFrameEntry *> stack_frame_entries_;
	std::set<Extern *, ExternCompare> externs_;
	std::vector<Line> loose_lines_;
	std::map<Address, std::string> assembly_names_;
};

} // namespace dumpkit
