#pragma once
// The commands of a documentation walkthrough: the indented lines between
// "<!-- NAME begin -->" and "<!-- NAME end -->" of a markdown file, without
// their indent; "" when the file has no such section.

#include <fstream>
#include <string>

inline std::string
walkthrough(
    const std::string &markdown, const std::string &name = "walkthrough")
{
	std::ifstream in(markdown);
	std::string line, script;
	bool inside = false;
	while (std::getline(in, line)) {
		if (line == "<!-- " + name + " begin -->")
			inside = true;
		else if (line == "<!-- " + name + " end -->")
			break;
		else if (inside)
			script += (line.rfind("    ", 0) == 0 ? line.substr(4)
			                                      : line) +
			    "\n";
	}
	return script;
}
