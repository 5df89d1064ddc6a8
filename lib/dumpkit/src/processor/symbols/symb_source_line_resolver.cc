// Lookups of SYMB modules: binary searches over the mapped, validated file,
// one record copied at a time. Nothing is allocated but the results (and, for
// inline frames, a nesting map of the one function hit).
#include <memory>
#include <vector>

#include "common/symb.h"
#include "dumpkit/processor/minidump/code_module.h"
#include "dumpkit/processor/symbols/stack_frame.h"
#include "processor/symbols/basic_module.h"
#include "processor/symbols/cfi_frame_info.h"

namespace dumpkit {
namespace {

// A table whose offset or count is 0 is empty.
struct Table {
	// The stride is kept apart from the record type because function records grow with the file
	// version, and a search may read just the leading part of each.
	uint64_t offset, count, stride;
	bool
	empty() const
	{
		return offset == 0 || count == 0;
	}
};

// The record whose [start, start + size) holds key, both compared as 32-bit
// values (a range whose 32-bit end wraps never matches).
template <typename Rec, typename RangeOf>
bool
SearchRange(const SymbImage &img, const Table &t, uint32_t key,
    RangeOf range_of, Rec *out)
{
	if (t.empty())
		return false;
	// Needs records sorted by start and free of overlap. With ranges of size 8 at 0x10, 0x20 and
	// 0x30, key 0x22 hits the middle one at the first step, while 0x2a moves lo to 2, then hi to
	// 2, and ends as a miss.
	uint64_t lo = 0, hi = t.count;
	while (lo < hi) {
		const uint64_t mid = lo + (hi - lo) / 2;
		Rec rec;
		// A record that cannot be read ends the search as a miss.
		if (!img.Element(t.offset, mid, t.stride, &rec))
			return false;
		const auto [start, size] = range_of(rec);
		if (key < start) {
			hi = mid;
		} else if (key >= uint32_t(start + size)) {
			lo = mid + 1;
		} else {
			*out = rec;
			return true;
		}
	}
	return false;
}

// The last record whose key is at most `value` (64-bit comparison).
template <typename Rec, typename KeyOf>
bool
SearchLastAtMost(const SymbImage &img, const Table &t, uint64_t value,
    KeyOf key_of, Rec *out)
{
	if (t.empty())
		return false;
	uint64_t lo = 0, hi = t.count; // first record with key > value
	while (lo < hi) {
		const uint64_t mid = lo + (hi - lo) / 2;
		Rec rec;
		if (!img.Element(t.offset, mid, t.stride, &rec))
			return false;
		if (uint64_t(key_of(rec)) <= value)
			lo = mid + 1;
		else
			hi = mid;
	}
	// lo is now the number of keys at or below the value, so the answer is the record before it.
	// For keys 4, 8, 12 and value 9, lo ends at 2 and record 1 is taken; for value 3 it ends at 0
	// and there is none.
	return lo > 0 && img.Element(t.offset, lo - 1, t.stride, out);
}

// Needs the file records in ascending order of index; the numbers may have gaps, so the index is
// searched for and not used as a position.
bool
SearchFile(
    const SymbImage &img, const symb_header &h, int32_t id, symb_file *out)
{
	const Table t{h.v1.files, h.v1.file_count, sizeof(symb_file)};
	if (t.empty())
		return false;
	uint64_t lo = 0, hi = t.count;
	while (lo < hi) {
		const uint64_t mid = lo + (hi - lo) / 2;
		symb_file f;
		if (!img.Element(t.offset, mid, t.stride, &f))
			return false;
		if (id < f.index)
			hi = mid;
		else if (id > f.index)
			lo = mid + 1;
		else {
			*out = f;
			return true;
		}
	}
	return false;
}

// Innermost frame-info node holding address below the children array at
// `map`. Validation bounds the depth; the guard keeps lookups safe anyway.
bool
SymbNestedWFIFind(const SymbImage &img, uint64_t address, uint64_t map,
    uint64_t count, symb_nested_window_frame_info *out, unsigned depth = 0)
{
	if (map == 0 || count == 0 || depth >= kSymbMaxFrameInfoDepth)
		return false;
	// A node covers base to address, both included. Siblings are sorted and disjoint, so the first
	// one that ends at or after the address is the one candidate: with 0x10-0x1f and 0x30-0x3f,
	// address 0x25 selects the second, whose base then rules it out.
	uint64_t lo = 0, hi = count; // first node whose last address >= address
	while (lo < hi) {
		const uint64_t mid = lo + (hi - lo) / 2;
		symb_nested_window_frame_info node;
		if (!img.Element(map, mid, sizeof node, &node))
			return false;
		if (node.address < address)
			lo = mid + 1;
		else
			hi = mid;
	}
	symb_nested_window_frame_info node;
	if (lo == count || !img.Element(map, lo, sizeof node, &node) ||
	    address < node.base)
		return false;
	// Children are asked first, and a deeper hit has already filled out. This node is the answer
	// when none of its children holds the address.
	if (!SymbNestedWFIFind(
	        img, address, node.map, node.map_count, out, depth + 1))
		*out = node;
	return true;
}

Table
FunctionTable(const symb_header &h, uint32_t version)
{
	// The record size comes from the version, so a symb_func can be read from the front of the
	// longer records too.
	return {h.v1.functions, h.v1.function_count,
	    SymbFunctionRecordSize(version)};
}

auto FuncRange = [](const symb_func &f) {
	return std::pair<uint32_t, uint32_t>{f.address, f.size};
};
auto FuncInlineRange = [](const symb_func_inline &f) {
	return std::pair<uint32_t, uint32_t>{f.func.address, f.func.size};
};
auto LineRange = [](const symb_line &l) {
	return std::pair<uint32_t, uint32_t>{l.address, l.size};
};

// Function name and base, then the line that holds the address.
void
FillFunctionAndLine(const SymbImage &img, const symb_header &h,
    const symb_func &f, uint32_t address32, StackFrame *frame,
    bool *line_records)
{
	const uint64_t module_base = frame->module->base_address();
	frame->function_name = std::string(img.String(f.name));
	frame->function_base = module_base + f.address;
	*line_records = f.line_count != 0;
	// The flag says that the function has line records, not that one of them holds the address. It
	// is set before the early returns because LookupAddressBInline reads it afterwards.
	if (!*line_records)
		return;
	symb_line line;
	if (!SearchRange(img, Table{f.lines, f.line_count, sizeof line},
	        address32, LineRange, &line))
		return;
	symb_file file;
	// With no matching file record, the line number and its base are still filled in.
	if (SearchFile(img, h, line.source_file_id, &file))
		frame->source_file_name = std::string(img.String(file.name));
	frame->source_line = line.line;
	frame->source_line_base = module_base + line.address;
}

} // namespace

// Copies nothing: lookups read through this pointer, so the buffer must outlive the module.
// LoadMapFromMemory has checked the data before it calls this.
bool
BasicSourceLineResolver::Module::LoadMapFromMemoryB(
    char *memory_buffer, size_t memory_buffer_size)
{
	symb_loaded_ = true;
	symb_base_ = memory_buffer;
	symb_size_ = memory_buffer_size;
	return true;
}

void
BasicSourceLineResolver::Module::LookupAddressB(StackFrame *frame) const
{
	if (!symb_loaded_)
		return;
	const SymbImage img(symb_base_, symb_size_);
	symb_header h;
	uint32_t version;
	if (!img.Header(&h, &version))
		return;
	// From version 3 on, function records carry inline data. The other method sends versions below
	// 3 back here, and as the two tests are exact opposites, the calls cannot go round in circles.
	if (version >= 3) {
		LookupAddressBInline(frame);
		return;
	}
	// SearchRange compares 32-bit values, so the offset within the module is cut to fit.
	const uint32_t address32 =
	    uint32_t(frame->instruction - frame->module->base_address());
	symb_func f;
	if (!SearchRange(
	        img, FunctionTable(h, version), address32, FuncRange, &f))
		return;
	bool line_records;
	FillFunctionAndLine(img, h, f, address32, frame, &line_records);
}

// Names the function and line, then adds the inlined calls around the address; if no function
// holds the address, it falls back to the public symbols. Inline and public records are compared
// with the full 64-bit offset, function and line ranges with the 32-bit one.
void
BasicSourceLineResolver::Module::LookupAddressBInline(StackFrame *frame) const
{
	if (!symb_loaded_)
		return;
	const SymbImage img(symb_base_, symb_size_);
	symb_header h;
	uint32_t version;
	if (!img.Header(&h, &version))
		return;
	if (version < 3) { // no inline records to read
		LookupAddressB(frame);
		return;
	}
	const uint64_t module_base = frame->module->base_address();
	const uint64_t address = frame->instruction - module_base;
	const uint32_t address32 = uint32_t(address);
	const Table functions = FunctionTable(h, version);

	symb_func_inline f;
	if (SearchRange(img, functions, address32, FuncInlineRange, &f)) {
		bool line_records;
		FillFunctionAndLine(
		    img, h, f.func, address32, frame, &line_records);
		// A function without line records gets no inline frames, even if it has inline records.
		if (!line_records || f.inlines == 0 || f.inline_count == 0)
			return;
		// Most hits lie in no inlined call: then the map would answer nothing.
		bool any_holds = false;
		// This pass stops at the first record that holds the address, and the nesting map is built
		// only if there is one.
		for (uint64_t i = 0; i < f.inline_count && !any_holds; i++) {
			symb_inline in;
			if (!img.Element(f.inlines, i, sizeof in, &in))
				return;
			// Subtracting avoids an overflow in address + size. For a record at 0x1000 of size
			// 0x20, 0x101f is inside and 0x1020 is not.
			any_holds = in.address <= address &&
			    address - in.address < in.size;
		}
		if (!any_holds)
			return;
		// Records nest; of equal ranges the first counts, partial overlaps drop.
		ContainedRangeMap<uint64_t, uint64_t> nesting;
		for (uint64_t i = 0; i < f.inline_count; i++) {
			symb_inline in;
			if (!img.Element(f.inlines, i, sizeof in, &in))
				return;
			// The map stores the record's index, which is used below to read the full record
			// again.
			nesting.StoreRange(in.address, in.size, i);
		}
		std::vector<uint64_t> stack; // outermost first
		if (!nesting.RetrieveRangeStack(address, &stack))
			return;
		// Walking backwards puts the innermost call first: if A encloses B, frame->inlines
		// receives B and then A.
		for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
			symb_inline in;
			if (!img.Element(f.inlines, *it, sizeof in, &in))
				return;
			StackFrame::Inline frame_inline;
			frame_inline.name = std::string(img.String(in.name));
			symb_file file;
			if (SearchFile(img, h, in.source_file_id, &file))
				frame_inline.source_file_name =
				    std::string(img.String(file.name));
			frame_inline.source_line = in.line;
			frame->inlines.push_back(std::move(frame_inline));
		}
		return;
	}

