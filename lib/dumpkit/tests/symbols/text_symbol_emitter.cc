/*
 * Turns a module description into symbol-file text, one record per line, in a fixed order: module,
 * files, functions, publics, then unwind records. Numeric fields go through a bounded formatter,
 * while strings of any length are appended directly to the same output.
 */
#include "symbols/text_symbol_emitter.h"

#include <cinttypes>
#include <cstdio>

namespace dumpkit_test {
namespace {

void
Appendf(std::string *out, const char *format, auto... args)
{
	char buf[256];
	int n = snprintf(buf, sizeof buf, format, args...);
	// snprintf returns the full length wanted, so a result of 300 is cut to the 255 characters
	// that buf holds before its terminator.
	out->append(buf, n < int(sizeof buf) ? size_t(n) : sizeof buf - 1);
}

} // namespace

std::string
EmitTextSymbols(const dumpkit::SymbSource &s)
{
	std::string out;
	out += "MODULE " + s.os + " " + s.arch + " " + s.debug_id + " " +
	    s.debug_file + "\n";
	if (!s.code_id.empty())
		out += "INFO CODE_ID " + s.code_id + " " + s.code_file + "\n";
	for (const auto &f : s.files) {
		Appendf(&out, "FILE %d ", f.id);
		out += f.name + "\n";
	}
	for (const auto &f : s.functions) {
		Appendf(&out, "FUNC %" PRIx64 " %" PRIx64 " %x ", f.address,
		    f.size, unsigned(f.parameter_size));
		out += f.name + "\n";
		for (const auto &in : f.inlines) {
			Appendf(&out,
			    "I %" PRIx64 " %" PRIx64 " %d %d %" PRIx64 " ",
			    in.address, in.size, in.line, in.file, in.caller);
			out += in.name + "\n";
		}
		// Line records carry no keyword or function reference; they belong to the FUNC above only
		// by position.
		for (const auto &l : f.lines)
			Appendf(&out, "%" PRIx64 " %" PRIx64 " %d %d\n",
			    l.address, l.size, l.line, l.file);
	}
	for (const auto &p : s.publics) {
		Appendf(&out, "PUBLIC %" PRIx64 " %x ", p.address,
		    unsigned(p.parameter_size));
		out += p.name + "\n";
	}
	for (const auto &w : s.frame_info) {
		Appendf(&out,
		    "STACK WIN %x %" PRIx64 " %" PRIx64
		    " %x %x %x %x %x %x %d ",
		    w.type, w.rva, w.code_size, w.prolog_size, w.epilog_size,
		    w.parameter_size, w.saved_register_size, w.local_size,
		    w.max_stack_size, w.program_string.empty() ? 0 : 1);
		// The flag just written tells how to read the last field: 1 means a program string, 0 the
		// base-pointer digit.
		if (w.program_string.empty())
			out += w.allocates_base_pointer ? "1\n" : "0\n";
		else
			out += w.program_string + "\n";
	}
	for (const auto &c : s.cfi_initial) {
		Appendf(&out, "STACK CFI INIT %" PRIx64 " %" PRIx64 " ",
		    c.address, c.size);
		out += c.rules + "\n";
	}
	// Deltas follow all INIT records, so only their addresses tie them to a range.
	for (const auto &d : s.cfi_delta) {
		Appendf(&out, "STACK CFI %" PRIx64 " ", d.address);
		out += d.rules + "\n";
	}
	return out;
}

} // namespace dumpkit_test
