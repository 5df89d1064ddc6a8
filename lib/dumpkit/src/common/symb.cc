/*
 * Checks a symbol image held in memory and turns its file offsets into pointers in place.
 * Validator walks the header, tables, strings and frame-info trees without changing them;
 * Relocator makes a similar walk and rewrites each offset as an address. The order is validate,
 * then relocate, as symb_default_map does, because both walks take the stored fields as offsets.
 * Separately, a mutex-guarded set remembers which buffers callers have declared validated.
 */
#include "common/symb.h"

#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <set>
#include <utility>

namespace dumpkit {

// Reads the magic and version first, since a version 1 buffer may be shorter than the full header.
// For version 1 only the v1 part is filled and the rest stays zero, so later code sees no
// sections. *version is set only on success.
bool
SymbImage::Header(symb_header *out, uint32_t *version) const
{
	symb_header_metadata meta;
	if (!Record(0, &meta) ||
	    memcmp(meta.magic, kSymbMagic, sizeof kSymbMagic) != 0)
		return false;
	memset(out, 0, sizeof *out);
	if (meta.version >= 2) {
		if (!Record(0, out))
			return false;
	} else if (!Record(0, &out->v1)) {
		return false;
	}
	*version = meta.version;
	return true;
}

namespace {

// Everything validation needs to know about the file while it walks it.
class Validator {
public:
	Validator(const SymbImage &img, const symb_header &h)
	    : img_(img), hdr_(h), h_(h.v1)
	{}

	bool Run(uint32_t version);

private:
	// A table of `count` records of `record_size` bytes at `offset`: absent when
	// the offset is 0, else it must end inside the buffer.
	bool
	TableFits(uint64_t offset, uint64_t count, uint64_t record_size) const
	{
		if (offset == 0)
			return true;
		// Both steps are checked for overflow, as a huge count could otherwise wrap to a small end
		// and pass. Offset 0x100 with 4 records of 0x10 bytes ends at 0x140, so the buffer needs
		// at least 0x140 bytes.
		uint64_t bytes, end;
		return CheckedMul(count, record_size, &bytes) &&
		    CheckedAdd(offset, bytes, &end) && end <= img_.size();
	}
	// A string is usable when it starts below the string table's end E and a
	// NUL follows it before E, so every reader stops inside the buffer.
	bool
	StringOk(uint64_t s) const
	{
		// With end_ 100 and the last NUL at 90, offset 90 is an empty string and passes, while 95
		// has no NUL after it and fails.
		return has_nul_ && s < end_ && s <= last_nul_;
	}
	bool FrameInfoTree(uint64_t map, uint64_t count);

