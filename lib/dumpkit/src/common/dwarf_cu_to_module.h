// Converts one DWARF compilation unit into module functions with their
// source lines. It is the root handler of the unit's entry dispatcher; the
// format reader that drives it supplies a file context with the debug
// sections, a line-program reader and a range-list reader.
//
// Problems in the data are warnings on standard error, never failures.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/dwarf/dwarf2diehandler.h"
#include "common/dwarf/dwarf2reader.h"
#include "common/language.h"
#include "dumpkit/common/module.h"

namespace dumpkit {

class DwarfCUToModule : public dwarf2reader::RootDIEHandler {
public:
	// The names in these records are views of the file context's string
	// pool, valid while the file context lives.
	struct DeclarationRef {
		std::string_view qualified_name;
		std::string_view enclosing_name;
		std::string_view unqualified_name;
	};
	struct AbstractOrigin {
		std::string_view name;
	};
	struct FilePrivate;

	// One per object file, shared by all its units.
	class FileContext {
	public:
		FileContext(const std::string &filename, Module *module,
		    bool handle_inter_cu_refs);
		~FileContext();

		void AddSectionToSectionMap(const std::string &name,
		    const uint8_t *contents, uint64_t length);
		const dwarf2reader::SectionMap &
		section_map() const
		{
			return section_map_;
		}
		// Forgets the declaration references of earlier units, unless references across
		// units are handled.
		void ClearDeclarationRefs();
		bool IsUnhandledInterCUReference(
		    uint64_t offset, uint64_t compilation_unit_start) const;
		const std::string &
		filename() const
		{
			return filename_;
		}
		Module *
		module() const
		{
			return module_;
		}

	private:
		friend class DwarfCUToModule;
		const std::string filename_;
		dwarf2reader::SectionMap section_map_;
		Module *module_;
		const bool handle_inter_cu_refs_;
		std::unique_ptr<FilePrivate> file_private_;
	};

	// Reads the range list at `offset` of .debug_ranges; false when it runs
	// outside the section.
	class RangesHandler {
	public:
		virtual ~RangesHandler() = default;
		virtual bool ReadRanges(uint64_t offset,
		    Module::Address base_address,
		    std::vector<Module::Range> *ranges) = 0;
	};

	// Reads a unit's line program into module files and rows.
	class LineToModuleHandler {
	public:
		virtual ~LineToModuleHandler() = default;
		virtual void StartCompilationUnit(
		    const std::string &compilation_dir) = 0;
		// The sections version 5 line programs take their names from.
		virtual void
		SetStringSections(const uint8_t *str, uint64_t str_length,
		    const uint8_t *line_str, uint64_t line_str_length)
		{}
		virtual void ReadProgram(const uint8_t *program,
		    uint64_t length, Module *module,
		    std::vector<Module::Line> *lines) = 0;
	};

	class WarningReporter {
	public:
		WarningReporter(const std::string &filename, uint64_t cu_offset)
		    : filename_(filename), cu_offset_(cu_offset)
		{}
		virtual ~WarningReporter() = default;

		virtual void
		SetCUName(const std::string &name)
		{
			cu_name_ = name;
		}
		virtual bool
		uncovered_warnings_enabled() const
		{
			return uncovered_warnings_enabled_;
		}
		virtual void
		set_uncovered_warnings_enabled(bool value)
		{
			uncovered_warnings_enabled_ = value;
		}
		virtual void UnknownDeclarationRef(
		    uint64_t offset, uint64_t target);
		virtual void UnknownAbstractOrigin(
		    uint64_t offset, uint64_t target);
		virtual void MissingSection(const std::string &section_name);
		virtual void BadLineInfoOffset(uint64_t offset);
		virtual void UncoveredFunction(
		    const Module::Function &function);
		virtual void UncoveredLine(const Module::Line &line);
		virtual void UnnamedFunction(uint64_t offset);
		virtual void DemangleError(const std::string &input);
		virtual void UnhandledInterCUReference(
		    uint64_t offset, uint64_t target);
		virtual void MalformedRangeList(uint64_t offset);
		virtual void MissingRanges();
		// Units of a DWARF version this reader does not read were skipped.
		virtual void UnsupportedVersion(
		    uint64_t offset, uint16_t version);

		uint64_t
		cu_offset() const
		{
			return cu_offset_;
		}

	protected:
		void CUHeading();
		void UncoveredHeading();

		const std::string filename_;
		const uint64_t cu_offset_;
		std::string cu_name_;
		bool printed_cu_header_ = false;
		bool printed_unpaired_header_ = false;
		bool uncovered_warnings_enabled_ = false;
	};

	DwarfCUToModule(FileContext *file_context,
	    LineToModuleHandler *line_reader, RangesHandler *ranges_handler,
	    WarningReporter *reporter);
	~DwarfCUToModule() override;

	bool StartCompilationUnit(uint64_t offset, uint8_t address_size,
	    uint8_t offset_size, uint64_t cu_length,
	    uint8_t dwarf_version) override;
	bool StartRootDIE(uint64_t offset, dwarf2reader::DwarfTag tag) override;
	void UnsupportedVersion(uint64_t offset, uint16_t version) override;
	void SetUnitTables(const dwarf2reader::UnitTables &tables) override;
	void ProcessAttributeUnsigned(dwarf2reader::DwarfAttribute attr,
	    dwarf2reader::DwarfForm form, uint64_t data) override;
	void ProcessAttributeSigned(dwarf2reader::DwarfAttribute attr,
	    dwarf2reader::DwarfForm form, int64_t data) override;
	void ProcessAttributeString(dwarf2reader::DwarfAttribute attr,
	    dwarf2reader::DwarfForm form, std::string_view data) override;
	bool
	EndAttributes() override
	{
		return true;
	}
	dwarf2reader::DIEHandler *FindChildHandler(
	    uint64_t offset, dwarf2reader::DwarfTag tag) override;
	void Finish() override;

	struct CUContext;
	struct DIEContext;
	class GenericDIEHandler;
	class NamedScopeHandler;
	class FuncHandler;

private:
	void SetLanguage(uint64_t language);
	void ReadSourceLines(uint64_t offset);
	void AssignLinesToFunctions();

	LineToModuleHandler *line_reader_;
	std::unique_ptr<CUContext> cu_context_;
	std::unique_ptr<DIEContext> child_context_;
	bool has_source_line_info_ = false;
	uint64_t source_line_offset_ = 0;
	std::vector<Module::Line> lines_;
};

} // namespace dumpkit
