// Postfix expressions and call-frame rule evaluation.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "dumpkit/processor/walk/stack_frame_cpu.h"
#include "log_capture.h"
#include "processor/walk/cfi_frame_rules.h"
#include "processor/walk/postfix_evaluator.h"
#include "symbols/alloc_counter.h"
#include "walk_test_support.h"

namespace dumpkit_test {
namespace {

using dumpkit::CFIFrameInfo;
using dumpkit::CFIFrameInfoParseHandler;
using dumpkit::CFIRuleParser;
using dumpkit::PostfixEvaluator;
using dumpkit::RegisterValueMap;

// Checks postfix expression evaluation at 32 and 64 bits, then the call-frame rules built on it.
// The expression tests hand a string to an evaluator that works on a dictionary of names and,
// where needed, a small synthetic stack, and then compare the value, the dictionary and the logged
// error. The rule tests parse rule text into a frame description, then apply it to callee
// registers, first as plain name-to-value maps and then through a table that fills an x86 context.
// This helper takes its dictionary by value and passes no memory, so assignments never reach the
// caller and a dereference cannot succeed.
template <typename T>
bool
ValueOf(const std::string &expression, T *value,
    typename PostfixEvaluator<T>::DictionaryType dictionary = {})
{
	PostfixEvaluator<T> evaluator(&dictionary, nullptr);
	return evaluator.EvaluateForValue(expression, value);
}

TEST(PostfixEvaluator, ValuesInBothWidths)
{
	// Both widths share one row, so results below zero need two spellings: 2 - 7 is 0xfffffffb in
	// 32 bits and ~0 - 4 in 64. Operator @ aligns down, taking 20 to 16 for alignment 8. Literals
	// are decimal with one optional sign, and leading zeros do not mean octal: 0016 is 16, so the
	// sum is 32. Division or modulo by zero, a leftover operand and an empty expression must all
	// fail.
	struct Case {
		const char *expression;
		bool ok;
		uint32_t value32;
		uint64_t value64;
	} cases[] = {
	    {"5 -3 +", true, 2, 2},
	    {"-1", true, 0xffffffffu, ~0ull},
	    {"20 8 @", true, 16, 16},
	    {"7 2 %", true, 1, 1},
	    {"7 2 /", true, 3, 3},
	    {"2 7 -", true, 0xfffffffbu, ~0ull - 4},
	    {"+16 0016 +", true, 32, 32},
	    {"0x10", false, 0, 0},
	    {"1e3", false, 0, 0},
	    {"--1", false, 0, 0},
	    {"1 2", false, 0, 0},
	    {"", false, 0, 0},
	    {"7 0 /", false, 0, 0},
	    {"7 0 %", false, 0, 0},
	    {"+", false, 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.expression);
		LogCapture log;
		uint32_t v32 = 0;
		uint64_t v64 = 0;
		EXPECT_EQ(ValueOf(c.expression, &v32), c.ok);
		EXPECT_EQ(ValueOf(c.expression, &v64), c.ok);
		if (c.ok) {
			EXPECT_EQ(v32, c.value32);
			EXPECT_EQ(v64, c.value64);
		}
	}
}

TEST(PostfixEvaluator, LiteralRangeFollowsWidth)
{
	LogCapture log;
	uint32_t v32;
	uint64_t v64;
	// 2^32 does not fit the 32-bit type, so the token is not taken as a number and is looked up as
	// a name instead, which is why the log speaks of an identifier.
	EXPECT_FALSE(ValueOf("4294967296", &v32));
	EXPECT_TRUE(log.InfoHas("Identifier 4294967296 not in dictionary"));
	EXPECT_TRUE(ValueOf("4294967296", &v64));
	EXPECT_EQ(v64, 4294967296ull);
	EXPECT_TRUE(ValueOf("18446744073709551615", &v64));
	EXPECT_FALSE(ValueOf("18446744073709551616", &v64));
	// Arithmetic wraps at the width where literals do not: 0xfffffffe + 4 is 0x100000002, which
	// leaves 2.
	EXPECT_TRUE(ValueOf("$esp 4 +", &v32, {{"$esp", 0xfffffffe}}));
	EXPECT_EQ(v32, 2u);
}

TEST(PostfixEvaluator, AssignmentsAndLazyNames)
{
	LogCapture log;
	PostfixEvaluator<uint32_t>::DictionaryType dictionary{{"$ebp", 0x1000}};
	PostfixEvaluator<uint32_t> evaluator(&dictionary, nullptr);
	PostfixEvaluator<uint32_t>::DictionaryValidityType assigned;
	EXPECT_TRUE(evaluator.Evaluate("$T0 $ebp 8 + =", &assigned));
	EXPECT_EQ(dictionary["$T0"], 0x1008u);
	EXPECT_TRUE(assigned.count("$T0"));

	dictionary["$T0"] = 1;
	uint32_t value;
	// A name stays a name on the stack until an operator needs its value. The first $T0 is read
	// only by the +, after the assignment has made it 5, so the sum is 5 + 5 = 10. Reading it when
	// pushed would give 1 + 5 = 6.
	EXPECT_TRUE(evaluator.EvaluateForValue("$T0 $T0 5 = $T0 +", &value));
	EXPECT_EQ(value, 10u);

	// The = ends its own token, so $T1 may follow it without a space.
	EXPECT_TRUE(evaluator.Evaluate("$T0 5 =$T1 6 =", nullptr));
	EXPECT_EQ(dictionary["$T0"], 5u);
	EXPECT_EQ(dictionary["$T1"], 6u);
	// Evaluate accepts an empty expression because nothing is left on the stack; EvaluateForValue
	// needs exactly one result and rejects it below.
	EXPECT_TRUE(evaluator.Evaluate("", nullptr));

	// Only names starting with $ can be assigned to.
	EXPECT_FALSE(evaluator.Evaluate("T0 5 =", nullptr));
	EXPECT_TRUE(log.ErrorHas("Can't assign 0x5 to T0: T0 5 ="));
	EXPECT_FALSE(evaluator.Evaluate("-1 5 =", nullptr));
	EXPECT_TRUE(log.ErrorHas("PopValueOrIdentifier returned a value, but "
	                         "an identifier is needed to assign 0x5"));
	EXPECT_FALSE(evaluator.Evaluate("1 2", nullptr));
	EXPECT_TRUE(log.ErrorHas("Incomplete execution: 1 2"));
	EXPECT_FALSE(evaluator.EvaluateForValue("", &value));
	EXPECT_TRUE(
	    log.ErrorHas("Expression yielded bad number of results: ''"));

	// A failing token stops evaluation; earlier assignments stay.
	EXPECT_FALSE(evaluator.Evaluate("$T2 7 = $T3 $nothing =", nullptr));
	EXPECT_EQ(dictionary["$T2"], 7u);
	EXPECT_FALSE(dictionary.count("$T3"));
}

TEST(PostfixEvaluator, Dereference)
{
	LogCapture log;
	synth::Stack stack(synth::kLittle, 0x1000);
	// The 32-bit word lies at 0x1000 and the 64-bit one at 0x1004. The expressions spell these
	// addresses as 4096 and 4100, since hexadecimal literals are not accepted.
	stack.Word(32, 0x8123).Word(64, 0x1122334455667788ull);
	TestMemory memory(stack);
	PostfixEvaluator<uint32_t>::DictionaryType d32;
	PostfixEvaluator<uint32_t> e32(&d32, &memory);
	uint32_t v32;
	EXPECT_TRUE(e32.EvaluateForValue("4096 ^", &v32));
	EXPECT_EQ(v32, 0x8123u);
	EXPECT_FALSE(e32.EvaluateForValue("8192 ^", &v32));
	EXPECT_TRUE(log.ErrorHas(
	    "Could not dereference memory at address 0x2000: 8192 ^"));
	PostfixEvaluator<uint64_t>::DictionaryType d64;
	PostfixEvaluator<uint64_t> e64(&d64, &memory);
	uint64_t v64;
	EXPECT_TRUE(e64.EvaluateForValue("4100 ^", &v64));
	EXPECT_EQ(v64, 0x1122334455667788ull);

	PostfixEvaluator<uint32_t> without(&d32, nullptr);
	// The operand stack is empty too, yet the error names the missing memory, so that check comes
	// first.
	EXPECT_FALSE(without.Evaluate("^", nullptr));
	EXPECT_TRUE(log.ErrorHas("Attempt to dereference without memory: ^"));
}

// A parse result other than the expected one is recorded as a test failure but does not stop the
// test; the caller still gets whatever rules were stored.
CFIFrameInfo
Parse(const std::string &text, bool expect_ok = true)
{
	CFIFrameInfo info;
	CFIFrameInfoParseHandler handler(&info);
	CFIRuleParser parser(&handler);
	EXPECT_EQ(parser.Parse(text), expect_ok) << text;
	return info;
}

TEST(CFIFrameRules, FindCallerRegs)
{
	LogCapture log;
	synth::Stack stack(synth::kLittle, 0x1000);
	stack.Word(32, 0x8123).Word(32, 0x5555);
	TestMemory memory(stack);
	RegisterValueMap<uint32_t> callee{{"$esp", 0x1000}, {"$ebp", 0x2000}},
	    caller{{"stale", 1}};

	// Without a .ra rule the call fails and leaves the output map as it was, stale entry included.
	CFIFrameInfo no_ra = Parse(".cfa: $esp 4 +");
	EXPECT_FALSE(
	    dumpkit::FindCallerRegs<uint32_t>(no_ra, callee, memory, &caller));
	EXPECT_TRUE(caller.count("stale"));

	// .cfa is 0x1000 + 4 = 0x1004, the return address is read at 0x1000 and $ebx at 0x1004.
	// Success replaces the map: the stale entry is gone, and $ebp, which has no rule, is not
	// carried over at this level.
	CFIFrameInfo info =
	    Parse(".cfa: $esp 4 + .ra: .cfa 4 - ^ $ebx: .cfa ^");
	ASSERT_TRUE(
	    dumpkit::FindCallerRegs<uint32_t>(info, callee, memory, &caller));
	EXPECT_EQ(caller,
	    (RegisterValueMap<uint32_t>{
	        {".cfa", 0x1004}, {".ra", 0x8123}, {"$ebx", 0x5555}}));

	// .cfa is not yet defined while its own rule is evaluated, so it cannot refer to itself.
	CFIFrameInfo cfa_uses_cfa = Parse(".cfa: .cfa 4 + .ra: 0");
	EXPECT_FALSE(dumpkit::FindCallerRegs<uint32_t>(
	    cfa_uses_cfa, callee, memory, &caller));
	EXPECT_TRUE(log.InfoHas("Identifier .cfa not in dictionary"));

	// The callee map has no $edi, and one failing register rule fails the whole step even though
	// .cfa and .ra can be computed.
	CFIFrameInfo unknown_register =
	    Parse(".cfa: $esp 4 + .ra: .cfa 4 - ^ $edi: $edi");
	EXPECT_FALSE(dumpkit::FindCallerRegs<uint32_t>(
	    unknown_register, callee, memory, &caller));
}

TEST(CFIFrameRules, X86TableFillsCallerContext)
{
	synth::Stack stack(synth::kLittle, 0x1000);
	stack.Word(32, 0x8123);
	TestMemory memory(stack);
	using F = dumpkit::StackFrameX86;
	using Walker =
	    dumpkit::SimpleCFIWalker<uint32_t, dumpkit::MDRawContextX86>;
	// Each row gives a register's name, the alternate rule name that can supply it, whether the
	// callee's value carries over when no rule exists, its validity bit and its context field.
	static const Walker::RegisterSet kMap[] = {
	    {"$eip", ".ra", false, F::CONTEXT_VALID_EIP,
	        &dumpkit::MDRawContextX86::eip},
	    {"$esp", ".cfa", false, F::CONTEXT_VALID_ESP,
	        &dumpkit::MDRawContextX86::esp},
	    {"$ebp", nullptr, true, F::CONTEXT_VALID_EBP,
	        &dumpkit::MDRawContextX86::ebp},
	    {"$eax", nullptr, false, F::CONTEXT_VALID_EAX,
	        &dumpkit::MDRawContextX86::eax},
	};
	Walker walker(kMap, 4);
	dumpkit::MDRawContextX86 callee{}, caller{};
	callee.esp = 0x1000;
	callee.ebp = 0x2000;
	callee.eax = 7;
	int caller_validity = 0;
	CFIFrameInfo info = Parse(".cfa: $esp 4 + .ra: .cfa 4 - ^");
	ASSERT_TRUE(walker.FindCallerRegisters(memory, info, callee,
	    F::CONTEXT_VALID_ALL, &caller, &caller_validity));
	EXPECT_EQ(caller.eip, 0x8123u);
	EXPECT_EQ(caller.esp, 0x1004u);
	// $ebp has no rule but is marked as carried over, so it keeps the callee's value.
	EXPECT_EQ(caller.ebp, 0x2000u);
	// $eax is not carried over: it holds a fill pattern instead of the callee's 7, and its
	// validity bit stays clear.
	EXPECT_EQ(caller.eax, 0xdadadadau);
	EXPECT_EQ(caller_validity,
	    F::CONTEXT_VALID_EIP | F::CONTEXT_VALID_ESP | F::CONTEXT_VALID_EBP);

	// An explicit $esp rule wins over .cfa.
	CFIFrameInfo explicit_esp =
	    Parse(".cfa: $esp 4 + .ra: .cfa 4 - ^ $esp: .cfa 8 +");
	// Only $esp is valid in the callee here, so $ebp is not carried over and its bit is missing
	// from the result. The explicit rule gives 0x1004 + 8 = 0x100c.
	ASSERT_TRUE(walker.FindCallerRegisters(memory, explicit_esp, callee,
	    F::CONTEXT_VALID_ESP, &caller, &caller_validity));
	EXPECT_EQ(caller.esp, 0x100cu);
	EXPECT_EQ(caller_validity, F::CONTEXT_VALID_EIP | F::CONTEXT_VALID_ESP);
}

// A frame's registers and the names its rules work with are kept in maps
// that allocate once each, whatever the number of registers and rules (a
// tree took a heap block a name, and one a name for each rule's copy): the
// allocations of a frame's step stay a few.
TEST(CFIFrameRules, AStepAllocatesAFewBlocksNotOneAName)
{
	synth::Stack stack(synth::kLittle, 0x1000);
	stack.Word(32, 0x8123).Word(32, 0x11).Word(32, 0x22).Word(32, 0x33);
	TestMemory memory(stack);
	using F = dumpkit::StackFrameX86;
	using C = dumpkit::MDRawContextX86;
	using Walker = dumpkit::SimpleCFIWalker<uint32_t, C>;
	static const Walker::RegisterSet kMap[] = {
	    {"$eip", ".ra", false, F::CONTEXT_VALID_EIP, &C::eip},
	    {"$esp", ".cfa", false, F::CONTEXT_VALID_ESP, &C::esp},
	    {"$ebp", nullptr, true, F::CONTEXT_VALID_EBP, &C::ebp},
	    {"$ebx", nullptr, true, F::CONTEXT_VALID_EBX, &C::ebx},
	    {"$esi", nullptr, true, F::CONTEXT_VALID_ESI, &C::esi},
	    {"$edi", nullptr, true, F::CONTEXT_VALID_EDI, &C::edi},
	    {"$eax", nullptr, false, F::CONTEXT_VALID_EAX, &C::eax},
	    {"$ecx", nullptr, false, F::CONTEXT_VALID_ECX, &C::ecx},
	    {"$edx", nullptr, false, F::CONTEXT_VALID_EDX, &C::edx},
	};
	Walker walker(kMap, sizeof kMap / sizeof *kMap);
	C callee{}, caller{};
	callee.esp = 0x1000;
	callee.ebp = 0x2000;
	int caller_validity = 0;
	// .cfa is 0x1000 + 16 = 0x1010, so the four rules read the stack words in order from 0x1000 to
	// 0x100c. Parsing here, before the counter exists, keeps the parser's allocations out of the
	// count.
	CFIFrameInfo info = Parse(".cfa: $esp 16 + .ra: .cfa 16 - ^ "
	                          "$ebx: .cfa 12 - ^ $esi: .cfa 8 - ^ "
	                          "$edi: .cfa 4 - ^");
	size_t allocations;
	{
		dumpkit::AllocCounter counter;
		ASSERT_TRUE(walker.FindCallerRegisters(memory, info, callee,
		    F::CONTEXT_VALID_ALL, &caller, &caller_validity));
		// The count is taken before the checks and the printing below, so their own allocations
		// cannot add to it.
		allocations = counter.count();
	}
	EXPECT_EQ(caller.eip, 0x8123u);
	EXPECT_EQ(caller.esp, 0x1010u);
	EXPECT_EQ(caller.ebx, 0x11u);
	EXPECT_EQ(caller.esi, 0x22u);
	EXPECT_EQ(caller.edi, 0x33u);
	EXPECT_EQ(caller.ebp, 0x2000u);
	// The three maps, and what the evaluator needs besides.
	EXPECT_LE(allocations, 12u) << allocations;
	std::printf("allocations of one step: %zu\n", allocations);
}

} // namespace
} // namespace dumpkit_test