	// No function holds the address: the public symbol below it names it,
	// unless a function starts at or above that symbol.
	uint64_t nearest_function = 0;
	symb_func_inline below;
	// Looks at function starts alone, so this may be a function that ends before the address. If
	// there is none, nearest_function stays 0.
	if (SearchLastAtMost(
	        img, functions, address,
	        [](const symb_func_inline &r) { return r.func.address; },
	        &below))
		nearest_function = below.func.address;
	symb_public p;
	if (!SearchLastAtMost(
	        img,
	        Table{h.v1.public_functions, h.v1.public_function_count,
	            sizeof p},
	        address, [](const symb_public &r) { return r.address; }, &p))
		return;
	// With a function start at 0x1000, a public symbol at 0x1000 is turned down, since the address
	// lies past that function's end, while one at 0x1040 gives the name.
	if (nearest_function != 0 && nearest_function >= p.address)
		return;
	frame->function_name = std::string(img.String(p.name));
	frame->function_base = module_base + p.address;
}

// Follows the order of the text lookup: frame data, then FPO, then the parameter size of the
// function. The caller owns the result.
WindowsFrameInfo *
BasicSourceLineResolver::Module::FindWindowsFrameInfoB(
    const StackFrame *frame) const
{
	if (!symb_loaded_)
		return nullptr;
	const SymbImage img(symb_base_, symb_size_);
	symb_header h;
	uint32_t version;
	if (!img.Header(&h, &version))
		return nullptr;
	const uint64_t address =
	    frame->instruction - frame->module->base_address();

	// The roots are read by fixed index, so the table must hold at least that many entries.
	if (h.v1.windows_frame_info &&
	    h.v1.windows_frame_info_count >= kSymbFrameInfoRoots) {
		for (uint32_t root_index :
		    {kSymbFrameInfoFrameData, kSymbFrameInfoFPO}) {
			symb_nested_window_frame_info root, node;
			if (!img.Element(h.v1.windows_frame_info, root_index,
			        sizeof root, &root))
				continue;
			// A root serves as the head of its tree: its own range is not compared, just the nodes
			// below it.
			if (!SymbNestedWFIFind(
			        img, address, root.map, root.map_count, &node))
				continue;
			auto *info = new WindowsFrameInfo;
			info->type_ =
			    static_cast<WindowsFrameInfo::StackInfoTypes>(
			        node.wfi.type);
			info->valid = node.wfi.valid;
			info->prolog_size = node.wfi.prolog_size;
			info->epilog_size = node.wfi.epilog_size;
			info->parameter_size = node.wfi.parameter_size;
			info->saved_register_size =
			    node.wfi.saved_register_size;
			info->local_size = node.wfi.local_size;
			info->max_stack_size = node.wfi.max_stack_size;
			info->allocates_base_pointer =
			    node.wfi.allocates_base_pointer != 0;
			// The value is a reference into the file's strings, and 0 means that the record has no
			// program.
			if (node.wfi.program_string)
				info->program_string = std::string(
				    img.String(node.wfi.program_string));
			return info;
		}
	}
	symb_func f;
	// Reads the leading symb_func of each record in any version, as the parameter size needs no
	// inline data.
	if (!SearchRange(img, FunctionTable(h, version), uint32_t(address),
	        FuncRange, &f))
		return nullptr;
	auto *info = new WindowsFrameInfo;
	info->valid = WindowsFrameInfo::VALID_PARAMETER_SIZE;
	info->parameter_size = static_cast<uint32_t>(f.parameter_size);
	return info;
}

