/*
 * Builds the module's functions and line rows from the debug entries of one unit at a time.
 * Handlers for scopes and functions follow the entry tree, each passing its qualified name down
 * through a DIEContext, and function handlers leave their results in the unit's CUContext.
 * Finish() then reads the line program, splits its rows among the functions and passes both to the
 * module. The file's string pool and its tables of declarations and abstract origins are shared by
 * the units; a reference resolves only if its target was recorded earlier.
 */
#include "common/dwarf_cu_to_module.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include "common/dwarf/range_list_reader.h"

namespace dumpkit {

using namespace dwarf2reader;

// Deeply nested scopes would otherwise cost memory quadratic in the depth:
// every open scope holds its full qualified name.
static const unsigned kMaxScopeDepth = 256;
static const size_t kMaxScopeNameLength = 16 * 1024;

namespace {

// The names the handlers keep, each stored once for the whole file in large
// blocks; handlers, scopes and the declaration reference and origin tables refer to
// the stored bytes, which never move.
class StringPool {
public:
	// Equal strings give a view of the same stored bytes, valid as long as the pool lives. An
	// empty string takes no storage and gives a null view.
	std::string_view
	Add(std::string_view s)
	{
		if (s.empty())
			return std::string_view();
		auto it = index_.find(s);
		if (it != index_.end())
			return *it;
		std::string_view stored = Store(s);
		// The index must hold the stored copy, since the bytes behind s belong to the caller and
		// may go away.
		index_.insert(stored);
		return stored;
	}

private:
	static constexpr size_t kBlockSize = 64 * 1024;

	std::string_view
	Store(std::string_view s)
	{
		char *at;
		// Strings over 64 * 1024 / 8 = 8192 bytes get an allocation of their own, so starting a
		// new block wastes less than 8192 bytes at the end of the old one.
		if (s.size() > kBlockSize / 8) {
			large_.push_back(std::make_unique<char[]>(s.size()));
			at = large_.back().get();
		} else {
			if (blocks_.empty() || kBlockSize - used_ < s.size()) {
				// Growing the vector moves the pointers and not the blocks, so earlier views stay
				// good.
				blocks_.push_back(
				    std::make_unique<char[]>(kBlockSize));
				used_ = 0;
			}
			at = blocks_.back().get() + used_;
			used_ += s.size();
		}
		memcpy(at, s.data(), s.size());
		return std::string_view(at, s.size());
	}

