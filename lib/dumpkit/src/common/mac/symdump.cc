/*
 * Loads a Mach-O file, directly or from a bundle directory, and converts the symbols of one
 * architecture into a Module. Read comes first and fills contents_ and object_files_;
 * SetArchitecture or SelectObjectFile may then choose an object file, otherwise CreateEmptyModule
 * does. ReadSymbolData builds the module and walks the load commands with a LoadCommandDumper,
 * which sends segments to ReadDwarf and ReadCFI and the symbol table to the stabs reader. The
 * choice is kept as a pointer into object_files_, so it must not outlive that vector's contents.
 */
#include "dumpkit/common/mac/symdump.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/dwarf/bytereader.h"
#include "common/dwarf/call_frame_info.h"
#include "common/dwarf/dwarf2diehandler.h"
#include "common/dwarf/dwarf2reader.h"
#include "common/dwarf_cfi_to_module.h"
#include "common/dwarf_cu_to_module.h"
#include "common/dwarf_line_to_module.h"
#include "common/dwarf_range_list_handler.h"
#include "common/mac/file_id.h"
#include "common/path_helper.h"
#include "common/stabs_reader.h"
#include "common/stabs_to_module.h"
#include "dumpkit/common/mac/arch_utilities.h"
#include "dumpkit/common/module.h"
#include "dumpkit/log.h"

namespace dumpkit {
namespace {

// Reads the whole regular file at `path` into *out. Opened non-blocking so
// that a FIFO or device in an upload cannot stall the reader.
bool
ReadWholeFile(const std::string &path, std::vector<uint8_t> *out)
{
	int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return false;
	struct stat st;
	if (fstat(fd, &st) != 0) {
		// close may overwrite errno, which the caller prints, so it is saved around the call.
		int saved = errno;
		close(fd);
		errno = saved;
		return false;
	}
	if (!S_ISREG(st.st_mode)) {
		close(fd);
		errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
		return false;
	}
	// The size comes from fstat, so bytes appended to the file after that point are not read.
	out->assign(static_cast<size_t>(st.st_size), 0);
	size_t done = 0;
	while (done < out->size()) {
		ssize_t n = read(fd, out->data() + done, out->size() - done);
		// A signal that interrupts the read is no error; the same range is asked for again.
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			int saved = errno;
			close(fd);
			errno = saved;
			return false;
		}
		if (n == 0)
			break; // the file shrank: the rest stays zero
		done += static_cast<size_t>(n);
	}
	close(fd);
	return true;
}

} // namespace

// Receives the load commands of one object file and fills the module from them. It keeps
// references to the DumpSymbols and the reader and a plain pointer to the module, so all three
// must outlive the walk. symbol_data_ selects the work: NO_CFI skips both frame sections, ONLY_CFI
// skips the DWARF debugging information.
class DumpSymbols::LoadCommandDumper
    : public mach_o::Reader::LoadCommandHandler {
public:
	LoadCommandDumper(const DumpSymbols &dumper, Module *module,
	    const mach_o::Reader &reader, SymbolData symbol_data,
	    bool handle_inter_cu_refs)
	    : dumper_(dumper), module_(module), reader_(reader),
	      symbol_data_(symbol_data),
	      handle_inter_cu_refs_(handle_inter_cu_refs)
	{}

	bool
	SegmentCommand(const mach_o::Segment &segment) override
	{
		mach_o::SectionMap section_map;
		if (!reader_.MapSegmentSections(segment, &section_map))
			return false;
		if (segment.name == "__TEXT") {
			// Set in every mode, since the load address is needed whether or not call frame
			// information is wanted.
			module_->SetLoadAddress(segment.vmaddr);
			if (symbol_data_ != NO_CFI) {
				auto eh_frame = section_map.find("__eh_frame");
				if (eh_frame != section_map.end())
					dumper_.ReadCFI(module_, reader_,
					    eh_frame->second, true);
			}
			return true;
		}
		if (segment.name == "__DWARF") {
			// ReadDwarf gets the whole section map because the units in __debug_info refer to
			// other sections, while ReadCFI below needs just __debug_frame.
			if (symbol_data_ != ONLY_CFI)
				dumper_.ReadDwarf(module_, reader_, section_map,
				    handle_inter_cu_refs_);
			if (symbol_data_ == NO_CFI)
				return true;
			auto debug_frame = section_map.find("__debug_frame");
			if (debug_frame != section_map.end())
				dumper_.ReadCFI(module_, reader_,
				    debug_frame->second, false);
		}
		return true;
	}

	bool
	SymtabCommand(
	    const ByteBuffer &entries, const ByteBuffer &names) override
	{
		StabsToModule stabs_to_module(module_);
		// Symbol values are 8 bytes wide in a 64-bit file and 4 in a 32-bit one, so a wrong width
		// would misplace each entry after the first.
		StabsReader stabs_reader(entries.start, entries.Size(),
		    names.start, names.Size(), reader_.big_endian(),
		    reader_.bits_64() ? 8 : 4, true, &stabs_to_module);
		if (!stabs_reader.Process())
			return false;
		// Finalize runs only after the whole table was processed; a failed parse returns before
		// it.
		stabs_to_module.Finalize();
		return true;
	}

private:
	const DumpSymbols &dumper_;
	Module *module_;
	const mach_o::Reader &reader_;
	const SymbolData symbol_data_;
	const bool handle_inter_cu_refs_;
};

