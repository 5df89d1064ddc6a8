// The source-map decoding of sourcemap_convert (see sourcemap_convert.h).
#include "sourcemap_convert.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "js_functions.h"

namespace {

// An entry of file -1 is a segment of no source.
struct Entry {
	// gen_line, src_line and src_col count from 1 and gen_col from 0; file and name are indexes
	// into the map's arrays, with name -1 when the segment gives none.
	int64_t gen_line, gen_col, file, src_line, src_col, name;
};

int
base64_value(char c)
{
	if (c >= 'A' && c <= 'Z')
		return c - 'A';
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 26;
	if (c >= '0' && c <= '9')
		return c - '0' + 52;
	if (c == '+')
		return 62;
	if (c == '/')
		return 63;
	return -1;
}

// One VLQ value at *p; false for a bad digit, a truncated value or one
// beyond 32 bits.
bool
vlq(const char *&p, const char *end, int64_t *out)
{
	uint64_t value = 0;
	int shift = 0;
	for (;;) {
		if (p == end)
			return false;
		int digit = base64_value(*p++);
		// shift goes 0, 5, up to 30, so an eighth digit is refused. The seventh can set bits 30 to
		// 34, which still fit the 64-bit value and are left to the range check after the loop.
		if (digit < 0 || shift > 30)
			return false;
		value |= uint64_t(digit & 31) << shift;
		shift += 5;
		if ((digit & 32) == 0)
			break;
	}
	if (value > 0xFFFFFFFFull)
		return false;
	// The lowest bit is the sign and the rest the magnitude. "D" is 3 and gives -1; "gB" is the
	// digits 32 and 1, which join to 32 and give 16.
	int64_t magnitude = int64_t(value >> 1);
	*out = (value & 1) ? -magnitude : magnitude;
	return true;
}

bool
decode(const std::string &mappings, size_t n_sources, size_t n_names,
    std::vector<Entry> *out, std::string *error)
{
	int64_t line = 1, col = 0, file = 0, src_line = 0, src_col = 0,
	        name = 0;
	const char *p = mappings.data(), *end = p + mappings.size();
	while (p < end) {
		if (*p == ';') {
			line++;
			col = 0;
			p++;
			continue;
		}
		if (*p == ',') {
			p++;
			continue;
		}
		int64_t fields[5];
		int n = 0;
		while (p < end && *p != ',' && *p != ';') {
			// The count is tested first, so a sixth value is refused before it could be stored
			// past fields. A separator is no base-64 digit, so a value cut short by one fails in
			// vlq instead of running into the next segment.
			if (n == 5 || !vlq(p, end, &fields[n])) {
				*error = "malformed mappings";
				return false;
			}
			n++;
		}
		if (n != 1 && n != 4 && n != 5) {
			*error = "malformed mappings segment";
			return false;
		}
		col += fields[0];
		if (col < 0) {
			*error = "negative column";
			return false;
		}
		if (n == 1) {
			// Generated code of no source: kept, so that a
			// position in it is not taken for the segment before.
			out->push_back({line, col, -1, 0, 0, -1});
			continue;
		}
		file += fields[1];
		src_line += fields[2];
		src_col += fields[3];
		int64_t this_name = -1;
		if (n == 5) {
			name += fields[4];
			this_name = name;
		}
		// The running values still count from 0 here; 1 is added only on storing. Signs are tested
		// before the casts to size_t, which would turn a negative index into a huge one. Later
		// code indexes the sources and names by these values without another check.
		if (file < 0 || size_t(file) >= n_sources || src_line < 0 ||
		    src_col < 0 ||
		    (n == 5 && (name < 0 || size_t(name) >= n_names))) {
			*error = "mapping refers outside the source map";
			return false;
		}
		out->push_back(
		    {line, col, file, src_line + 1, src_col + 1, this_name});
	}
	return true;
}

// Returns a reference the caller must put, or null when the key holds no array or a required one
// is absent. An absent optional array becomes a new empty one, so with no "names" any five-field
// segment is refused by decode.
json_object *
string_array(json_object *doc, const char *key, bool required)
{
	json_object *a = nullptr;
	if (!json_object_object_get_ex(doc, key, &a))
		return required ? nullptr : json_object_new_array();
	if (!json_object_is_type(a, json_type_array))
		return nullptr;
	return json_object_get(a);
}

// The functions of each source whose text the map carries ("sourcesContent"),
// and the names of all of them in one list, each once.
struct source_functions {
	// maps and scanned run parallel to the sources; index gives the position of a name in names.
	std::vector<js_function_map> maps;
	std::vector<bool> scanned;
	std::vector<std::string> names;
	std::unordered_map<std::string, int64_t> index;

	source_functions(json_object *doc, size_t n_sources)
	    : maps(n_sources), scanned(n_sources, false)
	{
		json_object *content = nullptr;
		if (!json_object_object_get_ex(
		        doc, "sourcesContent", &content) ||
		    !json_object_is_type(content, json_type_array))
			return;
		// The two arrays may differ in length. Sources past the end of the content, or with a null
		// or non-string text, stay unscanned.
		for (size_t i = 0;
		     i < n_sources && i < json_object_array_length(content);
		     i++) {
			json_object *text =
			    json_object_array_get_idx(content, i);
			if (text == nullptr ||
			    !json_object_is_type(text, json_type_string))
				continue;
			maps[i] =
			    js_functions_scan(json_object_get_string(text),
			        size_t(json_object_get_string_len(text)));
			scanned[i] = true;
		}
	}