	std::vector<std::unique_ptr<char[]>> blocks_, large_;
	// Bytes taken in the last block; earlier blocks are not filled further.
	size_t used_ = 0;
	std::unordered_set<std::string_view> index_;
};

// Records by entry offset, held flat. Entries are met in offset order, so
// records are appended; a smaller offset (a split unit's own section) is
// put in its place.
template <typename T>
class OffsetTable {
public:
	// The result points into the table, and an insertion in the middle or Clear() can invalidate
	// it, so callers copy the record.
	const T *
	Find(uint64_t offset) const
	{
		auto it = LowerBound(offset);
		return it != records_.end() && it->first == offset ? &it->second
		                                                   : nullptr;
	}
	void
	Set(uint64_t offset, const T &value)
	{
		// Appending only past the last offset keeps the records sorted, which the binary search
		// relies on. With 10 and 30 present, 40 is appended, 20 goes between them and a second 30
		// overwrites the first.
		if (records_.empty() || records_.back().first < offset) {
			records_.emplace_back(offset, value);
			return;
		}
		auto it = LowerBound(offset);
		if (it != records_.end() && it->first == offset)
			it->second = value;
		else
			records_.emplace(it, offset, value);
	}
	void
	Clear()
	{
		records_.clear();
	}

private:
	typename std::deque<std::pair<uint64_t, T>>::const_iterator
	LowerBound(uint64_t offset) const
	{
		return std::lower_bound(records_.begin(), records_.end(),
		    offset,
		    [](const auto &r, uint64_t o) { return r.first < o; });
	}
	typename std::deque<std::pair<uint64_t, T>>::iterator
	LowerBound(uint64_t offset)
	{
		return std::lower_bound(records_.begin(), records_.end(),
		    offset,
		    [](const auto &r, uint64_t o) { return r.first < o; });
	}
	std::deque<std::pair<uint64_t, T>> records_;
};

} // namespace

// State that outlives a single unit. The records hold views into strings, so the pool has to live
// as long as they do.
struct DwarfCUToModule::FilePrivate {
	StringPool strings;
	OffsetTable<DeclarationRef> declaration_refs;
	OffsetTable<AbstractOrigin> origins;
	bool warned_unsupported_version = false;
};

DwarfCUToModule::FileContext::FileContext(
    const std::string &filename, Module *module, bool handle_inter_cu_refs)
    : filename_(filename), module_(module),
      handle_inter_cu_refs_(handle_inter_cu_refs),
      file_private_(std::make_unique<FilePrivate>())
{}

DwarfCUToModule::FileContext::~FileContext() = default;

void
DwarfCUToModule::FileContext::AddSectionToSectionMap(
    const std::string &name, const uint8_t *contents, uint64_t length)
{
	// The bytes are not copied and must stay in place while units are read. Adding a name again
	// replaces its earlier contents.
	section_map_[name] = std::make_pair(contents, length);
}

void
DwarfCUToModule::FileContext::ClearDeclarationRefs()
{
	// When references between units are followed, a later unit may still name these declarations,
	// so they are kept; otherwise each unit's records can go once it is finished.
	if (!handle_inter_cu_refs_)
		file_private_->declaration_refs.Clear();
}

bool
DwarfCUToModule::FileContext::IsUnhandledInterCUReference(
    uint64_t offset, uint64_t compilation_unit_start) const
{
	// Offsets below the unit's start lie in an earlier unit, whose declarations are gone when such
	// references are not followed.
	return !handle_inter_cu_refs_ && offset < compilation_unit_start;
}

// ---- Contexts ----

struct DwarfCUToModule::CUContext {
	CUContext(FileContext *file_context, WarningReporter *reporter,
	    RangesHandler *ranges_handler)
	    : file_context(file_context), reporter(reporter),
	      ranges_handler(ranges_handler)
	{}
	~CUContext()
	{
		// Functions already given to the module have been taken out of the list, so this frees the
		// ones that never got there, such as those of an assembly unit.
		for (Module::Function *f : functions)
			delete f;
	}
	FileContext *file_context;
	WarningReporter *reporter;
	RangesHandler *ranges_handler;
	// Applies to units that give no language.
	const Language *language = Language::CPlusPlus;
	uint64_t low_pc = 0;
	dwarf2reader::UnitTables
	    tables; // of the unit whose entries are being read
	std::vector<Module::Function *>
	    functions; // owned until handed to the module
};

struct DwarfCUToModule::DIEContext {
	std::string_view name; // pooled
	unsigned depth = 0;
};

// ---- Entry handlers ----

class DwarfCUToModule::GenericDIEHandler : public DIEHandler {
public:
	GenericDIEHandler(
	    CUContext *cu_context, DIEContext *parent_context, uint64_t offset)
	    : cu_context_(cu_context), parent_context_(parent_context),
	      offset_(offset)
	{}

	void
	ProcessAttributeUnsigned(
	    DwarfAttribute attr, DwarfForm form, uint64_t data) override
	{
		if (attr == DW_AT_declaration)
			declaration_ = data != 0;
	}
	void ProcessAttributeReference(
	    DwarfAttribute attr, DwarfForm form, uint64_t data) override;
	void ProcessAttributeString(DwarfAttribute attr, DwarfForm form,
	    std::string_view data) override;

protected:
	std::string ComputeQualifiedName();
	std::string_view
	AddStringToPool(std::string_view str)
	{
		return cu_context_->file_context->file_private_->strings.Add(
		    str);
	}
	FilePrivate *
	file_private()
	{
		return cu_context_->file_context->file_private_.get();
	}