// Resolves a bundle to the one file inside it, loads that file whole and lists its object files. A
// directory without Contents/Resources/DWARF is taken as the object file itself and fails in
// ReadWholeFile with EISDIR.
bool
DumpSymbols::Read(const std::string &filename)
{
	struct stat st;
	if (stat(filename.c_str(), &st) == -1) {
		LogWarning("Could not access object file %s: %s\n",
		    filename.c_str(), strerror(errno));
		return false;
	}
	input_pathname_ = filename;

	const std::string dwarf_dir = filename + "/Contents/Resources/DWARF";
	struct stat dwarf_st;
	if (S_ISDIR(st.st_mode) && stat(dwarf_dir.c_str(), &dwarf_st) == 0) {
		std::vector<std::string> entries;
		if (DIR *dir = opendir(dwarf_dir.c_str())) {
			while (struct dirent *entry = readdir(dir)) {
				if (strcmp(entry->d_name, ".") == 0 ||
				    strcmp(entry->d_name, "..") == 0)
					continue;
				entries.push_back(entry->d_name);
				// Two entries already prove the bundle ambiguous, so the rest of the directory is
				// not read.
				if (entries.size() > 1)
					break;
			}
			closedir(dir);
		}
		if (entries.empty()) {
			LogWarning(
			    "Unable to find DWARF-bearing file in bundle: %s\n",
			    input_pathname_.c_str());
			return false;
		}
		if (entries.size() > 1) {
			LogWarning("Too many DWARF files in bundle: %s\n",
			    input_pathname_.c_str());
			return false;
		}
		object_filename_ = dwarf_dir + "/" + entries[0];
	} else {
		object_filename_ = filename;
	}

	std::vector<uint8_t> contents;
	if (!ReadWholeFile(object_filename_, &contents)) {
		LogWarning("Error reading object file: %s: %s\n",
		    object_filename_.c_str(), strerror(errno));
		return false;
	}
	contents_ = std::move(contents);
	loaded_ = true;
	// The old selection points into object_files_, which is replaced below, so it is dropped first
	// and an architecture has to be chosen anew.
	selected_object_file_ = nullptr;

	mach_o::FatReader::Reporter fat_reporter(object_filename_);
	mach_o::FatReader fat_reader(&fat_reporter);
	if (!fat_reader.Read(contents_.data(), contents_.size()))
		return false;
	if (fat_reader.object_files().empty()) {
		LogWarning("Fat binary file contains *no* architectures: %s\n",
		    object_filename_.c_str());
		return false;
	}
	object_files_ = fat_reader.object_files();
	return true;
}

const SuperFatArch *
DumpSymbols::AvailableArchitectures(size_t *count) const
{
	*count = object_files_.size();
	// The array stays owned by this object and is valid until the next Read replaces it. With
	// nothing loaded the result is null and the count 0.
	return object_files_.empty() ? nullptr : object_files_.data();
}

