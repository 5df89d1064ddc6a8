#include "common/language.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace dumpkit {

namespace {

std::string
JoinWith(const std::string &parent, const std::string &name, const char *sep)
{
	if (parent.empty())
		return name;
	return parent + sep + name;
}

class CPPLanguage : public Language {
public:
	std::string
	MakeQualifiedName(
	    const std::string &parent, const std::string &name) const override
	{
		return JoinWith(parent, name, "::");
	}
	// Only "_Z" names are mangled; a linkage name without it is a plain C (or
	// extern "C") name, kept as it is rather than reported as a failure.
	DemangleResult
	DemangleName(
	    const std::string &mangled, std::string *demangled) const override
	{
		if (mangled.compare(0, 2, "_Z") != 0) {
			demangled->clear();
			return kDontDemangle;
		}
		return DemangleCxx(mangled, demangled) ? kDemangleSuccess
		                                       : kDemangleFailure;
	}
};

class JavaLanguage : public Language {
public:
	std::string
	MakeQualifiedName(
	    const std::string &parent, const std::string &name) const override
	{
		return JoinWith(parent, name, ".");
	}
};

class RustLanguage : public Language {
public:
	std::string
	MakeQualifiedName(
	    const std::string &parent, const std::string &name) const override
	{
		return JoinWith(parent, name, ".");
	}
	DemangleResult
	DemangleName(
	    const std::string &mangled, std::string *demangled) const override
	{
		demangled->clear();
		std::string decoded;
		if (!DemangleCxx(mangled, &decoded))
			return kDemangleFailure;
		return RewriteLegacyRustName(decoded, demangled)
		    ? kDemangleSuccess
		    : kDemangleFailure;
	}
};

class AssemblerLanguage : public Language {
public:
	bool
	HasFunctions() const override
	{
		return false;
	}
	std::string
	MakeQualifiedName(
	    const std::string &, const std::string &name) const override
	{
		return name;
	}
};

// The escape codes of legacy Rust mangling, compared exactly.
char
LookupRustEscape(std::string_view code)
{
	static const struct {
		const char *code;
		char c;
	} kEscapes[] = {
	    {"C", ','},
	    {"SP", '@'},
	    {"BP", '*'},
	    {"RF", '&'},
	    {"LT", '<'},
	    {"GT", '>'},
	    {"LP", '('},
	    {"RP", ')'},
	    {"u20", ' '},
	    {"u22", '"'},
	    {"u27", '\''},
	    {"u2b", '+'},
	    {"u3b", ';'},
	    {"u5b", '['},
	    {"u5d", ']'},
	    {"u7b", '{'},
	    {"u7d", '}'},
	    {"u7e", '~'},
	};
	for (const auto &e : kEscapes)
		if (code == e.code)
			return e.c;
	return 0;
}

bool
IsRustPathChar(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
	    (c >= '0' && c <= '9') || c == '_' || c == '.' || c == ':' ||
	    c == '$';
}

// Stands in for a full match of "(^[a-zA-Z0-9_.:$]+)::h([a-f0-9]{16})$"; a
// hand-written matcher runs in linear time and constant stack on any input.
bool
MatchLegacyRust(const std::string &text, std::string_view *path)
{
	const size_t kSuffix = 3 + 16; // "::h" + hash
	if (text.size() < kSuffix + 1)
		return false;
	size_t split = text.size() - kSuffix;
	if (text.compare(split, 3, "::h") != 0)
		return false;
	for (size_t i = split + 3; i < text.size(); i++) {
		char c = text[i];
		if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
			return false;
	}
	for (size_t i = 0; i < split; i++)
		if (!IsRustPathChar(text[i]))
			return false;
	*path = std::string_view(text).substr(0, split);
	return true;
}

const CPPLanguage kCPlusPlus;
const JavaLanguage kJava;
const RustLanguage kRust;
const AssemblerLanguage kAssembler;

} // namespace

const Language *const Language::CPlusPlus = &kCPlusPlus;
const Language *const Language::Java = &kJava;
const Language *const Language::Rust = &kRust;
const Language *const Language::Assembler = &kAssembler;

