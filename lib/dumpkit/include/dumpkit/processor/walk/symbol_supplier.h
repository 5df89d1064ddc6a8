// Where the frame symbolizer gets a module's symbol data from. The supplier
// finds the file by the module's debug file and identifier; binary SYMB data
// stays mapped for the life of the process, text data is a NUL-terminated
// copy handed back through FreeSymbolData.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dumpkit {

class CodeModule;
struct SystemInfo;

class SymbolSupplier {
public:
	enum SymbolResult : int32_t {
		NOT_FOUND = 0,
		FOUND = 1,
		// Symbol supply is to stop; the walk is abandoned.
		INTERRUPT = 2,
	};

	virtual ~SymbolSupplier() = default;

	// The path of the symbol file for module, and whether it is a SYMB file.
	virtual SymbolResult GetSymbolFile(const CodeModule *module,
	    const SystemInfo *system_info, std::string *symbol_file,
	    bool &binary) = 0;
	// As above; a text file's content also comes back in symbol_data.
	virtual SymbolResult GetSymbolFile(const CodeModule *module,
	    const SystemInfo *system_info, std::string *symbol_file,
	    std::string *symbol_data, bool &binary) = 0;
	// Symbol data ready for SourceLineResolverInterface::LoadModuleUsingMemoryBuffer.
	virtual SymbolResult GetCStringSymbolData(const CodeModule *module,
	    const SystemInfo *system_info, std::string *symbol_file,
	    char **symbol_data, size_t *symbol_data_size, bool &binary) = 0;
	// Releases the text copy GetCStringSymbolData made for module.
	virtual void FreeSymbolData(const CodeModule *module) = 0;
};

} // namespace dumpkit
