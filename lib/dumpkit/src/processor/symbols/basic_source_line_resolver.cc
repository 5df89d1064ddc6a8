// Loading text symbol files into a module's tables.
#include "processor/symbols/basic_module.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/symb.h"
#include "dumpkit/processor/minidump/logging.h"
#include "processor/symbols/symbol_parse_helper.h"
#include "processor/symbols/tokenize.h"

namespace dumpkit {

BasicSourceLineResolver::BasicSourceLineResolver()
    : SourceLineResolverBase(new BasicModuleFactory)
{}

BasicSourceLineResolver::~BasicSourceLineResolver() = default;

// The caller owns the returned object; LoadModuleUsingMemoryBuffer puts it in a unique_ptr at
// once.
SourceLineResolverBase::Module *
BasicModuleFactory::CreateModule(const std::string &name) const
{
	return new BasicSourceLineResolver::Module(name);
}

BasicSourceLineResolver::Module::Module(const std::string &name) : name_(name)
{}

BasicSourceLineResolver::Module::~Module() = default;

// The count goes up for every error, also for those past kMaxErrorsPrinted that are no longer
// logged, because the loader derives is_corrupt_ from it. A line_number of 0 stands for a problem
// of the whole buffer and is left out of the message.
void
BasicSourceLineResolver::Module::LogParseError(
    const std::string &message, int line_number, int *num_errors)
{
	if (++*num_errors > kMaxErrorsPrinted)
		return;
	if (line_number > 0) {
		BPLOG(ERROR) << "Line " << line_number << ": " << message;
	} else {
		BPLOG(ERROR) << message;
	}
}

// Fills the tables from text, or records the buffer for in-place reading when it is SYMB. Bad
// content does not make this return false: it sets is_corrupt_, and the module can still be
// registered with whatever was read. The text path writes into the buffer, since strtok_r cuts it
// into lines and the parsers cut those further, so the caller must pass memory that may be
// changed.
bool
BasicSourceLineResolver::Module::LoadMapFromMemory(
    char *memory_buffer, size_t memory_buffer_size)
{
	if (symb_has_magic(memory_buffer, memory_buffer_size)) {
		// Whatever claims to be SYMB is read in place at the offsets it holds:
		// only a file that passes strict validation may be (the supplier's
		// shared mappings passed it when they were made).
		if (!symb_validated(memory_buffer, memory_buffer_size) &&
		    !symb_validate(reinterpret_cast<uint64_t>(memory_buffer),
		        memory_buffer_size)) {
			BPLOG(ERROR)
			    << "Invalid SYMB data for module " << name_;
			// LoadMapFromMemoryB is not reached, so no pointer into the rejected data is kept for
			// lookups.
			is_corrupt_ = true;
			return true;
		}
		return LoadMapFromMemoryB(memory_buffer, memory_buffer_size);
	}
	// Leaving here also keeps memory_buffer_size - 1 below from wrapping around.
	if (memory_buffer_size == 0)
		return true;

	int num_errors = 0;
	// strtok_r needs a terminator inside the buffer. The last byte is given up for it, so callers
	// append a spare one, as ReadSymbolFile and LoadModuleUsingMapBuffer do.
	memory_buffer[memory_buffer_size - 1] = '\0';
	// Everything before the last non-NUL byte is text: a NUL there would cut
	// the data short, so it becomes '_' (reported once).
	size_t last = memory_buffer_size - 1;
	// For the six bytes "ab\0c\0\0", last goes from 5 down to 3; the loop below then changes index
	// 2 and the text reads "ab_c". The trailing NULs stay as they are.
	while (last > 0 && memory_buffer[last] == '\0')
		last--;
	bool repaired = false;
	for (size_t i = 0; i < last; i++) {
		if (memory_buffer[i] == '\0') {
			memory_buffer[i] = '_';
			repaired = true;
		}
	}
	if (repaired) {
		// This counts as an error, so a repaired buffer marks the module corrupt even when each of
		// its records parses.
		LogParseError("Null terminator is not expected in the middle "
		              "of the symbol data",
		    0, &num_errors);
	}

	// The function that line and inline records attach to. FUNC replaces it and PUBLIC clears it,
	// while FILE, STACK, MODULE and INFO leave it in place.
	std::shared_ptr<Function> cur_func;
	int line_number = 0;
	char *save_ptr = nullptr;
	for (char *line = strtok_r(memory_buffer, "\r\n", &save_ptr); line;
	     line = strtok_r(nullptr, "\r\n", &save_ptr)) {
		line_number++;
		if (strncmp(line, "FILE ", 5) == 0) {
			if (!ParseFile(line))
				LogParseError("ParseFile on buffer failed",
				    line_number, &num_errors);
		} else if (strncmp(line, "STACK ", 6) == 0) {
			if (!ParseStackInfo(line))
				LogParseError("ParseStackInfo failed",
				    line_number, &num_errors);
		} else if (strncmp(line, "FUNC ", 5) == 0) {
			// A FUNC that fails to parse leaves cur_func null, so the line records after it are
			// reported as errors and do not end up in the previous function.
			cur_func = ParseFunction(line);
			if (!cur_func) {
				LogParseError("ParseFunction failed",
				    line_number, &num_errors);
			} else {
				// An empty or overlapping range is left out; its lines still parse.
				functions_.StoreRange(cur_func->address,
				    cur_func->size, cur_func);
			}
		} else if (strncmp(line, "PUBLIC ", 7) == 0) {
			cur_func.reset();
			if (!ParsePublicSymbol(line))
				LogParseError("ParsePublicSymbol failed",
				    line_number, &num_errors);
		} else if (strncmp(line, "MODULE ", 7) == 0 ||
		    strncmp(line, "INFO ", 5) == 0) {
			// Identity lines: the resolver keys modules by the frame's module.
		} else if (strncmp(line, "I ", 2) == 0) {
			if (!cur_func) {
				LogParseError(
				    "Found source line data without a function",
				    line_number, &num_errors);
			} else if (auto in = ParseInlineFunction(line)) {
				cur_func->inlines.StoreRange(
				    in->function_address, in->code_size, in);
			} else {
				LogParseError("ParseInlineFunction failed",
				    line_number, &num_errors);
			}
		} else {
			// Line records have no keyword, so any text that matched no prefix above is tried as
			// one.
			if (!cur_func) {
				LogParseError(
				    "Found source line data without a function",
				    line_number, &num_errors);
			} else if (auto l = ParseLine(line)) {
				cur_func->lines.StoreRange(
				    l->address, l->size, l);
			} else {
				LogParseError("ParseLine failed", line_number,
				    &num_errors);
			}
		}
	}
	// One error is enough, but the records that did parse stay in the tables and still answer
	// lookups.
	is_corrupt_ = num_errors > 0;
	return true;
}

bool
BasicSourceLineResolver::Module::ParseFile(char *file_line)
{
	long index;
	char *filename;
	if (!SymbolParseHelper::ParseFile(file_line, &index, &filename))
		return false;
	files_.emplace(
	    static_cast<int32_t>(index), filename); // the first name stays
	return true;
}

// The function comes back with no lines or inlines; the loader adds those while it reads the
// records that follow.
std::shared_ptr<BasicSourceLineResolver::Function>
BasicSourceLineResolver::Module::ParseFunction(char *function_line)
{
	bool is_multiple;
	uint32_t section;
	uint64_t address, size;
	long stack_param_size;
	char *name;
	if (!SymbolParseHelper::ParseFunction(function_line, &is_multiple,
	        &section, &address, &size, &stack_param_size, &name))
		return nullptr;
	auto f = std::make_shared<Function>();
	f->name = name;
	f->section = section;
	f->address = address;
	f->size = size;
	f->parameter_size = static_cast<int32_t>(stack_param_size);
	f->is_multiple = is_multiple;
	return f;
}

// False means that the text did not parse or that Store refused the address; the loader counts
// both as errors.
bool
BasicSourceLineResolver::Module::ParsePublicSymbol(char *public_line)
{
	bool is_multiple;
	uint64_t address;
	long stack_param_size;
	char *name;
	if (!SymbolParseHelper::ParsePublicSymbol(
	        public_line, &is_multiple, &address, &stack_param_size, &name))
		return false;
	// Address 0 marks symbols without a place in the image.
	if (address == 0)
		return true;
	auto p = std::make_shared<PublicSymbol>();
	p->name = name;
	p->address = address;
	p->parameter_size = static_cast<int32_t>(stack_param_size);
	p->is_multiple = is_multiple;
	return public_symbols_.Store(address, p);
}

// The file number is not checked here. LookupAddress resolves it through files_, so a FILE record
// may come after the lines that use it.
std::shared_ptr<SourceLineResolverBase::Line>
BasicSourceLineResolver::Module::ParseLine(char *line_line)
{
	uint64_t address, size;
	long line_number, source_file;
	if (!SymbolParseHelper::ParseLine(
	        line_line, &address, &size, &line_number, &source_file))
		return nullptr;
	auto l = std::make_shared<Line>();
	l->address = address;
	l->size = size;
	l->source_file_id = static_cast<int32_t>(source_file);
	l->line = static_cast<int32_t>(line_number);
	return l;
}

std::shared_ptr<BasicSourceLineResolver::InlineFunction>
BasicSourceLineResolver::Module::ParseInlineFunction(char *inline_line)
{
	uint64_t address, size, caller;
	long line_number, source_file;
	char *name;
	if (!SymbolParseHelper::ParseInlineFunction(inline_line, &address,
	        &size, &line_number, &source_file, &caller, &name))
		return nullptr;
	auto in = std::make_shared<InlineFunction>();
	in->function_address = address;
	in->code_size = size;
	in->file_id = static_cast<int32_t>(source_file);
	in->source_line = static_cast<int32_t>(line_number);
	in->caller = static_cast<uint32_t>(caller);
	in->name = name;
	return in;
}

// Expects a line that starts with "STACK ", which the loader has tested. The word after it selects
// the format: "STACK CFI INIT ..." is cut into "CFI" and "INIT ...". A platform with nothing after
// it, or one other than WIN and CFI, is an error.
bool
BasicSourceLineResolver::Module::ParseStackInfo(char *stack_info)
{
	stack_info += 6; // "STACK "
	while (*stack_info == ' ')
		stack_info++;
	char *platform = stack_info;
	size_t platform_len = strcspn(platform, " \r\n");
	char *rest = platform + platform_len;
	if (*rest == '\0')
		return false;
	*rest++ = '\0';

	if (strcmp(platform, "WIN") == 0) {
		// The tokens are pointers into this copy, so it has to live until tokens[10] has been
		// read.
		std::vector<char> copy;
		StringToVector(rest, copy);
		std::vector<char *> tokens;
		if (!Tokenize(copy.data(), " \r\n", 11, &tokens))
			return false;
		uint64_t field[10];
		// With no end pointer passed, text that is not hexadecimal reads as 0 and raises no error.
		for (int i = 0; i < 10; i++)
			field[i] = strtoull(tokens[i], nullptr, 16);
		// The type is also the index into windows_frame_info_, so it is bounded before it is used.
		const uint64_t type = field[0];
		if (type >= WindowsFrameInfo::STACK_INFO_LAST)
			return false;
		auto info = std::make_shared<WindowsFrameInfo>();
		info->type_ =
		    static_cast<WindowsFrameInfo::StackInfoTypes>(type);
		info->valid = WindowsFrameInfo::VALID_ALL;
		// Fields 1 and 2 are the start and size of the range stored below; fields 3 to 8 are cut
		// to 32 bits.
		info->prolog_size = static_cast<uint32_t>(field[3]);
		info->epilog_size = static_cast<uint32_t>(field[4]);
		info->parameter_size = static_cast<uint32_t>(field[5]);
		info->saved_register_size = static_cast<uint32_t>(field[6]);
		info->local_size = static_cast<uint32_t>(field[7]);
		info->max_stack_size = static_cast<uint32_t>(field[8]);
		// Field 9 tells how to read the last token: nonzero makes it a program string, zero a
		// hexadecimal flag for allocates_base_pointer.
		if (field[9] != 0) {
			info->program_string = tokens[10];
		} else {
			info->allocates_base_pointer =
			    strtoull(tokens[10], nullptr, 16) != 0;
		}
		// Ranges that break the nesting are left out without an error.
		windows_frame_info_[type].StoreRange(field[1], field[2], info);
		return true;
	}
	if (strcmp(platform, "CFI") == 0)
		return ParseCFIFrameInfo(rest);
	return false;
}

// Takes two forms. "INIT 1000 40 .cfa: $rsp 8 +" stores starting rules for the range 0x1000 up to
// 0x1040, and "1004 .cfa: $rsp 16 +" stores a change that begins at 0x1004. The rules are kept as
// text and parsed at lookup, so a mistake inside them does not show up while loading.
bool
BasicSourceLineResolver::Module::ParseCFIFrameInfo(char *stack_info)
{
	char *cursor = nullptr;
	char *init_or_address = strtok_r(stack_info, " \r\n", &cursor);
	if (!init_or_address)
		return false;
	if (strcmp(init_or_address, "INIT") == 0) {
		char *address_field = strtok_r(nullptr, " \r\n", &cursor);
		if (!address_field)
			return false;
		char *size_field = strtok_r(nullptr, " \r\n", &cursor);
		if (!size_field)
			return false;
		// The separators are now line breaks alone, so the rules keep their spaces and come back
		// as one token.
		char *initial_rules = strtok_r(nullptr, "\r\n", &cursor);
		if (!initial_rules)
			return false;
		cfi_initial_rules_.StoreRange(
		    strtoull(address_field, nullptr, 16),
		    strtoull(size_field, nullptr, 16), initial_rules);
		return true;
	}
	char *delta_rules = strtok_r(nullptr, "\r\n", &cursor);
	if (!delta_rules)
		return false;
	// A second change for the same address replaces the first.
	cfi_delta_rules_[strtoull(init_or_address, nullptr, 16)] = delta_rules;
	return true;
}

} // namespace dumpkit