	// The function enclosing an entry's original position, as an index
	// into `names` or -1; -2 when the source's text is not known.
	int64_t
	at(const Entry &e)
	{
		// Needs an entry with a source: a file of -1 would index far outside the vectors.
		if (!scanned[size_t(e.file)])
			return -2;
		const js_function_map &m = maps[size_t(e.file)];
		int32_t fn = js_functions_at(
		    m, uint64_t(e.src_line), uint64_t(e.src_col));
		if (fn < 0)
			return -1;
		// emplace leaves an existing name's index alone, so entries in functions a, b, a get 0, 1,
		// 0. Names are added on first use, and functions that no entry falls in are never listed.
		auto [it, added] =
		    index.emplace(m.names[size_t(fn)], int64_t(names.size()));
		if (added)
			names.push_back(m.names[size_t(fn)]);
		return it->second;
	}
};

} // namespace

// Everything is decoded before any output is built, so a refused map leaves *text untouched.
bool
sourcemap_convert_doc(json_object *doc, std::string *text, std::string *error)
{
	json_object *mappings = nullptr, *version = nullptr;
	if (doc == nullptr || !json_object_is_type(doc, json_type_object) ||
	    !json_object_object_get_ex(doc, "version", &version) ||
	    json_object_get_int(version) != 3 ||
	    !json_object_object_get_ex(doc, "mappings", &mappings) ||
	    !json_object_is_type(mappings, json_type_string)) {
		*error = "not a version 3 source map";
		return false;
	}
	// Unlike mappings and version, which are borrowed from doc, these two are owned and must be
	// put on each path out.
	json_object *sources = string_array(doc, "sources", true);
	json_object *names = string_array(doc, "names", false);
	std::string root;
	json_object *v;
	if (json_object_object_get_ex(doc, "sourceRoot", &v) &&
	    json_object_is_type(v, json_type_string))
		root = json_object_get_string(v);
	// A root of "src" with the source "a.js" gives "src/a.js".
	if (!root.empty() && root.back() != '/')
		root += '/';
	if (sources == nullptr || names == nullptr) {
		*error = "sources and names must be arrays";
		json_object_put(sources);
		json_object_put(names);
		return false;
	}
	std::vector<Entry> entries;
	bool ok = decode(json_object_get_string(mappings),
	    json_object_array_length(sources), json_object_array_length(names),
	    &entries, error);
	if (ok) {
		// Column differences may be negative, so a line's segments need not arrive in order. The
		// stable sort keeps entries of equal position in the map's order.
		std::stable_sort(entries.begin(), entries.end(),
		    [](const Entry &a, const Entry &b) {
			    return a.gen_line != b.gen_line
			        ? a.gen_line < b.gen_line
			        : a.gen_col < b.gen_col;
		    });
		json_object *out = json_object_new_object();
		json_object *files = json_object_new_array();
		for (size_t i = 0; i < json_object_array_length(sources); i++) {
			json_object *s = json_object_array_get_idx(sources, i);
			// A source that is no string still takes a slot, so that the file indexes in the
			// mappings keep pointing at the right names.
			const char *name = s != nullptr &&
			        json_object_is_type(s, json_type_string)
			    ? json_object_get_string(s)
			    : "";
			json_object_array_add(files,
			    json_object_new_string((root + name).c_str()));
		}
		source_functions functions(
		    doc, json_object_array_length(sources));
		json_object *list = json_object_new_array();
		for (const Entry &e : entries) {
			json_object *t = json_object_new_array();
			if (e.file < 0) {
				json_object_array_add(
				    t, json_object_new_int64(e.gen_line));
				json_object_array_add(
				    t, json_object_new_int64(e.gen_col));
				json_object_array_add(list, t);
				continue;
			}
			for (int64_t n : {e.gen_line, e.gen_col, e.file,
			         e.src_line, e.src_col})
				json_object_array_add(
				    t, json_object_new_int64(n));
			json_object *name = e.name >= 0
			    ? json_object_array_get_idx(names, size_t(e.name))
			    : nullptr;
			// A null added here is written as JSON null, which keeps the function index in seventh
			// place.
			json_object_array_add(t,
			    name != nullptr &&
			            json_object_is_type(name, json_type_string)
			        ? json_object_new_string(
			              json_object_get_string(name))
			        : nullptr);
			int64_t fn = functions.at(e);
			// -2 means the source has no text, and the entry then ends after six values.
			if (fn >= -1)
				json_object_array_add(
				    t, json_object_new_int64(fn));
			json_object_array_add(list, t);
		}
		// Built only after the loop, because the calls to at are what fill functions.names.
		json_object *names_out = json_object_new_array();
		for (const std::string &n : functions.names)
			json_object_array_add(
			    names_out, json_object_new_string(n.c_str()));
		json_object_object_add(out, "files", files);
		json_object_object_add(out, "functions", names_out);
		json_object_object_add(out, "mappings", list);
		*text =
		    json_object_to_json_string_ext(out, JSON_C_TO_STRING_PLAIN);
		// The printed string belongs to out and has been copied by now. The arrays added to out
		// are released with it.
		json_object_put(out);
	}
	json_object_put(sources);
	json_object_put(names);
	return ok;
}