// Leaves the choice to NXFindBestFatArch, which can accept a compatible subtype, when every entry
// fits the 32-bit fat_arch form. Otherwise it falls back to comparing type and subtype exactly.
const SuperFatArch *
DumpSymbols::FindBestMatchForArchitecture(
    int32_t cpu_type, int32_t cpu_subtype) const
{
	if (object_files_.empty())
		return nullptr;
	std::vector<fat_arch> fat_arch_vector;
	for (const SuperFatArch &file : object_files_) {
		fat_arch arch;
		// Stopping early leaves the vector shorter than object_files_, and the size comparison
		// below uses that to detect an entry that did not convert.
		if (!file.ConvertToFatArch(&arch))
			break;
		fat_arch_vector.push_back(arch);
	}
	if (fat_arch_vector.size() == object_files_.size()) {
		const fat_arch *best = NXFindBestFatArch(cpu_type, cpu_subtype,
		    fat_arch_vector.data(),
		    static_cast<uint32_t>(fat_arch_vector.size()));
		if (!best)
			return nullptr;
		// Both vectors have the same order, so the position of the match carries over: a hit on
		// the second fat_arch returns object_files_[1].
		return &object_files_[static_cast<size_t>(
		    best - fat_arch_vector.data())];
	}
	// Some object file lies beyond 4 GiB: only an exact match will do.
	for (const SuperFatArch &file : object_files_) {
		if (static_cast<int32_t>(file.cputype) == cpu_type &&
		    static_cast<int32_t>(file.cpusubtype) == cpu_subtype)
			return &file;
	}
	LogWarning(
	    "Failed to find an exact match for an object file with cpu type: "
	    "%d and cpu subtype: "
	    "%d. Furthermore, at least one object file is larger than 2**32.\n",
	    cpu_type, cpu_subtype);
	return nullptr;
}

bool
DumpSymbols::SetArchitecture(int32_t cpu_type, int32_t cpu_subtype)
{
	const SuperFatArch *best =
	    FindBestMatchForArchitecture(cpu_type, cpu_subtype);
	// When nothing matches, the earlier selection stays in force.
	if (!best)
		return false;
	selected_object_file_ = best;
	return true;
}

bool
DumpSymbols::SelectObjectFile(size_t index)
{
	if (index >= object_files_.size())
		return false;
	selected_object_file_ = &object_files_[index];
	return true;
}

// Computes the 16-byte identifier of the selected object file and returns its text form without
// hyphens, or an empty string on failure. An object file must already be selected, since the
// pointer is used unchecked. FileID works from the path, so the file is read again from disk
// rather than from contents_.
std::string
DumpSymbols::Identifier()
{
	os_mac::FileID file_id(object_filename_.c_str());
	unsigned char identifier_bytes[16];
	if (!file_id.MachoIdentifier(
	        static_cast<int32_t>(selected_object_file_->cputype),
	        static_cast<int32_t>(selected_object_file_->cpusubtype),
	        identifier_bytes)) {
		LogWarning("Unable to calculate UUID of mach-o binary %s!\n",
		    object_filename_.c_str());
		return "";
	}
	char identifier_string[40];
	os_mac::FileID::ConvertIdentifierToString(
	    identifier_bytes, identifier_string, sizeof(identifier_string));
	std::string compacted;
	for (const char *c = identifier_string; *c; ++c)
		if (*c != '-')
			compacted.push_back(*c);
	return compacted;
}

// Settles which object file to use and creates a module holding just its name, architecture and
// identifier. An explicit selection wins; next comes the sole object file, then the best match for
// the machine running this code. The selection made here persists in the object, and
// selected_object_name_ is set for the messages of later steps.
bool
DumpSymbols::CreateEmptyModule(std::unique_ptr<Module> *module)
{
	if (!selected_object_file_) {
		if (object_files_.size() == 1) {
			selected_object_file_ = &object_files_[0];
		} else {
			const NXArchInfo *local = NXGetLocalArchInfo();
			if (!SetArchitecture(
			        local->cputype, local->cpusubtype)) {
				LogWarning(
				    "%s: object file contains more than one "
				    "architecture, none of which match the "
				    "current architecture; specify an "
				    "architecture explicitly with '-a ARCH' to "
				    "resolve the ambiguity\n",
				    object_filename_.c_str());
				return false;
			}
		}
	}

	const NXArchInfo *selected_arch_info = DumpkitGetArchInfoFromCpuType(
	    static_cast<int32_t>(selected_object_file_->cputype),
	    static_cast<int32_t>(selected_object_file_->cpusubtype));
	if (!selected_arch_info)
		return false;
	std::string selected_arch_name = selected_arch_info->name;
	// The symbol file uses its own name for this architecture; others keep the name from the
	// architecture table.
	if (selected_arch_name == "i386")
		selected_arch_name = "x86";

	selected_object_name_ = object_filename_;
	// The architecture is added only for files with several, so that warnings tell them apart.
	if (object_files_.size() > 1)
		selected_object_name_ += ", architecture " + selected_arch_name;

	const std::string module_name = BaseName(object_filename_);
	const std::string identifier = Identifier();
	// Checked before "0" is appended, because afterwards a failed identifier would pass as the
	// non-empty id "0".
	if (identifier.empty())
		return false;
	*module = std::make_unique<Module>(
	    module_name, "mac", selected_arch_name, identifier + "0", "");
	return true;
}

