/*
 * Evaluates postfix expressions that compute values, read memory and assign variables. Tokens wait
 * on a stack as text and are read as a number or a name only when popped, which lets an assignment
 * still see the name of its target. Evaluate is for expressions that only assign, EvaluateForValue
 * for those that leave one result. Both empty the stack before they return, because it is a member
 * and leftovers would leak into the next expression.
 */
#include "processor/walk/postfix_evaluator.h"

#include <cstdint>
#include <limits>

#include "dumpkit/processor/minidump/logging.h"

namespace dumpkit {
namespace {

// Unsigned decimal with an optional '+', the whole text consumed, no
// overflow. Stream extraction would also take a '-' and wrap.
template <typename ValueType>
bool
ParseUnsigned(const std::string &text, size_t start, ValueType *value)
{
	size_t i = start;
	if (i < text.size() && text[i] == '+')
		++i;
	// Rejects an empty text and a lone sign, so that a bare "+" or "-" is not read as zero.
	if (i == text.size())
		return false;
	ValueType result = 0;
	constexpr ValueType kMax = std::numeric_limits<ValueType>::max();
	for (; i < text.size(); ++i) {
		char c = text[i];
		if (c < '0' || c > '9')
			return false;
		ValueType digit = ValueType(c - '0');
		// Tests before multiplying, so the sum can't wrap. In 32 bits, 429496729 may take a 5,
		// giving the maximum 4294967295, but a 6 is refused.
		if (result > (kMax - digit) / 10)
			return false;
		result = result * 10 + digit;
	}
	*value = result;
	return true;
}

// A fixed set, independent of the locale, and valid for negative char values, which std::isspace
// does not accept.
bool
IsSpace(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
	    c == '\r';
}

} // namespace

// "$a 5 =" succeeds; "$a 5 = 7" fails because 7 is left over. Assignments made before a failure
// stay in the dictionary.
template <typename ValueType>
bool
PostfixEvaluator<ValueType>::Evaluate(
    const std::string &expression, DictionaryValidityType *assigned)
{
	bool ok = EvaluateInternal(expression, assigned);
	bool result = ok && stack_.empty();
	if (ok && !stack_.empty())
		BPLOG(ERROR) << "Incomplete execution: " << expression;
	stack_.clear();
	return result;
}

// Exactly one operand must remain: "2 3 +" yields 5. It may also be a name, which PopValue then
// looks up.
template <typename ValueType>
bool
PostfixEvaluator<ValueType>::EvaluateForValue(
    const std::string &expression, ValueType *result)
{
	bool ok = EvaluateInternal(expression, nullptr);
	bool answer = false;
	if (ok) {
		if (stack_.size() == 1) {
			answer = PopValue(result);
		} else {
			BPLOG(ERROR)
			    << "Expression yielded bad number of results: '"
			    << expression << "'";
		}
	}
	stack_.clear();
	return answer;
}

template <typename ValueType>
bool
PostfixEvaluator<ValueType>::EvaluateInternal(
    const std::string &expression, DictionaryValidityType *assigned)
{
	size_t i = 0;
	const size_t n = expression.size();
	while (i < n) {
		while (i < n && IsSpace(expression[i]))
			++i;
		// Trailing blanks would otherwise push an empty token.
		if (i == n)
			break;
		size_t start = i;
		while (i < n && !IsSpace(expression[i]))
			++i;
		std::string token = expression.substr(start, i - start);
		// An "=" may be joined to the token after it: "$a 4 =$b 5 =" runs as "$a 4 = $b 5 =".
		if (token.size() > 1 && token[0] == '=') {
			if (!EvaluateToken("=", expression, assigned))
				return false;
			if (!EvaluateToken(
			        token.substr(1), expression, assigned))
				return false;
		} else if (!EvaluateToken(token, expression, assigned)) {
			return false;
		}
	}
	return true;
}

template <typename ValueType>
bool
PostfixEvaluator<ValueType>::EvaluateToken(const std::string &token,
    const std::string &expression, DictionaryValidityType *assigned)
{
	if (token == "+" || token == "-" || token == "*" || token == "/" ||
	    token == "%" || token == "@") {
		ValueType a, b;
		if (!PopValues(&a, &b)) {
			BPLOG(ERROR) << "Could not PopValues to get two values "
			                "for binary operation "
			             << token << ": " << expression;
			return false;
		}
		ValueType result = 0;
		switch (token[0]) {
		case '+':
			// The arithmetic is unsigned and wraps: in 32 bits, "2 3 -" gives 4294967295.
			result = a + b;
			break;
		case '-':
			result = a - b;
			break;
		case '*':
			result = a * b;
			break;
		case '/':
		case '%':
			// Symbol files come from outside; a zero divisor fails instead of trapping.
			if (b == 0) {
				BPLOG(ERROR)
				    << "Division by zero in binary operation "
				    << token << ": " << expression;
				return false;
			}
			result = token[0] == '/' ? a / b : a % b;
			break;
		case '@':
			// Rounds a down to a multiple of b if b is a power of two, as ~b + 1 is then a mask
			// that clears the low bits: "4663 16 @" gives 4656.
			result = a & ValueType(~b + 1);
			break;
		}
		PushValue(result);
		return true;
	}
	if (token == "^") {
		// Memory is needed only for this operator; other expressions run without it.
		if (!memory_) {
			BPLOG(ERROR)
			    << "Attempt to dereference without memory: "
			    << expression;
			return false;
		}
		ValueType address;
		if (!PopValue(&address)) {
			BPLOG(ERROR)
			    << "Could not PopValue to get value to derefence: "
			    << expression;
			return false;
		}
		ValueType value;
		if (!memory_->GetMemoryAtAddress(uint64_t(address), &value)) {
			BPLOG(ERROR)
			    << "Could not dereference memory at address "
			    << HexString(address) << ": " << expression;
			return false;
		}
		PushValue(value);
		return true;
	}
	if (token == "=") {
		ValueType value;
		if (!PopValue(&value)) {
			BPLOG(INFO)
			    << "Could not PopValue to get value to assign: "
			    << expression;
			return false;
		}
		std::string identifier;
		// The target lies below the value and is taken as a name without a lookup, so it need not
		// exist yet.
		if (PopValueOrIdentifier(nullptr, &identifier) !=
		    POP_RESULT_IDENTIFIER) {
			BPLOG(ERROR) << "PopValueOrIdentifier returned a "
			                "value, but an identifier is needed to "
			                "assign "
			             << HexString(value) << ": " << expression;
			return false;
		}
		// Names without a '$' can be read but not assigned.
		if (identifier.empty() || identifier[0] != '$') {
			BPLOG(ERROR)
			    << "Can't assign " << HexString(value) << " to "
			    << identifier << ": " << expression;
			return false;
		}
		(*dictionary_)[identifier] = value;
		if (assigned)
			(*assigned)[identifier] = true;
		return true;
	}
	// Operands are not checked here; an undefined name fails only when its value is needed.
	stack_.push_back(token);
	return true;
}

template <typename ValueType>
bool
PostfixEvaluator<ValueType>::PopValues(ValueType *value1, ValueType *value2)
{
	// The right operand was pushed last and comes off first, so "7 2 -" gives 5.
	ValueType right, left;
	if (!PopValue(&right) || !PopValue(&left))
		return false;
	*value1 = left;
	*value2 = right;
	return true;
}

template <typename ValueType>
bool
PostfixEvaluator<ValueType>::PopValue(ValueType *value)
{
	ValueType literal = 0;
	std::string identifier;
	PopResult result = PopValueOrIdentifier(&literal, &identifier);
	if (result == POP_RESULT_FAIL)
		return false;
	if (result == POP_RESULT_VALUE) {
		*value = literal;
		return true;
	}
	auto it = dictionary_->find(identifier);
	if (it == dictionary_->end()) {
		BPLOG(INFO)
		    << "Identifier " << identifier << " not in dictionary";
		return false;
	}
	*value = it->second;
	return true;
}

template <typename ValueType>
typename PostfixEvaluator<ValueType>::PopResult
PostfixEvaluator<ValueType>::PopValueOrIdentifier(
    ValueType *value, std::string *identifier)
{
	if (stack_.empty())
		return POP_RESULT_FAIL;
	std::string token = std::move(stack_.back());
	stack_.pop_back();
	// ParseUnsigned takes no minus, so it is skipped here and applied as two's complement: "-8"
	// becomes 4294967288 in 32 bits.
	bool negative = !token.empty() && token[0] == '-';
	ValueType literal;
	if (ParseUnsigned(token, negative ? 1 : 0, &literal)) {
		if (value)
			*value = negative ? ValueType(~literal + 1) : literal;
		return POP_RESULT_VALUE;
	}
	// Text that is no number counts as a name, including a number too large for ValueType.
	if (identifier)
		*identifier = std::move(token);
	return POP_RESULT_IDENTIFIER;
}

template <typename ValueType>
void
PostfixEvaluator<ValueType>::PushValue(const ValueType &value)
{
	// Decimal text of an unsigned value parses back to the same value, so results can serve as
	// operands.
	stack_.push_back(std::to_string(value));
}

// The member templates are defined in this source file, so other files can link only against the
// widths instantiated here.
template class PostfixEvaluator<uint32_t>;
template class PostfixEvaluator<uint64_t>;

} // namespace dumpkit
