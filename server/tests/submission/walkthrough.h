#pragma once
// The commands of a documentation walkthrough: the indented lines between
// "<!-- NAME begin -->" and "<!-- NAME end -->" of a markdown file, without
// their indent; "" when the file has no such section.

#include <fstream>
#include <sstream>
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

// A whole file's bytes; "" when it cannot be read.
inline std::string
read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}
