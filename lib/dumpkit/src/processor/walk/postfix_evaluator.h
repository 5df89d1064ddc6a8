// Evaluates the postfix expressions of call-frame rules and Windows frame-data
// programs over unsigned machine words: numbers, names from a dictionary,
// + - * / % @ (align down), ^ (read memory) and = (assign to a "$" name).
// Names are resolved when popped, not when pushed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "processor/minidump/memory_region.h"
#include "processor/walk/name_map.h"

namespace dumpkit {

template <typename ValueType>
class PostfixEvaluator {
public:
	using DictionaryType = NameMap<ValueType>;
	using DictionaryValidityType = std::map<std::string, bool>;

	// The stack's room is the thread's, kept from one evaluator to the
	// next: a walk makes one a frame.
	PostfixEvaluator(DictionaryType *dictionary, const MemoryRegion *memory)
	    : dictionary_(dictionary), memory_(memory)
	{
		stack_.swap(SpareStack());
		stack_.clear();
		// Room for the values of a call-frame rule at once.
		stack_.reserve(8);
	}
	~PostfixEvaluator()
	{
		// A stack a long expression grew goes; the usual room stays.
		constexpr size_t kKept = 64;
		stack_.clear();
		if (stack_.capacity() <= kKept)
			SpareStack().swap(stack_);
	}
	PostfixEvaluator(const PostfixEvaluator &) = delete;
	PostfixEvaluator &operator=(const PostfixEvaluator &) = delete;

	// Runs every token for its assignments; true when all succeed and nothing
	// is left on the stack. Assigned names enter `assigned` when it is given.
	bool Evaluate(
	    const std::string &expression, DictionaryValidityType *assigned);
	// Runs every token; true when exactly one value remains, stored in result.
	bool EvaluateForValue(const std::string &expression, ValueType *result);

	DictionaryType *
	dictionary() const
	{
		return dictionary_;
	}
	void
	set_dictionary(DictionaryType *dictionary)
	{
		dictionary_ = dictionary;
	}

private:
	enum PopResult {
		POP_RESULT_FAIL = 0,
		POP_RESULT_VALUE,
		POP_RESULT_IDENTIFIER
	};

	bool EvaluateInternal(
	    const std::string &expression, DictionaryValidityType *assigned);
	bool EvaluateToken(const std::string &token,
	    const std::string &expression, DictionaryValidityType *assigned);
	bool PopValues(ValueType *value1, ValueType *value2);
	bool PopValue(ValueType *value);
	PopResult PopValueOrIdentifier(
	    ValueType *value, std::string *identifier);
	void PushValue(const ValueType &value);

	static std::vector<std::string> &
	SpareStack()
	{
		thread_local std::vector<std::string> spare;
		return spare;
	}

	DictionaryType *dictionary_;
	const MemoryRegion *memory_;
	std::vector<std::string> stack_;
};

extern template class PostfixEvaluator<uint32_t>;
extern template class PostfixEvaluator<uint64_t>;

} // namespace dumpkit