	CUContext *cu_context_;
	// Points into the parent's handler or the unit, which must therefore outlive this handler.
	DIEContext *parent_context_;
	uint64_t offset_;
	bool declaration_ = false;
	// Also true when the qualified name was copied from a declaration that had a linkage name.
	bool name_from_linkage_ = false;
	std::optional<DeclarationRef>
	    declaration_ref_; // a copy: the table may grow
	// Pooled.
	std::string_view name_attribute_;
	std::string_view demangled_name_;
	std::string_view raw_name_;
};

void
DwarfCUToModule::GenericDIEHandler::ProcessAttributeReference(
    DwarfAttribute attr, DwarfForm form, uint64_t data)
{
	if (attr != DW_AT_declaration_ref)
		return;
	FileContext *fc = cu_context_->file_context;
	// Checked ahead of the lookup so that the report says why the declaration cannot be found.
	if (fc->IsUnhandledInterCUReference(
	        data, cu_context_->reporter->cu_offset())) {
		cu_context_->reporter->UnhandledInterCUReference(offset_, data);
		return;
	}
	if (const DeclarationRef *found =
	        file_private()->declaration_refs.Find(data))
		declaration_ref_ = *found;
	else
		cu_context_->reporter->UnknownDeclarationRef(offset_, data);
}

void
DwarfCUToModule::GenericDIEHandler::ProcessAttributeString(
    DwarfAttribute attr, DwarfForm form, std::string_view data)
{
	switch (attr) {
	case DW_AT_name:
		name_attribute_ = AddStringToPool(data);
		break;
	case DW_AT_linkage_name:
	case DW_AT_MIPS_linkage_name: {
		std::string demangled;
		const std::string mangled(data);
		// A demangled name is complete in itself. Failures are reported, while any other result
		// short of success quietly keeps the raw name, which serves when neither the entry nor a
		// declaration supplies a plain one.
		Language::DemangleResult result =
		    cu_context_->language->DemangleName(mangled, &demangled);
		if (result == Language::kDemangleSuccess) {
			demangled_name_ = AddStringToPool(demangled);
			break;
		}
		if (result == Language::kDemangleFailure)
			cu_context_->reporter->DemangleError(mangled);
		demangled_name_ = std::string_view();
		raw_name_ = AddStringToPool(data);
		break;
	}
	default:
		break;
	}
}

// Picks the best name known once the attributes are in, and records it under this entry's offset
// for later entries that refer here. A full name from demangling, the entry's own or its
// declaration's, wins over one assembled from the enclosing scope. Without any name the result is
// empty and nothing is recorded.
std::string
DwarfCUToModule::GenericDIEHandler::ComputeQualifiedName()
{
	auto &specs = file_private()->declaration_refs;
	// Every name here is pooled, so records share the pool's bytes.
	std::string_view qualified;
	if (!demangled_name_.empty())
		qualified = demangled_name_;
	else if (declaration_ref_)
		qualified = declaration_ref_->qualified_name;
	if (!qualified.empty()) {
		name_from_linkage_ = true;
		if (declaration_)
			specs.Set(offset_, DeclarationRef{qualified, {}, {}});
		return std::string(qualified);
	}
	std::string_view unqualified;
	bool have_unqualified = true;
	if (!name_attribute_.empty())
		unqualified = name_attribute_;
	else if (declaration_ref_)
		unqualified = declaration_ref_->unqualified_name;
	else if (!raw_name_.empty())
		unqualified = raw_name_;
	else
		have_unqualified = false;
	if (!have_unqualified)
		return std::string();
	// A member function defined outside its class sits at an outer level of the tree, so its scope
	// has to come from the declaration: a definition of f at unit level that refers to a
	// declaration inside ns::C is placed in ns::C.
	const std::string_view enclosing = declaration_ref_
	    ? declaration_ref_->enclosing_name
	    : parent_context_->name;
	// Stores the two parts rather than the joined name, because the join depends on the unit's
	// language and both parts are already pooled.
	specs.Set(offset_, DeclarationRef{{}, enclosing, unqualified});
	return cu_context_->language->MakeQualifiedName(
	    std::string(enclosing), std::string(unqualified));
}

namespace {

// Forms whose value is an address rather than an offset from low_pc.
bool
IsAddressForm(DwarfForm form)
{
	// For DW_AT_high_pc, the forms not listed here are taken as a length from low_pc.
	switch (form) {
	case DW_FORM_addr:
	case DW_FORM_GNU_addr_index:
	case DW_FORM_addrx:
	case DW_FORM_addrx1:
	case DW_FORM_addrx2:
	case DW_FORM_addrx3:
	case DW_FORM_addrx4:
		return true;
	default:
		return false;
	}
}

} // namespace

// Gathers the name and code ranges of one function entry. An entry with code becomes a
// Module::Function; an inline entry without code leaves its name in the origins table, where the
// entries of its concrete copies find it through DW_AT_abstract_origin.
class DwarfCUToModule::FuncHandler : public GenericDIEHandler {
public:
	using GenericDIEHandler::GenericDIEHandler;