namespace {

// The length of the operator's symbol when `name` starts with "operator"
// followed by one ("operator<<", "operator()", "operator new[]"), so that
// its brackets are not taken for nesting; 0 otherwise.
size_t
OperatorLength(std::string_view name)
{
	constexpr std::string_view kOperator = "operator";
	if (name.substr(0, kOperator.size()) != kOperator)
		return 0;
	size_t i = kOperator.size();
	if (i < name.size() &&
	    ((name[i] >= 'a' && name[i] <= 'z') || (name[i] >= 'A' && name[i] <= 'Z') ||
	        (name[i] >= '0' && name[i] <= '9') || name[i] == '_'))
		return 0; // "operator_thing" is an ordinary name
	// The longest operator token; a blank after it comes before
	// template arguments ("operator< <int>", but "operator!=<int>").
	static const char *const kTokens[] = {"<=>", "<<=", ">>=", "->*",
	    "()", "[]", "<<", ">>", "<=", ">=", "==", "!=", "&&", "||", "++",
	    "--", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "->", ",",
	    "<", ">", "=", "!", "+", "-", "*", "/", "%", "&", "|", "^", "~"};
	for (const char *token : kTokens) {
		const size_t n = strlen(token);
		if (name.substr(i, n) == token) {
			const size_t j = i + n;
			return j < name.size() && name[j] == ' ' &&
			        j + 1 < name.size() && name[j + 1] == '<'
			    ? j + 1
			    : j;
		}
	}
	return i; // "operator new", a conversion: words follow
}

} // namespace

void
DropReturnType(std::string *name)
{
	// The parameter list: the bracket that closes last, followed only
	// by qualifiers (" const", " &&", ...).
	const size_t close = name->rfind(')');
	if (close == std::string::npos)
		return;
	int depth = 0;
	size_t open = std::string::npos;
	for (size_t i = close + 1; i-- > 0;) {
		const char c = (*name)[i];
		if (c == ')')
			depth++;
		else if (c == '(' && --depth == 0) {
			open = i;
			break;
		}
	}
	if (open == std::string::npos || open == 0)
		return;
	// A space at nesting depth 0 before the name ends the return type.
	const std::string_view head(name->data(), open);
	size_t cut = std::string::npos;
	depth = 0;
	for (size_t i = 0; i < head.size(); i++) {
		const char c = head[i];
		if (depth == 0 && (i == 0 || head[i - 1] == ':' || head[i - 1] == ' ')) {
			const size_t op = OperatorLength(head.substr(i));
			if (op > 0) {
				// Nothing after an operator's own words is a type.
				if (op == 8)
					break;
				i += op - 1;
				continue;
			}
		}
		if (c == '<' || c == '(' || c == '[' || c == '{')
			depth++;
		else if ((c == '>' || c == ')' || c == ']' || c == '}') && depth > 0)
			depth--;
		else if (c == ' ' && depth == 0)
			cut = i;
	}
	if (cut != std::string::npos && cut + 1 < open)
		name->erase(0, cut + 1);
}

bool
DemangleCxx(const std::string &mangled, std::string *out)
{
	out->clear();
	int status = 0;
	std::unique_ptr<char, decltype(&free)> text(
	    abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
	    &free);
	if (status != 0 || !text)
		return false;
	out->assign(text.get());
	DropReturnType(out);
	return true;
}

bool
RewriteLegacyRustName(const std::string &decoded, std::string *out)
{
	out->clear();
	std::string_view path;
	if (!MatchLegacyRust(decoded, &path))
		return false;
	std::string result;
	result.reserve(path.size());
	size_t i = 0;
	while (i < path.size()) {
		char c = path[i];
		if (c == '.') {
			if (i + 1 < path.size() && path[i + 1] == '.') {
				result += "::";
				i += 2;
				if (i < path.size() && path[i] == '.')
					return false;
			} else {
				result += '-';
				i++;
			}
		} else if (c == '_') {
			if (i + 1 < path.size() && path[i + 1] == '$' &&
			    (i == 0 || path[i - 1] == ':')) {
				i++;
			} else {
				result += '_';
				i++;
			}
		} else if (c == '$') {
			size_t close = path.find('$', i + 1);
			if (close == std::string_view::npos)
				return false;
			char e =
			    LookupRustEscape(path.substr(i + 1, close - i - 1));
			if (!e)
				return false;
			result += e;
			i = close + 1;
		} else {
			result += c;
			i++;
		}
	}
	*out = std::move(result);
	return true;
}

} // namespace dumpkit