// Runs the full conversion. On success the caller receives ownership of a raw Module pointer; on
// failure *out_module is left untouched and the unique_ptr frees the partly filled module.
bool
DumpSymbols::ReadSymbolData(Module **out_module)
{
	std::unique_ptr<Module> module;
	// Has to precede the reader setup, which depends on the selected_object_file_ and
	// selected_object_name_ it establishes.
	if (!CreateEmptyModule(&module))
		return false;
	if (!loaded_)
		return false;

	mach_o::Reader::Reporter reporter(selected_object_name_);
	mach_o::Reader reader(&reporter);
	const SuperFatArch &file = *selected_object_file_;
	// Offsets in the list count from the start of the whole file, so the reader is given just the
	// selected slice of contents_. It works on these bytes in place, and contents_ must not change
	// during the walk.
	if (!reader.Read(contents_.data() + file.offset,
	        static_cast<size_t>(file.size),
	        static_cast<int32_t>(file.cputype),
	        static_cast<int32_t>(file.cpusubtype)))
		return false;

	LoadCommandDumper dumper(
	    *this, module.get(), reader, symbol_data_, handle_inter_cu_refs_);
	if (!reader.WalkLoadCommands(&dumper))
		return false;

	*out_module = module.release();
	return true;
}

// Hands all sections to a FileContext shared by the compilation units, then parses the units in
// __debug_info one after another. Each unit gets a fresh handler and dispatcher, while the line
// reader, ranges reader and byte reader serve the whole loop.
void
DumpSymbols::ReadDwarf(Module *module, const mach_o::Reader &macho_reader,
    const mach_o::SectionMap &dwarf_sections, bool handle_inter_cu_refs) const
{
	dwarf2reader::ByteReader byte_reader(macho_reader.big_endian()
	        ? dwarf2reader::ENDIANNESS_BIG
	        : dwarf2reader::ENDIANNESS_LITTLE);
	DwarfCUToModule::FileContext file_context(
	    selected_object_name_, module, handle_inter_cu_refs);
	for (const auto &entry : dwarf_sections) {
		const mach_o::Section &section = entry.second;
		file_context.AddSectionToSectionMap(entry.first,
		    section.contents.start, section.contents.Size());
	}

	const dwarf2reader::SectionMap &sections = file_context.section_map();
	auto debug_info = sections.find("__debug_info");
	if (debug_info == sections.end()) {
		LogWarning(
		    "%s: __DWARF segment of file has no __debug_info section\n",
		    selected_object_name_.c_str());
		return;
	}
	DwarfLineReader line_reader(&byte_reader);
	// Stays null when there is no __debug_ranges section, and the unit handlers are then given a
	// null ranges reader.
	std::unique_ptr<DwarfRangesReader> ranges_handler;
	auto ranges = sections.find("__debug_ranges");
	if (ranges != sections.end())
		ranges_handler = std::make_unique<DwarfRangesReader>(
		    ranges->second.first, ranges->second.second, &byte_reader);

	const uint64_t debug_info_length = debug_info->second.second;
	uint64_t offset = 0;
	// A unit header that cannot be trusted ends the walk with a warning; the
	// identifier does not depend on DWARF, so the read goes on.
	try {
		// Start returns the length of the unit it parsed, which leads to the next one: units of
		// 0x40 and 0x60 bytes start at 0 and 0x40, and the loop ends at 0xa0.
		while (offset < debug_info_length) {
			DwarfCUToModule::WarningReporter reporter(
			    selected_object_name_, offset);
			DwarfCUToModule root_handler(&file_context,
			    &line_reader, ranges_handler.get(), &reporter);
			dwarf2reader::DIEDispatcher die_dispatcher(
			    &root_handler);
			dwarf2reader::CompilationUnit dwarf_reader(
			    selected_object_name_, sections, offset,
			    &byte_reader, &die_dispatcher);
			const uint64_t length = dwarf_reader.Start();
			// The second test catches a sum that wraps: offset 0x100 plus length
			// 0xffffffffffffff00 gives 0, which would restart the walk at the first unit and never
			// end.
			if (length == 0 || offset + length <= offset) {
				LogWarning("%s: DWARF unit at __debug_info "
				           "offset 0x%" PRIx64
				           " does not advance; the remaining "
				           "units are skipped\n",
				    selected_object_name_.c_str(), offset);
				break;
			}
			offset += length;
		}
	} catch (const dwarf2reader::MalformedDwarf &) {
		LogWarning("%s: malformed DWARF unit header at __debug_info "
		           "offset 0x%" PRIx64
		           "; the remaining units are skipped\n",
		    selected_object_name_.c_str(), offset);
	}
}