	void
	ProcessAttributeUnsigned(
	    DwarfAttribute attr, DwarfForm form, uint64_t data) override
	{
		switch (attr) {
		case DW_AT_low_pc:
			low_pc_ = data;
			break;
		case DW_AT_high_pc:
			high_pc_ = data;
			// The form is kept and interpreted in Finish(), since low_pc may arrive after high_pc.
			high_pc_form_ = form;
			break;
		case DW_AT_ranges:
			ranges_ = data;
			has_ranges_ = true;
			break;
		case DW_AT_inline:
			inline_ = true;
			break;
		default:
			GenericDIEHandler::ProcessAttributeUnsigned(
			    attr, form, data);
			break;
		}
	}
	void
	ProcessAttributeSigned(
	    DwarfAttribute attr, DwarfForm form, int64_t data) override
	{
		if (attr == DW_AT_inline)
			inline_ = true;
	}
	void
	ProcessAttributeReference(
	    DwarfAttribute attr, DwarfForm form, uint64_t data) override
	{
		if (attr != DW_AT_abstract_origin) {
			GenericDIEHandler::ProcessAttributeReference(
			    attr, form, data);
			return;
		}
		if (const AbstractOrigin *found =
		        file_private()->origins.Find(data))
			abstract_origin_ = *found;
		else
			cu_context_->reporter->UnknownAbstractOrigin(
			    offset_, data);
	}
	bool
	EndAttributes() override
	{
		// Has to wait for the last attribute, because names and references can come in any order.
		// The abstract origin's name is a fallback for concrete copies that carry none.
		name_ = ComputeQualifiedName();
		if (name_.empty() && abstract_origin_)
			name_ = std::string(abstract_origin_->name);
		child_context_.depth = parent_context_->depth + 1;
		// Bounds nesting: a function whose child depth would reach 256 answers false.
		return child_context_.depth < kMaxScopeDepth;
	}
	// Types declared inside the function (lambdas, local classes) hold the
	// definitions of their member functions.
	DIEHandler *FindChildHandler(uint64_t offset, DwarfTag tag) override;
	void Finish() override;

private:
	DIEContext child_context_; // its name is pooled when a child needs it
	// A separate flag, because an empty name is a valid result and cannot show whether the work
	// was done.
	bool child_context_named_ = false;
	std::string name_;
	uint64_t low_pc_ = 0;
	uint64_t high_pc_ = 0;
	DwarfForm high_pc_form_ = DW_FORM_addr;
	uint64_t ranges_ = 0;
	bool has_ranges_ = false;
	std::optional<AbstractOrigin> abstract_origin_;
	bool inline_ = false;
};

void
DwarfCUToModule::FuncHandler::Finish()
{
	std::vector<Module::Range> ranges;
	// The unit's version decides the format: from 5 on the ranges are in .debug_rnglists, before
	// that the ranges handler reads them.
	if (has_ranges_ && cu_context_->tables.version >= 5) {
		std::vector<std::pair<uint64_t, uint64_t>> pairs;
		if (ReadRangeListV5(cu_context_->tables, ranges_,
		        cu_context_->low_pc, &pairs)) {
			// Empty and reversed pairs are dropped, which also keeps the unsigned subtraction from
			// wrapping.
			for (const auto &[begin, end] : pairs)
				if (end > begin)
					ranges.emplace_back(begin, end - begin);
			// The first range gives the function its address below, so the lowest must come first.
			std::stable_sort(ranges.begin(), ranges.end(),
			    [](const Module::Range &a, const Module::Range &b) {
				    return a.address < b.address;
			    });
		} else {
			cu_context_->reporter->MalformedRangeList(ranges_);
		}
	} else if (has_ranges_) {
		if (!cu_context_->ranges_handler) {
			cu_context_->reporter->MissingRanges();
		} else if (!cu_context_->ranges_handler->ReadRanges(
		               ranges_, cu_context_->low_pc, &ranges)) {
			// Ranges read before the failure are thrown away, so the function counts as having no
			// code.
			ranges.clear();
			cu_context_->reporter->MalformedRangeList(ranges_);
		}
	} else {
		// With low_pc 0x1000 and a constant high_pc of 0x40, the end becomes 0x1040 and the size
		// 0x40. An entry with neither attribute has size 0 and makes no function.
		if (!IsAddressForm(high_pc_form_))
			high_pc_ += low_pc_;
		ranges.emplace_back(low_pc_, high_pc_ - low_pc_);
	}
	Module::Address total = 0;
	for (const auto &r : ranges)
		total += r.size;
	if (total != 0) {
		low_pc_ = ranges.front().address;
		if (name_.empty()) {
			cu_context_->reporter->UnnamedFunction(offset_);
			name_ = "<name omitted>";
		}
		if (low_pc_ == 0)
			return; // code at address 0 was discarded by the linker
		auto *function =
		    new Module::Function(std::move(name_), low_pc_);
		function->name_from_linkage = name_from_linkage_;
		function->ranges = std::move(ranges);
		// The context owns the function from here until the unit's Finish() passes it on.
		cu_context_->functions.push_back(function);
	} else if (inline_) {
		// The name is pooled because name_ goes away with this handler while the record stays for
		// later entries.
		file_private()->origins.Set(
		    offset_, AbstractOrigin{AddStringToPool(name_)});
	}
}

// Handles classes, structures, unions, namespaces and modules. It makes no output of its own: it
// works out the scope's qualified name and lends it to the handlers of the entries inside.
class DwarfCUToModule::NamedScopeHandler : public GenericDIEHandler {
public:
	NamedScopeHandler(CUContext *cu_context, DIEContext *parent_context,
	    uint64_t offset, DwarfTag tag)
	    : GenericDIEHandler(cu_context, parent_context, offset), tag_(tag)
	{}

