/*
 * Splits a rule text at white space into names and expressions. Parse collects tokens: one that
 * ends in ':' sends the pending rule through Report and starts the next, while the others extend
 * the expression. The call to Report at the end of the text delivers the last rule and fails if
 * there was none.
 */
#include "processor/symbols/cfi_frame_info.h"

#include <algorithm>
#include <cstring>

namespace dumpkit {

bool
CFIRuleParser::Parse(std::string_view rule_set)
{
	name_ = {};
	expression_ = {};
	built_ = false;
	std::string_view text = rule_set.substr(0,
	    std::min(rule_set.size(), strnlen(rule_set.data(), rule_set.size())));
	static constexpr std::string_view kBreaks = " \t\r\n";
	size_t pos = 0;
	for (;;) {
		pos = text.find_first_not_of(kBreaks, pos);
		if (pos == std::string_view::npos)
			break;
		size_t end = text.find_first_of(kBreaks, pos);
		if (end == std::string_view::npos)
			end = text.size();
		const std::string_view token = text.substr(pos, end - pos);
		if (token.back() == ':') {
			if (token.size() == 1)
				return false;
			// Nothing is pending before the first name, and Report would fail on that.
			if ((!name_.empty() || !expression_.empty()) &&
			    !Report())
				return false;
			name_ = token.substr(0, token.size() - 1);
			expression_ = {};
			built_ = false;
		} else if (expression_.empty()) {
			expression_ = token;
		} else if (!built_ &&
		    expression_.data() + expression_.size() + 1 == token.data() &&
		    expression_.data()[expression_.size()] == ' ') {
			// The next token after one space: the view grows.
			expression_ = std::string_view(expression_.data(),
			    expression_.size() + 1 + token.size());
		} else {
			// Irregular spacing moves the expression into the buffer, with single spaces between
			// tokens. The view is set again after each append because growth may move the buffer.
			if (!built_) {
				expression_buf_.assign(expression_);
				built_ = true;
			}
			expression_buf_ += ' ';
			expression_buf_ += token;
			expression_ = expression_buf_;
		}
		pos = end;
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