// Converts one call frame section into stack frame entries of the module. `eh_frame` tells the
// parser which of the two formats it has, true for __eh_frame and false for __debug_frame. It
// returns false only for an architecture with no register table; problems inside the section go to
// the reporters.
bool
DumpSymbols::ReadCFI(Module *module, const mach_o::Reader &macho_reader,
    const mach_o::Section &section, bool eh_frame) const
{
	std::vector<std::string> register_names;
	// Frame rules name registers by number, and the numbering differs per architecture, so the
	// table must match the CPU type before parsing starts.
	switch (macho_reader.cpu_type()) {
	case CPU_TYPE_X86:
		register_names = DwarfCFIToModule::RegisterNames::I386();
		break;
	case CPU_TYPE_ARM:
		register_names = DwarfCFIToModule::RegisterNames::ARM();
		break;
	case CPU_TYPE_X86_64:
		register_names = DwarfCFIToModule::RegisterNames::X86_64();
		break;
	case CPU_TYPE_ARM64:
		register_names = DwarfCFIToModule::RegisterNames::ARM64();
		break;
	default: {
		const NXArchInfo *arch = DumpkitGetArchInfoFromCpuType(
		    macho_reader.cpu_type(), macho_reader.cpu_subtype());
		LogWarning(
		    "%s: cannot convert DWARF call frame information for ",
		    selected_object_name_.c_str());
		if (arch)
			LogWarning("architecture '%s'", arch->name);
		else
			LogWarning("architecture %d,%d",
			    macho_reader.cpu_type(),
			    macho_reader.cpu_subtype());
		LogWarning(" to Dumpkit symbol file: no register name table\n");
		return false;
	}
	}

	DwarfCFIToModule::Reporter module_reporter(
	    selected_object_name_, section.section_name);
	DwarfCFIToModule handler(module, register_names, &module_reporter);
	dwarf2reader::ByteReader byte_reader(macho_reader.big_endian()
	        ? dwarf2reader::ENDIANNESS_BIG
	        : dwarf2reader::ENDIANNESS_LITTLE);
	// Frame data holds address-sized fields, so the width has to be set before the parser runs.
	byte_reader.SetAddressSize(macho_reader.bits_64() ? 8 : 4);
	// Pointers relative to the section resolve to load addresses.
	byte_reader.SetCFIDataBase(section.address, section.contents.start);
	dwarf2reader::CallFrameInfo::Reporter dwarf_reporter(
	    selected_object_name_, section.section_name);
	dwarf2reader::CallFrameInfo cfi(section.contents.start,
	    section.contents.Size(), &byte_reader, &handler, &dwarf_reporter,
	    eh_frame);
	cfi.set_aarch64(macho_reader.cpu_type() == CPU_TYPE_ARM64);
	cfi.Start();
	// Called after Start, once the handler has seen the entire section.
	module_reporter.Summarize();
	return true;
}

} // namespace dumpkit
