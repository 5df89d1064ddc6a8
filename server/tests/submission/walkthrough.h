#pragma once
// The commands of a documentation walkthrough: the indented lines between
// "<!-- NAME begin -->" and "<!-- NAME end -->" of a markdown file, without
// their indent; "" when the file has no such section.

#include <fstream>
#include <map>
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

// Shell lines that make every curl of the script after them write its
// answer's HTTP status (the last response's, "-" when none came) as a line
// of $TMPDIR/curl.statuses; `statuses_mark NAME` writes "== NAME" there,
// so that a page's statuses can be told apart by section. The curl run is
// the one written (its output and exit status are its own).
inline std::string
curl_status_recorder()
{
	return "curl() {\n"
	       "  local rc=0 head=\"$TMPDIR/curl.head.$BASHPID\" s\n"
	       "  command curl -D \"$head\" \"$@\" || rc=$?\n"
	       "  s=$(sed -n 's|^HTTP/[^ ]* \\([0-9]*\\).*|\\1|p' \"$head\" "
	       "2>/dev/null | tail -n 1)\n"
	       "  rm -f \"$head\"\n"
	       "  echo \"${s:--}\" >> \"$TMPDIR/curl.statuses\"\n"
	       "  return $rc\n"
	       "}\n"
	       "statuses_mark() { echo \"== $1\" >> "
	       "\"$TMPDIR/curl.statuses\"; }\n";
}

// The statuses curl_status_recorder noted in tmpdir, per marked section:
// the section's statuses in order, separated by one blank.
inline std::map<std::string, std::string>
curl_statuses(const std::string &tmpdir)
{
	std::map<std::string, std::string> out;
	std::istringstream in(read_file(tmpdir + "/curl.statuses"));
	std::string line, section;
	while (std::getline(in, line)) {
		if (line.rfind("== ", 0) == 0) {
			section = line.substr(3);
			out[section];
		} else {
			std::string &s = out[section];
			s += (s.empty() ? "" : " ") + line;
		}
	}
	return out;
}