	const SymbImage &img_;
	const symb_header &hdr_;
	const symb_header_v1 &h_;
	uint64_t end_ = 0;
	uint64_t last_nul_ = 0;
	bool has_nul_ = false;
	// Frame-info nodes may be visited at most once each: more visits than the
	// buffer can hold nodes means shared or cyclic child arrays.
	uint64_t node_budget_ = 0;
};

// end_, last_nul_ and node_budget_ must be set before the first StringOk or FrameInfoTree call.
// Without a NUL below end_ the four required header strings fail, and so does the whole image.
bool
Validator::Run(uint32_t version)
{
	if (!CheckedAdd(h_.string_table, h_.string_table_size, &end_) ||
	    end_ > img_.size())
		return false;
	if (end_ > 0) {
		// Finding the last NUL once makes each later string check a comparison instead of a scan.
		const void *nul = memrchr(img_.data(), 0, end_);
		if (nul) {
			has_nul_ = true;
			last_nul_ =
			    static_cast<const uint8_t *>(nul) - img_.data();
		}
	}
	node_budget_ = img_.size() / sizeof(symb_nested_window_frame_info);

	if (!StringOk(h_.os) || !StringOk(h_.arch) || !StringOk(h_.debug_id) ||
	    !StringOk(h_.debug_file))
		return false;
	// The pair is checked only when both offsets are set, the same condition under which Relocator
	// converts it.
	if (h_.code_id && h_.code_file &&
	    (!StringOk(h_.code_id) || !StringOk(h_.code_file)))
		return false;
	if (h_.string_table && h_.string_table >= img_.size())
		return false;

	const uint64_t func_size = SymbFunctionRecordSize(version);
	if (!TableFits(h_.files, h_.file_count, sizeof(symb_file)) ||
	    !TableFits(h_.functions, h_.function_count, func_size) ||
	    !TableFits(h_.public_functions, h_.public_function_count,
	        sizeof(symb_public)) ||
	    !TableFits(h_.cfi_initial_rules, h_.cfi_initial_rule_count,
	        sizeof(symb_cfi_rule)) ||
	    !TableFits(h_.cfi_delta_rules, h_.cfi_delta_rule_count,
	        sizeof(symb_cfi_delta_rule)))
		return false;
	// A frame-info table at offset 0 is absent, whatever its count says.
	const bool has_frame_info =
	    h_.windows_frame_info && h_.windows_frame_info_count;
	if (has_frame_info &&
	    (h_.windows_frame_info_count != kSymbFrameInfoRoots ||
	        !TableFits(h_.windows_frame_info, kSymbFrameInfoRoots,
	            sizeof(symb_nested_window_frame_info))))
		return false;

	if (h_.files && h_.file_count) {
		for (uint64_t i = 0; i < h_.file_count; i++) {
			symb_file f;
			if (!img_.Element(h_.files, i, sizeof f, &f) ||
			    !StringOk(f.name))
				return false;
		}
	}
	if (h_.functions && h_.function_count) {
		// Inline records are checked one by one; their arrays must not be shared
		// so heavily that checking them costs more than the buffer's length.
		uint64_t inline_budget = img_.size() / sizeof(symb_inline);
		for (uint64_t i = 0; i < h_.function_count; i++) {
			symb_func_inline fi{};
			bool ok = version >= 3
			    ? img_.Element(h_.functions, i, func_size, &fi)
			    : img_.Element(
			          h_.functions, i, func_size, &fi.func);
			if (!ok || !StringOk(fi.func.name))
				return false;
			if (fi.func.lines && fi.func.line_count &&
			    !TableFits(fi.func.lines, fi.func.line_count,
			        sizeof(symb_line)))
				return false;
			if (version >= 3 && fi.inlines && fi.inline_count) {
				if (!TableFits(fi.inlines, fi.inline_count,
				        sizeof(symb_inline)))
					return false;
				// Tested before the subtraction, so the unsigned budget can't wrap. With a budget
				// of 10, functions with 6 and 5 inlines fail at the second, as 5 > 4.
				if (fi.inline_count > inline_budget)
					return false;
				inline_budget -= fi.inline_count;
				for (uint64_t j = 0; j < fi.inline_count; j++) {
					symb_inline in;
					if (!img_.Element(fi.inlines, j,
					        sizeof in, &in) ||
					    !StringOk(in.name))
						return false;
				}
			}
		}
	}
	if (h_.public_functions && h_.public_function_count) {
		for (uint64_t i = 0; i < h_.public_function_count; i++) {
			symb_public p;
			if (!img_.Element(
			        h_.public_functions, i, sizeof p, &p) ||
			    !StringOk(p.name))
				return false;
		}
	}
	if (has_frame_info) {
		for (uint64_t i = 0; i < kSymbFrameInfoRoots; i++) {
			symb_nested_window_frame_info root;
			if (!img_.Element(
			        h_.windows_frame_info, i, sizeof root, &root))
				return false;
			// A root's map is checked even when map_count is 0, because Relocator converts every
			// nonzero root map.
			if (root.map &&
			    !TableFits(root.map, root.map_count, sizeof root))
				return false;
			if (root.map && root.map_count &&
			    !FrameInfoTree(root.map, root.map_count))
				return false;
		}
	}
	if (h_.cfi_initial_rules && h_.cfi_initial_rule_count) {
		for (uint64_t i = 0; i < h_.cfi_initial_rule_count; i++) {
			symb_cfi_rule r;
			if (!img_.Element(
			        h_.cfi_initial_rules, i, sizeof r, &r) ||
			    !StringOk(r.rule))
				return false;
		}
	}
	if (h_.cfi_delta_rules && h_.cfi_delta_rule_count) {
		for (uint64_t i = 0; i < h_.cfi_delta_rule_count; i++) {
			symb_cfi_delta_rule r;
			if (!img_.Element(
			        h_.cfi_delta_rules, i, sizeof r, &r) ||
			    !StringOk(r.rule))
				return false;
		}
	}
	if (version >= 2) {
		if (hdr_.sections && hdr_.section_count &&
		    !TableFits(hdr_.sections, hdr_.section_count,
		        sizeof(symb_section)))
			return false;
	}
	return true;
}

// Depth-first over a children array, with an explicit stack of fixed depth so
// that neither a deep nor a cyclic tree can exhaust the real stack.
bool
Validator::FrameInfoTree(uint64_t map, uint64_t count)
{
	struct Level {
		uint64_t map, count, next;
	} stack[kSymbMaxFrameInfoDepth];
	unsigned depth = 0;
	stack[0] = {map, count, 0};
	for (;;) {
		Level &level = stack[depth];
		if (level.next == level.count) {
			if (depth == 0)
				return true;
			depth--;
			continue;
		}
		symb_nested_window_frame_info node;
		if (!img_.Element(level.map, level.next++, sizeof node, &node))
			return false;
		// Run sets the budget once for all roots, so arrays reused between roots use it up too.
		if (node_budget_ == 0)
			return false;
		node_budget_--;
		if (node.wfi.program_string &&
		    !StringOk(node.wfi.program_string))
			return false;
		if (node.map && node.map_count) {
			if (!TableFits(node.map, node.map_count, sizeof node))
				return false;
			if (depth + 1 >= kSymbMaxFrameInfoDepth)
				return false;
			stack[++depth] = {node.map, node.map_count, 0};
		}
	}
}

// Converts offsets to pointers in place. Record positions always come from
// offsets read before conversion and every access is bounds-checked, so even
// an unvalidated buffer is never read or written outside its length.
class Relocator {
public:
	Relocator(uint8_t *data, uint64_t size)
	    : data_(data), size_(size), img_(data, size)
	{}