// Parses the rules of the range that holds the address and applies the changes from the start of
// that range up to the address. Null when no range matches or its initial rules do not parse; the
// caller owns the result.
CFIFrameInfo *
BasicSourceLineResolver::Module::FindCFIFrameInfoB(
    const StackFrame *frame) const
{
	if (!symb_loaded_)
		return nullptr;
	const SymbImage img(symb_base_, symb_size_);
	symb_header h;
	uint32_t version;
	if (!img.Header(&h, &version))
		return nullptr;
	const uint64_t address =
	    frame->instruction - frame->module->base_address();

	symb_cfi_rule initial;
	if (!SearchRange(
	        img,
	        Table{h.v1.cfi_initial_rules, h.v1.cfi_initial_rule_count,
	            sizeof initial},
	        uint32_t(address),
	        [](const symb_cfi_rule &r) {
		        return std::pair<uint32_t, uint32_t>{r.base, r.size};
	        },
	        &initial))
		return nullptr;
	auto rules = std::make_unique<CFIFrameInfo>();
	if (!ParseCFIRuleSet(img.String(initial.rule), rules.get()))
		return nullptr;

	const Table deltas{h.v1.cfi_delta_rules, h.v1.cfi_delta_rule_count,
	    sizeof(symb_cfi_delta_rule)};
	if (deltas.empty())
		return rules.release();
	uint64_t lo = 0,
	         hi = deltas.count; // first change at or above the range start
	while (lo < hi) {
		const uint64_t mid = lo + (hi - lo) / 2;
		symb_cfi_delta_rule d;
		// The initial rules are already a usable answer, so a change that cannot be read ends the
		// search without discarding them.
		if (!img.Element(deltas.offset, mid, deltas.stride, &d))
			return rules.release();
		if (d.address < initial.base)
			lo = mid + 1;
		else
			hi = mid;
	}
	// Changes must be sorted by address, and a later one overrides an earlier one. With a range
	// from 0x1000, changes at 0xff0, 0x1000, 0x1004 and 0x1020, and address 0x1010, lo is 1; the
	// changes at 0x1000 and 0x1004 apply and 0x1020 ends the loop.
	for (uint64_t i = lo; i < deltas.count; i++) {
		symb_cfi_delta_rule d;
		if (!img.Element(deltas.offset, i, deltas.stride, &d) ||
		    d.address > address)
			break;
		// The result is ignored on purpose of the loop: a malformed change keeps the rules it set
		// before the mistake, and the next change is still applied.
		ParseCFIRuleSet(img.String(d.rule), rules.get());
	}
	return rules.release();
}

} // namespace dumpkit
