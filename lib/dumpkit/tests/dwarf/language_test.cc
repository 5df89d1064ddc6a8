/*
 * Checks how each language joins a scope to a name and how mangled names become the names shown to
 * a user. Demangling has three outcomes: success with a name, failure, and a refusal to try, and
 * in the latter two the output must end up empty. Rust names take two steps, first the C++ decoder
 * and then a rewrite of the decoded text, so the rewrite is tested alone before the whole path.
 * The cases are tables of input and exact expected text.
 */
#include "common/language.h"

#include <gtest/gtest.h>

namespace dumpkit {
namespace {

TEST(Language, QualifiedNames)
{
	EXPECT_EQ(Language::CPlusPlus->MakeQualifiedName("ns", "f"), "ns::f");
	EXPECT_EQ(Language::CPlusPlus->MakeQualifiedName("", "f"), "f");
	// An empty scope drops the separator, but an empty name keeps it.
	EXPECT_EQ(Language::CPlusPlus->MakeQualifiedName("ns", ""), "ns::");
	EXPECT_EQ(Language::Java->MakeQualifiedName("ns", "f"), "ns.f");
	EXPECT_EQ(Language::Rust->MakeQualifiedName("ns", "f"), "ns.f");
	// Assembler names have no scopes, so the parent is ignored.
	EXPECT_EQ(Language::Assembler->MakeQualifiedName("ns", "f"), "f");
	EXPECT_TRUE(Language::CPlusPlus->HasFunctions());
	EXPECT_FALSE(Language::Assembler->HasFunctions());
}

TEST(Language, CxxDemangling)
{
	// The output starts with old text so that a call that forgets to clear it on a failure is
	// caught.
	std::string out = "stale";
	EXPECT_EQ(Language::CPlusPlus->DemangleName("_ZN2ns1S1fEi", &out),
	    Language::kDemangleSuccess);
	EXPECT_EQ(out, "ns::S::f(int)");
	// A plain C name is no failure: it is used as it is, without a warning.
	EXPECT_EQ(Language::CPlusPlus->DemangleName("main", &out),
	    Language::kDontDemangle);
	EXPECT_EQ(out, "");
	out = "stale";
	// The _Z prefix marks the name as mangled, so text that does not decode is a failure here,
	// unlike "main" above.
	EXPECT_EQ(Language::CPlusPlus->DemangleName("_Zbogus", &out),
	    Language::kDemangleFailure);
	EXPECT_EQ(out, "");
	out = "stale";
	// This is a valid C++ mangled name, which shows that the language and not the spelling decides
	// whether decoding is tried.
	EXPECT_EQ(Language::Java->DemangleName("_ZN2ns1fEv", &out),
	    Language::kDontDemangle);
	EXPECT_EQ(out, "");
}

// A template function's demangled name carries its return type, which a
// debugger leaves out of the frame's name; nothing else is a return type
// (operators, conversions, scopes with blanks of their own).
TEST(Language, TemplateFunctionsLoseTheirReturnType)
{
	// The first name decodes in full to "double render::apply<double>(double)", and the leading
	// "double " must go. Cutting at a blank is not enough: "operator long<long>", "(anonymous
	// namespace)" and "operator< <double>" have blanks that belong to the name.
	const struct {
		const char *mangled, *name;
	} cases[] = {
	    {"_ZN6render5applyIdEET_S1_", "render::apply<double>(double)"},
	    {"_Z4fillIdEvRSt6vectorIT_SaIS1_EE",
	        "fill<double>(std::vector<double, std::allocator<double> >&)"},
	    {"_Z5pairsIiESt6vectorISt4pairIT_iESaIS3_EES2_", "pairs<int>(int)"},
	    {"_ZN12_GLOBAL__N_16hiddenIiEEPKcT_",
	        "(anonymous namespace)::hidden<int>(int)"},
	    {"_ZNK3FooltIdEEbT_", "Foo::operator< <double>(double) const"},
	    {"_ZN2nsneIiEEbRKNS_1SIT_EEi",
	        "ns::operator!=<int>(ns::S<int> const&, int)"},
	    {"_ZNK3FooclEi", "Foo::operator()(int) const"},
	    {"_ZNK3FoocvT_IlEEv", "Foo::operator long<long>() const"},
	    {"_Znwm", "operator new(unsigned long)"},
	    {"_ZN2ns1S1fEi", "ns::S::f(int)"},
	};
	for (const auto &c : cases) {
		std::string out;
		EXPECT_TRUE(DemangleCxx(c.mangled, &out)) << c.mangled;
		EXPECT_EQ(out, c.name) << c.mangled;
	}
}

TEST(Language, LegacyRustRewrite)
{
	// A name must end in "::h" and exactly 16 lowercase hex digits, so 15, 17 or uppercase digits
	// fail. In the rest ".." becomes "::", a single "." becomes "-", and $...$ holds an escape,
	// such as $u7b$ for "{". An underscore before an escape is dropped at the start of a path
	// component, as in "x::_$u7b$", but kept in "x_$u7b$".
	const struct {
		const char *decoded;
		const char *expect; // nullptr: failure
	} cases[] = {
	    {"core::fmt::write::h0123456789abcdef", "core::fmt::write"},
	    {"a.b::h0123456789abcdef", "a-b"},
	    {"a..b..c::h0123456789abcdef", "a::b::c"},
	    {"_$LT$a..B$u20$as$u20$c..D$GT$::fmt::h0123456789abcdef",
	        "<a::B as c::D>::fmt"},
	    {"x::_$u7b$y$u7d$::h0123456789abcdef", "x::{y}"},
	    {"x_$u7b$::h0123456789abcdef", "x_{"},
	    {"a..::h0123456789abcdef", "a::"},
	    {"a$::h0123456789abcdef", nullptr},
	    {"a$$b::h0123456789abcdef", nullptr},
	    {"a$u2B$::h0123456789abcdef", nullptr},
	    {"a$u5c$::h0123456789abcdef", nullptr},
	    {"a$u20::h0123456789abcdef", nullptr},
	    {"a...b::h0123456789abcdef", nullptr},
	    {"a::h0123456789abcde", nullptr},
	    {"a::h0123456789abcdef0", nullptr},
	    {"a::h0123456789ABCDEF", nullptr},
	    {"a b::h0123456789abcdef", nullptr},
	    {"<a>::h0123456789abcdef", nullptr},
	    {"::h0123456789abcdef", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.decoded);
		std::string out = "stale";
		EXPECT_EQ(RewriteLegacyRustName(c.decoded, &out),
		    c.expect != nullptr);
		// A failed rewrite must also clear the old text, so the table's nullptr is compared as an
		// empty string.
		EXPECT_EQ(out, c.expect ? c.expect : "");
	}
}

TEST(Language, RustDemanglesThroughTheCxxDecoder)
{
	std::string out;
	// _ZN4core3fmt5write17h0123456789abcdefE decodes to core::fmt::write::h...
	EXPECT_EQ(Language::Rust->DemangleName(
	              "_ZN4core3fmt5write17h0123456789abcdefE", &out),
	    Language::kDemangleSuccess);
	EXPECT_EQ(out, "core::fmt::write");
	// The C++ decoder accepts this name, but the result lacks the hash suffix, so the rewrite
	// turns it down and the whole call fails.
	EXPECT_EQ(Language::Rust->DemangleName("_ZN2ns1fEv", &out),
	    Language::kDemangleFailure);
	EXPECT_EQ(out, "");
	// Long inputs run in linear time and constant stack.
	std::string long_path(200000, 'a');
	EXPECT_TRUE(
	    RewriteLegacyRustName(long_path + "::h0123456789abcdef", &out));
	// Removing the suffix is the sole change, so all 200000 letters must remain.
	EXPECT_EQ(out.size(), long_path.size());
}

} // namespace
} // namespace dumpkit