	bool Run();

private:
	bool
	Convert(uint64_t *field) const
	{
		// Offsets up to and including size_ pass, so an empty table may sit at the buffer's end.
		// With data_ at 0x7000 and size_ 0x200, 0x120 becomes 0x7120 and 0x201 is refused.
		if (*field > size_)
			return false;
		*field += reinterpret_cast<uint64_t>(data_);
		return true;
	}
	// Gives in *at the position the record came from, so that Store can write it back there. The
	// table argument must be an offset, not a converted address.
	template <typename T>
	bool
	Load(uint64_t table, uint64_t index, uint64_t stride, T *out,
	    uint64_t *at) const
	{
		uint64_t off;
		if (!CheckedMul(index, stride, &off) ||
		    !CheckedAdd(table, off, at))
			return false;
		return img_.Record(*at, out);
	}
	// Does no bounds check of its own: the position must come from a successful Load of the same
	// record type, or be 0 after Header succeeded. memcpy lets records sit at unaligned positions.
	template <typename T>
	void
	Store(uint64_t at, const T &rec) const
	{
		memcpy(data_ + at, &rec, sizeof rec);
	}
	bool FrameInfoChildren(uint64_t map, uint64_t count);

	uint8_t *data_;
	uint64_t size_;
	SymbImage img_;
};

// Rewrites the header first and then the records of each table. A false can leave the buffer
// partly converted, so the caller must not go on using it in either form.
bool
Relocator::Run()
{
	symb_header h;
	uint32_t version;
	if (!img_.Header(&h, &version))
		return false;
	// Keeps the offsets: the loops below find the records through this copy, while h receives
	// addresses.
	const symb_header orig = h;
	symb_header_v1 &v1 = h.v1;
	bool ok = Convert(&v1.os) && Convert(&v1.arch) &&
	    Convert(&v1.debug_id) && Convert(&v1.debug_file);
	if (ok && v1.code_id && v1.code_file)
		ok = Convert(&v1.code_id) && Convert(&v1.code_file);
	for (uint64_t *table : {&v1.string_table, &v1.files, &v1.functions,
	         &v1.public_functions, &v1.windows_frame_info,
	         &v1.cfi_initial_rules, &v1.cfi_delta_rules}) {
		if (ok && *table)
			ok = Convert(table);
	}
	if (ok && version >= 2 && h.sections)
		ok = Convert(&h.sections);
	if (version >= 2)
		Store(0, h);
	else
		Store(0, h.v1);
	if (!ok)
		return false;

	const symb_header_v1 &o = orig.v1;
	uint64_t at;
	if (o.files && o.file_count) {
		for (uint64_t i = 0; i < o.file_count; i++) {
			symb_file f;
			if (!Load(o.files, i, sizeof f, &f, &at) ||
			    !Convert(&f.name))
				return false;
			Store(at, f);
		}
	}
	if (o.functions && o.function_count) {
		const uint64_t stride = SymbFunctionRecordSize(version);
		for (uint64_t i = 0; i < o.function_count; i++) {
			symb_func_inline fi{};
			if (!(version >= 3
			            ? Load(o.functions, i, stride, &fi, &at)
			            : Load(o.functions, i, stride, &fi.func,
			                  &at)))
				return false;
			if (!Convert(&fi.func.name))
				return false;
			if (fi.func.lines && fi.func.line_count &&
			    !Convert(&fi.func.lines))
				return false;
			if (version >= 3 && fi.inlines && fi.inline_count) {
				// Saved before Convert turns the field into an address, as Load needs the offset.
				const uint64_t inlines = fi.inlines;
				if (!Convert(&fi.inlines))
					return false;
				for (uint64_t j = 0; j < fi.inline_count; j++) {
					symb_inline in;
					uint64_t in_at;
					if (!Load(inlines, j, sizeof in, &in,
					        &in_at) ||
					    !Convert(&in.name))
						return false;
					Store(in_at, in);
				}
			}
			// Writing the larger record for an older version would run over the start of the next
			// one.
			if (version >= 3)
				Store(at, fi);
			else
				Store(at, fi.func);
		}
	}
	if (o.public_functions && o.public_function_count) {
		for (uint64_t i = 0; i < o.public_function_count; i++) {
			symb_public p;
			if (!Load(o.public_functions, i, sizeof p, &p, &at) ||
			    !Convert(&p.name))
				return false;
			Store(at, p);
		}
	}
	if (o.windows_frame_info) {
		for (uint64_t i = 0; i < o.windows_frame_info_count; i++) {
			symb_nested_window_frame_info root;
			if (!Load(o.windows_frame_info, i, sizeof root, &root,
			        &at))
				return false;
			const uint64_t map = root.map;
			if (map && !Convert(&root.map))
				return false;
			Store(at, root);
			if (map && root.map_count &&
			    !FrameInfoChildren(map, root.map_count))
				return false;
		}
	}
	if (o.cfi_initial_rules && o.cfi_initial_rule_count) {
		for (uint64_t i = 0; i < o.cfi_initial_rule_count; i++) {
			symb_cfi_rule r;
			if (!Load(o.cfi_initial_rules, i, sizeof r, &r, &at) ||
			    !Convert(&r.rule))
				return false;
			Store(at, r);
		}
	}
	if (o.cfi_delta_rules && o.cfi_delta_rule_count) {
		for (uint64_t i = 0; i < o.cfi_delta_rule_count; i++) {
			symb_cfi_delta_rule r;
			if (!Load(o.cfi_delta_rules, i, sizeof r, &r, &at) ||
			    !Convert(&r.rule))
				return false;
			Store(at, r);
		}
	}
	return true;
}

bool
Relocator::FrameInfoChildren(uint64_t map, uint64_t count)
{
	struct Level {
		uint64_t map, count, next;
	} stack[kSymbMaxFrameInfoDepth];
	unsigned depth = 0;
	stack[0] = {map, count, 0};
	// Stops a walk over cyclic arrays. It starts afresh for each root, unlike the validator's
	// node_budget_.
	uint64_t budget = size_ / sizeof(symb_nested_window_frame_info);
	for (;;) {
		Level &level = stack[depth];
		if (level.next == level.count) {
			if (depth == 0)
				return true;
			depth--;
			continue;
		}
		symb_nested_window_frame_info node;
		uint64_t at;
		if (!Load(level.map, level.next++, sizeof node, &node, &at))
			return false;
		if (budget-- == 0)
			return false;
		if (node.wfi.program_string &&
		    !Convert(&node.wfi.program_string))
			return false;
		const uint64_t children = node.map;
		const bool descend = node.map && node.map_count;
		if (descend && !Convert(&node.map))
			return false;
		// Written before the children are visited, so the stack needs to hold only their offset
		// and count.
		Store(at, node);
		if (descend) {
			if (depth + 1 >= kSymbMaxFrameInfoDepth)
				return false;
			stack[++depth] = {children, node.map_count, 0};
		}
	}
}

} // namespace

// Only reads the buffer. It must run before relocation, since it takes the stored fields as
// offsets.
bool
symb_validate(uint64_t base, uint64_t size)
{
	if (base == 0)
		return false;
	SymbImage img(reinterpret_cast<const void *>(base), size);
	symb_header h;
	uint32_t version;
	if (!img.Header(&h, &version))
		return false;
	return Validator(img, h).Run(version);
}

namespace {

std::mutex validated_mutex;
std::set<std::pair<const void *, size_t>> validated_buffers;

} // namespace

// Records the buffer without checking it; calling symb_validate first is up to the caller.
void
symb_validated_add(const void *base, size_t size)
{
	std::lock_guard<std::mutex> lock(validated_mutex);
	validated_buffers.emplace(base, size);
}

// Both base and size must match: a buffer added with 0x200 bytes is not found when asked for with
// 0x100.
bool
symb_validated(const void *base, size_t size)
{
	std::lock_guard<std::mutex> lock(validated_mutex);
	return validated_buffers.count({base, size}) != 0;
}

// Call it once per buffer: a second run would read the stored addresses as offsets. It doesn't
// validate, and the memory must be writable.
bool
symb_relocate(uint64_t base, uint64_t size)
{
	if (base == 0)
		return false;
	return Relocator(reinterpret_cast<uint8_t *>(base), size).Run();
}

// Validates and relocates a buffer of version 2 or later, then reports its debug file and address
// span. Without sections, base_address and size are left as the caller set them.
bool
symb_default_map(char *in_buffer, size_t in_buffer_size,
    std::string &debug_file, uint64_t &base_address, uint64_t &size)
{
	if (!in_buffer || in_buffer_size < sizeof(symb_header_v2))
		return false;
	SymbImage img(in_buffer, in_buffer_size);
	symb_header h;
	uint32_t version;
	if (!img.Header(&h, &version) || version < 2)
		return false;
	// Relocation writes through offsets taken from the file: only a buffer
	// that passed validation is relocated.
	const uint64_t addr = reinterpret_cast<uint64_t>(in_buffer);
	if (!symb_validate(addr, in_buffer_size))
		return false;
	if (!symb_relocate(addr, in_buffer_size))
		return false;
	// h was read before relocation, so its fields are still the offsets that String and Element
	// are given here.
	debug_file = std::string(img.String(h.v1.debug_file));
	if (h.sections && h.section_count) {
		symb_section first, last;
		if (!img.Element(h.sections, 0, sizeof first, &first) ||
		    !img.Element(
		        h.sections, h.section_count - 1, sizeof last, &last))
			return false;
		base_address = first.virtaddr;
		// Runs from the first section's start to the last one's end: starts 0x1000 and 0x3000 with
		// a last rawsize of 0x200 give 0x2200. The sections between are not looked at, so the
		// table is taken to be in address order.
		size = last.virtaddr + last.rawsize - first.virtaddr;
	}
	return true;
}

void
symb_touch(int fd)
{
	// The first slot is the access time, set to now; the second, the modification time, is left
	// alone. A failure is ignored.
	const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
	(void)futimens(fd, times);
}

} // namespace dumpkit
