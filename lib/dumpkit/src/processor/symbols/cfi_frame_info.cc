#include "processor/symbols/cfi_frame_info.h"

#include <cstring>

namespace dumpkit {

bool
CFIRuleParser::Parse(const std::string &rule_set)
{
	name_.clear();
	expression_.clear();
	// A NUL inside the text ends it, as it would a C string.
	const std::string text(rule_set.c_str());
	static const char kBreaks[] = " \t\r\n";
	size_t pos = 0;
	for (;;) {
		pos = text.find_first_not_of(kBreaks, pos);
		if (pos == std::string::npos)
			break;
		size_t end = text.find_first_of(kBreaks, pos);
		if (end == std::string::npos)
			end = text.size();
		const std::string token = text.substr(pos, end - pos);
		pos = end;
		if (token.back() == ':') {
			if (token.size() == 1)
				return false;
			if ((!name_.empty() || !expression_.empty()) &&
			    !Report())
				return false;
			name_ = token.substr(0, token.size() - 1);
			expression_.clear();
		} else {
			if (!expression_.empty())
				expression_ += ' ';
			expression_ += token;
		}
	}
	return Report();
}

bool
CFIRuleParser::Report()
{
	if (name_.empty() || expression_.empty())
		return false;
	if (name_ == ".cfa")
		handler_->CFARule(expression_);
	else if (name_ == ".ra")
		handler_->RARule(expression_);
	else
		handler_->RegisterRule(name_, expression_);
	return true;
}

} // namespace dumpkit
