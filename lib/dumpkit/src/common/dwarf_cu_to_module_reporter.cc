// The warning lines of the compilation-unit converter.
#include <cinttypes>
#include <cstdio>

#include "common/dwarf_cu_to_module.h"
#include "dumpkit/log.h"

namespace dumpkit {

// Names the unit once per reporter, ahead of its first warning, and the flag keeps later warnings
// under that heading. The name is the one SetCUName last stored, so a warning raised before that
// call shows an empty name.
void
DwarfCUToModule::WarningReporter::CUHeading()
{
	if (printed_cu_header_)
		return;
	// uint64_t is unsigned long on some platforms and unsigned long long on others, so offsets are
	// cast to match %llx.
	LogWarning("%s: in compilation unit '%s' (offset 0x%llx):\n",
	    filename_.c_str(), cu_name_.c_str(),
	    static_cast<unsigned long long>(cu_offset_));
	printed_cu_header_ = true;
}

// Prints the unit heading first if it is still due, then one line that introduces the indented
// entries. It needs its own flag because another warning may already have printed the unit
// heading.
void
DwarfCUToModule::WarningReporter::UncoveredHeading()
{
	if (printed_unpaired_header_)
		return;
	CUHeading();
	LogWarning("%s: warning: skipping unpaired lines/functions:\n",
	    filename_.c_str());
	printed_unpaired_header_ = true;
}

// `offset` is the entry that holds the reference and `target` the entry it points to; the message
// gives them in that order.
void
DwarfCUToModule::WarningReporter::UnknownDeclarationRef(
    uint64_t offset, uint64_t target)
{
	CUHeading();
	LogWarning("%s: the DIE at offset 0x%llx has a DW_AT_declaration_ref "
	           "attribute referring to the die "
	           "at offset 0x%llx, which either was not marked as a "
	           "declaration, or comes later in the "
	           "file\n",
	    filename_.c_str(), static_cast<unsigned long long>(offset),
	    static_cast<unsigned long long>(target));
}

void
DwarfCUToModule::WarningReporter::UnknownAbstractOrigin(
    uint64_t offset, uint64_t target)
{
	CUHeading();
	LogWarning("%s: the DIE at offset 0x%llx has a DW_AT_abstract_origin "
	           "attribute referring to the "
	           "die at offset 0x%llx, which either was not marked as an "
	           "inline, or comes later in the "
	           "file\n",
	    filename_.c_str(), static_cast<unsigned long long>(offset),
	    static_cast<unsigned long long>(target));
}

void
DwarfCUToModule::WarningReporter::MissingSection(const std::string &name)
{
	CUHeading();
	LogWarning("%s: warning: couldn't find DWARF '%s' section\n",
	    filename_.c_str(), name.c_str());
}

void
DwarfCUToModule::WarningReporter::BadLineInfoOffset(uint64_t offset)
{
	CUHeading();
	LogWarning("%s: warning: line number data offset beyond end of "
	           "'.debug_line' section\n",
	    filename_.c_str());
}

// The switch is checked before any heading, so while these warnings are off, as they are by
// default, both heading flags stay untouched.
void
DwarfCUToModule::WarningReporter::UncoveredFunction(
    const Module::Function &function)
{
	if (!uncovered_warnings_enabled_)
		return;
	UncoveredHeading();
	// Sizes are summed over the ranges: pieces of 0x10 and 0x20 bytes give 0x30, while a function
	// with no ranges, or just empty ones, is marked zero-length.
	Module::Address total = 0;
	for (const auto &r : function.ranges)
		total += r.size;
	LogWarning("    function%s: %s\n", total == 0 ? " (zero-length)" : "",
	    function.name.c_str());
}

// With the warnings on, `line.file` is dereferenced for its name, so the row must point to a file.
void
DwarfCUToModule::WarningReporter::UncoveredLine(const Module::Line &line)
{
	if (!uncovered_warnings_enabled_)
		return;
	UncoveredHeading();
	LogWarning("    line%s: %s:%d at 0x%" PRIx64 "\n",
	    line.size == 0 ? " (zero-length)" : "", line.file->name.c_str(),
	    line.number, line.address);
}

void
DwarfCUToModule::WarningReporter::UnnamedFunction(uint64_t offset)
{
	CUHeading();
	LogWarning("%s: warning: function at offset 0x%llx has no name\n",
	    filename_.c_str(), static_cast<unsigned long long>(offset));
}

void
DwarfCUToModule::WarningReporter::DemangleError(const std::string &input)
{
	CUHeading();
	LogWarning("%s: warning: failed to demangle %s\n", filename_.c_str(),
	    input.c_str());
}

void
DwarfCUToModule::WarningReporter::UnhandledInterCUReference(
    uint64_t offset, uint64_t target)
{
	CUHeading();
	LogWarning("%s: warning: the DIE at offset 0x%llx has a "
	           "DW_FORM_ref_addr attribute with an "
	           "inter-CU reference to 0x%llx, but inter-CU reference "
	           "handling is turned off.\n",
	    filename_.c_str(), static_cast<unsigned long long>(offset),
	    static_cast<unsigned long long>(target));
}

void
DwarfCUToModule::WarningReporter::MalformedRangeList(uint64_t offset)
{
	CUHeading();
	LogWarning("%s: warning: the range list at offset 0x%llx falls out of "
	           "the .debug_ranges "
	           "section.\n",
	    filename_.c_str(), static_cast<unsigned long long>(offset));
}

void
DwarfCUToModule::WarningReporter::MissingRanges()
{
	CUHeading();
	LogWarning("%s: warning: A DW_AT_ranges attribute was encountered but "
	           "the .debug_ranges section "
	           "is missing.\n",
	    filename_.c_str());
}

// Prints no unit heading, since one message covers several skipped units and gives the offset of
// the first. The heading flag is left alone, so a later warning can still print it.
void
DwarfCUToModule::WarningReporter::UnsupportedVersion(
    uint64_t offset, uint16_t version)
{
	LogWarning("%s: warning: skipping DWARF version %u compilation units "
	           "(first at offset 0x%llx): "
	           "only versions 2 to 4 are read\n",
	    filename_.c_str(), version,
	    static_cast<unsigned long long>(offset));
}

} // namespace dumpkit
