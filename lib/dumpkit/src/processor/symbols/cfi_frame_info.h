// Call-frame rules for one code address: how to recover the canonical frame
// address (".cfa"), the return address (".ra") and other registers of the
// caller, each as a postfix expression, and the parser of their text form
// ("name: expression name: expression ...").
#pragma once

#include <map>
#include <string>

namespace dumpkit {

class CFIFrameInfo {
public:
	using RuleMap = std::map<std::string, std::string>;

	void
	SetCFARule(const std::string &expression)
	{
		cfa_rule_ = expression;
	}
	void
	SetRARule(const std::string &expression)
	{
		ra_rule_ = expression;
	}
	void
	SetRegisterRule(
	    const std::string &register_name, const std::string &expression)
	{
		register_rules_[register_name] = expression;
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
		virtual void CFARule(const std::string &expression) = 0;
		virtual void RARule(const std::string &expression) = 0;
		virtual void RegisterRule(
		    const std::string &name, const std::string &expression) = 0;
	};

	explicit CFIRuleParser(Handler *handler) : handler_(handler) {}

	// Reports each rule of `rule_set` to the handler as soon as it is complete.
	// False for a lone ":", a rule without an expression, an expression before
	// the first name, or a text without rules; rules reported before stay.
	bool Parse(const std::string &rule_set);

private:
	bool Report();

	Handler *handler_;
	std::string name_;
	std::string expression_;
};

class CFIFrameInfoParseHandler : public CFIRuleParser::Handler {
public:
	explicit CFIFrameInfoParseHandler(CFIFrameInfo *frame_info)
	    : frame_info_(frame_info)
	{}
	void
	CFARule(const std::string &expression) override
	{
		frame_info_->SetCFARule(expression);
	}
	void
	RARule(const std::string &expression) override
	{
		frame_info_->SetRARule(expression);
	}
	void
	RegisterRule(
	    const std::string &name, const std::string &expression) override
	{
		frame_info_->SetRegisterRule(name, expression);
	}

private:
	CFIFrameInfo *frame_info_;
};

} // namespace dumpkit