	bool
	EndAttributes() override
	{
		// Names inside an unnamed namespace keep their enclosing scopes, in the
		// form demanglers print.
		if (tag_ == DW_TAG_namespace && name_attribute_.empty() &&
		    !declaration_ref_)
			name_attribute_ =
			    AddStringToPool("(anonymous namespace)");
		// Children hold a view of this name, so it needs pooled storage and not the temporary
		// string. Computing it also records the scope in the declaration table.
		child_context_.name = AddStringToPool(ComputeQualifiedName());
		child_context_.depth = parent_context_->depth + 1;
		// A name of exactly 16384 bytes still passes; beyond that, or at depth 256, the scope
		// answers false.
		return child_context_.depth < kMaxScopeDepth &&
		    child_context_.name.size() <= kMaxScopeNameLength;
	}
	DIEHandler *
	FindChildHandler(uint64_t offset, DwarfTag tag) override
	{
		switch (tag) {
		case DW_TAG_class_type:
		case DW_TAG_structure_type:
		case DW_TAG_union_type:
		case DW_TAG_namespace:
			return new NamedScopeHandler(
			    cu_context_, &child_context_, offset, tag);
		case DW_TAG_subprogram:
			return new FuncHandler(
			    cu_context_, &child_context_, offset);
		default:
			return nullptr;
		}
	}

private:
	DwarfTag tag_;
	DIEContext child_context_;
};

DIEHandler *
DwarfCUToModule::FuncHandler::FindChildHandler(uint64_t offset, DwarfTag tag)
{
	// Done at the first child, so a function without children adds no name here. It relies on
	// Finish() coming after the children, as that moves name_ away.
	if (!child_context_named_) {
		child_context_.name = AddStringToPool(name_);
		child_context_named_ = true;
	}
	// Only types are followed; blocks, variables and nested functions get no handler.
	switch (tag) {
	case DW_TAG_class_type:
	case DW_TAG_structure_type:
	case DW_TAG_union_type:
		return new NamedScopeHandler(
		    cu_context_, &child_context_, offset, tag);
	default:
		return nullptr;
	}
}

// ---- The unit ----

DwarfCUToModule::DwarfCUToModule(FileContext *file_context,
    LineToModuleHandler *line_reader, RangesHandler *ranges_handler,
    WarningReporter *reporter)
    : line_reader_(line_reader), cu_context_(std::make_unique<CUContext>(
                                     file_context, reporter, ranges_handler)),
      child_context_(std::make_unique<DIEContext>())
{}

DwarfCUToModule::~DwarfCUToModule() = default;

bool
DwarfCUToModule::StartCompilationUnit(uint64_t offset, uint8_t address_size,
    uint8_t offset_size, uint64_t cu_length, uint8_t dwarf_version)
{
	return dwarf_version >= 2;
}

bool
DwarfCUToModule::StartRootDIE(uint64_t offset, DwarfTag tag)
{
	// A skeleton unit is accepted too, as it carries attributes for code whose entries are in a
	// split unit.
	return tag == DW_TAG_compile_unit || tag == DW_TAG_skeleton_unit;
}

void
DwarfCUToModule::SetUnitTables(const dwarf2reader::UnitTables &tables)
{
	// Has to be set before functions finish, since their DWARF 5 range lists are read through
	// these tables.
	cu_context_->tables = tables;
}

void
DwarfCUToModule::UnsupportedVersion(uint64_t offset, uint16_t version)
{
	FilePrivate *fp = cu_context_->file_context->file_private_.get();
	// The flag belongs to the file, so many units of an unsupported version give one warning.
	if (fp->warned_unsupported_version)
		return;
	fp->warned_unsupported_version = true;
	cu_context_->reporter->UnsupportedVersion(offset, version);
}

void
DwarfCUToModule::SetLanguage(uint64_t language)
{
	switch (language) {
	case DW_LANG_Rust:
		cu_context_->language = Language::Rust;
		break;
	case DW_LANG_Mips_Assembler:
		cu_context_->language = Language::Assembler;
		break;
	case DW_LANG_Java:
		cu_context_->language = Language::Java;
		break;
	// Every language without its own case, C among them, is treated as C++.
	default:
		cu_context_->language = Language::CPlusPlus;
		break;
	}
}

void
DwarfCUToModule::ProcessAttributeUnsigned(
    DwarfAttribute attr, DwarfForm form, uint64_t data)
{
	switch (attr) {
	case DW_AT_stmt_list:
		// Only the offset is noted here; the rows are read in Finish(), when the functions they
		// belong to are known.
		has_source_line_info_ = true;
		source_line_offset_ = data;
		break;
	case DW_AT_low_pc:
		cu_context_->low_pc = data;
		break;
	case DW_AT_language:
		SetLanguage(data);
		break;
	default:
		break;
	}
}

void
DwarfCUToModule::ProcessAttributeSigned(
    DwarfAttribute attr, DwarfForm form, int64_t data)
{
	if (attr == DW_AT_language)
		SetLanguage(static_cast<uint64_t>(data));
}

void
DwarfCUToModule::ProcessAttributeString(
    DwarfAttribute attr, DwarfForm form, std::string_view data)
{
	if (attr == DW_AT_name)
		cu_context_->reporter->SetCUName(std::string(data));
	else if (attr == DW_AT_comp_dir)
		line_reader_->StartCompilationUnit(std::string(data));
}

DIEHandler *
DwarfCUToModule::FindChildHandler(uint64_t offset, DwarfTag tag)
{
	switch (tag) {
	case DW_TAG_class_type:
	case DW_TAG_structure_type:
	case DW_TAG_union_type:
	case DW_TAG_module:
	case DW_TAG_namespace:
		return new NamedScopeHandler(
		    cu_context_.get(), child_context_.get(), offset, tag);
	case DW_TAG_subprogram:
		return new FuncHandler(
		    cu_context_.get(), child_context_.get(), offset);
	default:
		return nullptr;
	}
}

void
DwarfCUToModule::ReadSourceLines(uint64_t offset)
{
	const SectionMap &sections = cu_context_->file_context->section_map();
	// The two names are the ELF and Mach-O spellings of the same section.
	const auto *sec = FindSection(sections, ".debug_line", "__debug_line");
	if (!sec) {
		cu_context_->reporter->MissingSection(".debug_line");
		return;
	}
	// An offset equal to the size is refused too, so at least one byte is left and the subtraction
	// below cannot wrap.
	if (offset >= sec->second) {
		cu_context_->reporter->BadLineInfoOffset(offset);
		return;
	}
	const auto *str = FindSection(sections, ".debug_str", "__debug_str");
	const auto *line_str =
	    FindSection(sections, ".debug_line_str", "__debug_line_str");
	// A missing string section is passed as null with size 0. This comes before ReadProgram(),
	// which may need the strings for file names.
	line_reader_->SetStringSections(str ? str->first : nullptr,
	    str ? str->second : 0, line_str ? line_str->first : nullptr,
	    line_str ? line_str->second : 0);
	line_reader_->ReadProgram(sec->first + offset, sec->second - offset,
	    cu_context_->file_context->module(), &lines_);
}

namespace {

// One contiguous piece of a function; a function split into several ranges appears once for each.
struct FunctionRange {
	Module::Address address;
	Module::Address size;
	Module::Function *function;
};

template <typename T>
bool
Within(const T &item, Module::Address address)
{
	// One unsigned comparison covers both ends. For address 0x100 and size 0x10, 0x10f gives 0xf
	// and is inside, 0x110 gives 0x10 and is not, and 0xff wraps to a huge value and is not. No
	// end address is computed, so an item at the top of the address space works too.
	return address - item.address < item.size;
}

} // namespace

// Sweeps upward through two sorted lists, function ranges and line rows, cutting rows wherever a
// range starts or ends. Take a range 0x100 to 0x110 and a row 0x108 to 0x120: 0x100 to 0x108 is
// reported as code without lines, 0x108 to 0x110 goes to the function, and 0x110 to 0x120 becomes
// a loose row.
void
DwarfCUToModule::AssignLinesToFunctions()
{
	auto &functions = cu_context_->functions;
	WarningReporter *reporter = cu_context_->reporter;
	std::stable_sort(functions.begin(), functions.end(),
	    Module::Function::CompareByAddress);
	std::stable_sort(
	    lines_.begin(), lines_.end(), Module::Line::CompareByAddress);
	std::vector<FunctionRange> ranges;
	for (Module::Function *f : functions)
		for (const auto &r : f->ranges)
			if (r.size != 0)
				ranges.push_back({r.address, r.size, f});
	std::stable_sort(ranges.begin(), ranges.end(),
	    [](const FunctionRange &a, const FunctionRange &b) {
		    return a.address < b.address;
	    });

	// The rows, or parts of rows, that no function covers.
	std::vector<Module::Line> loose;
	// These are compared by address to recognise the same item again, so lines_ must not change
	// during the sweep.
	const Module::Function *last_function_cited = nullptr;
	const Module::Line *last_line_cited = nullptr;
	const Module::Line *last_line_used = nullptr;
	size_t ri = 0, li = 0;
	auto range_at = [&]() -> const FunctionRange * {
		return ri < ranges.size() ? &ranges[ri] : nullptr;
	};
	auto line_at = [&]() -> const Module::Line * {
		return li < lines_.size() ? &lines_[li] : nullptr;
	};
	const FunctionRange *range = range_at();
	const Module::Line *line = line_at();
	if (!range && !line)
		return;
	Module::Address current = range && line
	    ? std::min(range->address, line->address)
	    : range ? range->address
	            : line->address;
	while (range || line) {
		Module::Address next;
		// The start alone is tested, because the loops at the bottom have already passed over
		// every range and row that ends at or before current.
		bool in_range = range && current >= range->address;
		bool in_line = line && current >= line->address;
		if (in_range && in_line) {
			Module::Address to_range_end =
			    range->address + range->size - current;
			Module::Address to_line_end =
			    line->address + line->size - current;
			Module::Address length =
			    std::min(to_range_end, to_line_end);
			Module::Line piece = *line;
			piece.address = current;
			piece.size = length;
			range->function->lines.push_back(piece);
			next = current + length;
			last_line_used = line;
		} else if (in_range) {
			// A function with several bare stretches in a row is reported once.
			if (range->function != last_function_cited) {
				reporter->UncoveredFunction(*range->function);
				last_function_cited = range->function;
			}
			next = line && Within(*range, line->address)
			    ? line->address
			    : range->address + range->size;
		} else if (in_line) {
			// The tail of a row already partly used, reaching exactly to the next range, is taken
			// as padding between functions and not reported. With a row 0x100 to 0x120 and the
			// next range at 0x120, 0x120 - 0x100 equals the size 0x20. The tail still becomes a
			// loose row.
			bool continues = range && line == last_line_used &&
			    range->address - line->address == line->size;
			if (line != last_line_cited && !continues) {
				reporter->UncoveredLine(*line);
				last_line_cited = line;
			}
			next = range && Within(*line, range->address)
			    ? range->address
			    : line->address + line->size;
			Module::Line piece = *line;
			piece.address = current;
			piece.size = next - current;
			// Rows at address 0 are dropped, in line with the functions discarded there.
			if (next > current && current != 0)
				loose.push_back(piece);
		} else {
			// Nothing covers current, so jump to whichever item starts next.
			next = range && line
			    ? std::min(range->address, line->address)
			    : range ? range->address
			            : line->address;
		}
		// An end that wraps past the top of the address space gives a smaller next; without this
		// stop the sweep might never finish.
		if (next <= current)
			break;
		// Keeps a range that next lies in or has not reached, and passes over the others. Where
		// two ranges cover the same bytes, the first in order therefore receives the rows.
		while (
		    range && !(next < range->address || Within(*range, next))) {
			ri++;
			range = range_at();
		}
		while (line && !(next < line->address || Within(*line, next))) {
			li++;
			line = line_at();
		}
		current = next;
	}
	// The module keeps these rows until it is written: no spare capacity.
	for (Module::Function *f : functions)
		f->lines.shrink_to_fit();
	cu_context_->file_context->module()->AddLooseLines(loose);
}

void
DwarfCUToModule::Finish()
{
	if (!cu_context_->language->HasFunctions()) {
		// An assembly unit's rows wait for the symbols of their functions,
		// which its own names, in the order it gives them, name.
		for (const Module::Function *f : cu_context_->functions)
			if (!f->name.empty())
				cu_context_->file_context->module()
				    ->AddAssemblyName(f->address, f->name);
		// No rows are assigned to functions here; all go to the module as loose rows. The
		// functions stay in the context, which frees them.
		if (has_source_line_info_) {
			ReadSourceLines(source_line_offset_);
			cu_context_->file_context->module()->AddLooseLines(
			    lines_);
			lines_.clear();
		}
		return;
	}
	if (has_source_line_info_)
		ReadSourceLines(source_line_offset_);
	// Must follow the reading of the rows and come before the functions are handed over, since the
	// sweep writes into them.
	AssignLinesToFunctions();
	Module *module = cu_context_->file_context->module();
	auto &functions = cu_context_->functions;
	for (size_t i = 0; i < functions.size(); i++) {
		Module::Function *f = functions[i];
		// The slot is cleared before the module receives the pointer, so the context can never
		// free a function the module holds.
		functions[i] = nullptr;
		module->AddFunction(f);
	}
	// Finish() can run again for a split unit, and the sweep would dereference the null slots left
	// by the loop.
	functions.clear();
	// A skeleton unit finishes before its split unit, which finishes again with
	// the same line program: read it afresh each time.
	lines_.clear();
	cu_context_->file_context->ClearDeclarationRefs();
}

} // namespace dumpkit
