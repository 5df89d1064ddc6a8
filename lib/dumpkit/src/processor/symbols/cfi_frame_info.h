// Call-frame rules for one code address: how to recover the canonical frame
// address (".cfa"), the return address (".ra") and other registers of the
// caller, each as a postfix expression, and the parser of their text form
// ("name: expression name: expression ...").
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "dumpkit/processor/minidump/block_cache.h"

namespace dumpkit {

// A walk makes one for each step and drops it after: the object and its
// rules' nodes take recycled blocks.
class CFIFrameInfo : public Recycled {
public:
	using RuleMap = std::map<std::string, std::string, std::less<>,
	    RecyclingAllocator<std::pair<const std::string, std::string>>>;

	void
	SetCFARule(std::string_view expression)
	{
		cfa_rule_.assign(expression);
	}
	void
	SetRARule(std::string_view expression)
	{
		ra_rule_.assign(expression);
	}
	void
	SetRegisterRule(std::string_view register_name, std::string_view expression)
	{
		auto it = register_rules_.find(register_name);
		if (it == register_rules_.end())
			register_rules_.emplace(register_name, expression);
		else
			it->second.assign(expression);
	}

	const std::string &
	cfa_rule() const
	{
		return cfa_rule_;
	}
	const std::string &
	ra_rule() const
	{
		return ra_rule_;
	}
	const RuleMap &
	register_rules() const
	{
		return register_rules_;
	}

private:
	std::string cfa_rule_;
	std::string ra_rule_;
	RuleMap register_rules_;
};

class CFIRuleParser {
public:
	class Handler {
	public:
		virtual ~Handler() = default;
		// The texts are views of the parsed text or of the parser's own
		// buffer, valid during the call.
		virtual void CFARule(std::string_view expression) = 0;
		virtual void RARule(std::string_view expression) = 0;
		virtual void RegisterRule(
		    std::string_view name, std::string_view expression) = 0;
	};

	explicit CFIRuleParser(Handler *handler) : handler_(handler) {}

	// Reports each rule of `rule_set` to the handler as soon as it is complete.
	// False for a lone ":", a rule without an expression, an expression before
	// the first name, or a text without rules; rules reported before stay.
	// A NUL inside the text ends it, as it would a C string.
	bool Parse(std::string_view rule_set);

private:
	bool Report();

	Handler *handler_;
	std::string_view name_;
	// The expression's tokens, each after one space: a view of the text
	// while its tokens are separated there by single spaces (the usual
	// form), otherwise built in expression_buf_.
	std::string_view expression_;
	std::string expression_buf_;
	bool built_ = false;
};

class CFIFrameInfoParseHandler : public CFIRuleParser::Handler {
public:
	explicit CFIFrameInfoParseHandler(CFIFrameInfo *frame_info)
	    : frame_info_(frame_info)
	{}
	void
	CFARule(std::string_view expression) override
	{
		frame_info_->SetCFARule(expression);
	}
	void
	RARule(std::string_view expression) override
	{
		frame_info_->SetRARule(expression);
	}
	void
	RegisterRule(std::string_view name, std::string_view expression) override
	{
		frame_info_->SetRegisterRule(name, expression);
	}

private:
	CFIFrameInfo *frame_info_;
};

} // namespace dumpkit
