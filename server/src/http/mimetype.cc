// The MIME table: media types by file-name extension, read once from a
// mime.types file at engine start-up and only looked up afterwards.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/httpd.h"
#include "base/log.h"

namespace {

// Extension -> type; the entries of one line share its type text, which
// never moves once inserted.
std::unordered_map<std::string, std::shared_ptr<const std::string>> mimetypes;

// Longest line: 4095 characters and its newline.
constexpr size_t line_max = 4095;

void
add_line(char *line)
{
	char *tab = strchr(line, '\t');
	if (line[0] == '#' || tab == nullptr || tab == line)
		return;
	std::shared_ptr<const std::string> type;
	try {
		type = std::make_shared<const std::string>(line, tab - line);
	} catch (const std::bad_alloc &) {
		return;
	}
	char *p = tab;
	while (*p == '\t')
		p++;
	// Extensions are separated by single blanks; two in a row end the
	// list.
	while (*p != '\n' && *p != '\0') {
		size_t n = strcspn(p, " \n");
		if (n == 0)
			break;
		std::string ext(p, n);
		bool added = false;
		try {
			added = mimetypes.emplace(ext, type).second;
		} catch (const std::bad_alloc &) {
		}
		rvl_log(RVL_LOG_DEBUG, "%s: mime type mapping '%s' => '%s'\n",
		    added ? "Success" : "Failed", ext.c_str(), type->c_str());
		p += n;
		if (*p == ' ')
			p++;
	}
}

} // namespace

bool
rvl_httpd_mimetypes_load(const char *path)
{
	rvl_log(RVL_LOG_INFO, "Reading MIME type mappings from %s ...\n", path);
	FILE *f = fopen(path, "r");
	if (f == nullptr) {
		rvl_log(RVL_LOG_ERROR, "Failed to open %s: %s\n", path,
		    strerror(errno));
		return false;
	}
	char line[line_max + 2];
	long number = 0;
	bool ok = true;
	while (fgets(line, sizeof line, f) != nullptr) {
		number++;
		if (strchr(line, '\n') == nullptr) {
			rvl_log(RVL_LOG_ERROR, "%s: Line %ld too long\n", path,
			    number);
			ok = false;
			break;
		}
		add_line(line);
	}
	fclose(f);
	return ok;
}

const char *
rvl_httpd_mimetype_get(const char *filename)
{
	const char *dot = strrchr(filename, '.');
	const char *ext = dot != nullptr ? dot + 1 : filename;
	auto it = mimetypes.find(ext);
	const char *type =
	    it != mimetypes.end() ? it->second->c_str() : nullptr;
	rvl_log(RVL_LOG_DEBUG,
	    "Searching for ext %p/'%s' len %ld hsh %lu, got %p\n",
	    (const void *)ext, ext, (long)strlen(ext),
	    (unsigned long)std::hash<std::string_view>{}(ext),
	    (const void *)type);
	return type != nullptr ? type : "application/octet-stream";
}
