// Per-source-language rules the DWARF converter needs: whether units of the
// language contribute functions, how scope names join, and how linkage names
// demangle. One immutable instance per language, shared by every thread.
#pragma once

#include <string>

namespace dumpkit {

class Language {
public:
	enum DemangleResult : int32_t {
		kDontDemangle = -1,
		kDemangleSuccess = 0,
		kDemangleFailure = 1,
	};

	virtual ~Language() = default;

	virtual bool
	HasFunctions() const
	{
		return true;
	}
	virtual std::string MakeQualifiedName(
	    const std::string &parent_name, const std::string &name) const = 0;
	// Always overwrites `demangled`; it is empty unless the result is success.
	virtual DemangleResult
	DemangleName(const std::string &mangled, std::string *demangled) const
	{
		demangled->clear();
		return kDontDemangle;
	}

	static const Language *const CPlusPlus;
	static const Language *const Java;
	static const Language *const Rust;
	static const Language *const Assembler;
};

// The Itanium C++ ABI demangler; false (and `out` empty) when `mangled` is
// not a name it can decode.
bool DemangleCxx(const std::string &mangled, std::string *out);

// Drops the return type a demangled template function carries
// ("double render::apply<double>(double)" becomes
// "render::apply<double>(double)"), as debuggers name the function.
void DropReturnType(std::string *name);

// Rewrites a C++-decoded legacy Rust symbol ("path::h<16 hex digits>") into
// its Rust form; false when the text is not one.
bool RewriteLegacyRustName(const std::string &decoded, std::string *out);

} // namespace dumpkit
