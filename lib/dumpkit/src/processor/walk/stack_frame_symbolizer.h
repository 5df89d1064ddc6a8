// Connects the stack walkers to symbol files: finds a frame's module, loads
// the module's symbols into the resolver the first time (through the
// supplier), and fills the frame from them. Modules whose symbols could not
// be had are remembered by debug identifier, so each is asked for once per dump.
#pragma once

#include <set>
#include <string>

namespace dumpkit {

class CFIFrameInfo;
class CodeModule;
class CodeModules;
class SourceLineResolverInterface;
class StackFrame;
class SymbolSupplier;
struct SystemInfo;
struct WindowsFrameInfo;

class StackFrameSymbolizer {
public:
	enum SymbolizerResult {
		kNoError = 0,
		kError = 1,
		kInterrupt = 2,
		kWarningCorruptSymbols = 3,
	};

	StackFrameSymbolizer(
	    SymbolSupplier *supplier, SourceLineResolverInterface *resolver)
	    : supplier_(supplier), resolver_(resolver)
	{}
	virtual ~StackFrameSymbolizer() = default;
	StackFrameSymbolizer(const StackFrameSymbolizer &) = delete;
	StackFrameSymbolizer &operator=(const StackFrameSymbolizer &) = delete;

	virtual SymbolizerResult FillSourceLineInfo(const CodeModules *modules,
	    const CodeModules *unloaded_modules, const SystemInfo *system_info,
	    StackFrame *frame);
	// Both answer a new record owned by the caller, or null.
	virtual WindowsFrameInfo *FindWindowsFrameInfo(const StackFrame *frame);
	virtual CFIFrameInfo *FindCFIFrameInfo(const StackFrame *frame);
	// Forgets the modules remembered as lacking symbols, and an
	// interruption.
	virtual void
	Reset()
	{
		no_symbol_modules_.clear();
		no_symbol_module_objects_.clear();
		interrupted_ = false;
	}
	// Whether the supplier was interrupted since the last Reset: a walk
	// that asked it anything then, even for a word a scan only weighed,
	// went without symbols that may be there.
	bool
	interrupted() const
	{
		return interrupted_;
	}
	virtual bool
	HasImplementation()
	{
		return resolver_ && supplier_;
	}

	SymbolSupplier *
	supplier()
	{
		return supplier_;
	}
	SourceLineResolverInterface *
	resolver()
	{
		return resolver_;
	}

protected:
	SymbolSupplier *supplier_;
	SourceLineResolverInterface *resolver_;
	std::set<std::string, std::less<>> no_symbol_modules_;

private:
	// Whether the module's identifier is in no_symbol_modules_. Stack scans ask
	// this for every candidate word, so known module objects answer without
	// building the identifier string again.
	bool LacksSymbols(const CodeModule *module);
	void RememberLacksSymbols(const CodeModule *module);

	std::set<const CodeModule *> no_symbol_module_objects_;
	bool interrupted_ = false;
};

} // namespace dumpkit
