/*
 * Produces two flat listings of a file's DIEs in the same form, so that a test can compare them
 * entry by entry. One comes from the text that readelf prints: the abbreviation dump is parsed
 * first into form lists, which the info dump then looks up for each DIE. The other walks the
 * library's units and flattens each tree, parents before children. Tag and form numbers are turned
 * into readelf's spelling on the library side, because readelf's text already has the names.
 */
#include "dwarf_oracle.h"

#include <map>

#include "fixture.h"

namespace vxtest {

namespace {

// Strips blanks and tabs at both ends: "  ab " has its first at 2 and last at 3, which gives two
// characters. Text of blanks alone gives an empty string.
std::string
Trim(const std::string &s)
{
	size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
	return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// Each DIE is added before its children and the children before the next sibling, which is the
// order of the section. Recursion goes down the levels and the loop goes along one level.
void
Flatten(vx_dwarf_die *die, int depth, std::vector<OracleDie> *out)
{
	for (; die != nullptr; die = die->linkage) {
		OracleDie d;
		d.depth = depth;
		d.offset = die->offset;
		d.tag = TagName(die->tag);
		// The DIE's own name is taken, not one found through an origin, because readelf prints
		// names just where the attribute stands.
		d.name = die->name ? die->name : "";
		// The forms come from the abbreviation, not from decoded values, so an indirect form is
		// listed as such on both sides.
		for (uint32_t i = 0; i < die->abbrev->attributes.length; i++)
			d.forms.push_back(
			    FormName(die->abbrev->attributes.entry[i].form));
		out->push_back(d);
		Flatten(die->children.first, depth + 1, out);
	}
}

} // namespace

// The "?" for a number outside the table tells the comparing test to leave out the tag.
const char *
TagName(uint64_t tag)
{
	static const std::map<uint64_t, const char *> names = {
	    {0x01, "DW_TAG_array_type"}, {0x02, "DW_TAG_class_type"},
	    {0x04, "DW_TAG_enumeration_type"},
	    {0x05, "DW_TAG_formal_parameter"}, {0x0a, "DW_TAG_label"},
	    {0x0b, "DW_TAG_lexical_block"}, {0x0d, "DW_TAG_member"},
	    {0x0f, "DW_TAG_pointer_type"}, {0x10, "DW_TAG_reference_type"},
	    {0x11, "DW_TAG_compile_unit"}, {0x13, "DW_TAG_structure_type"},
	    {0x15, "DW_TAG_subroutine_type"}, {0x16, "DW_TAG_typedef"},
	    {0x17, "DW_TAG_union_type"},
	    {0x18, "DW_TAG_unspecified_parameters"},
	    {0x1c, "DW_TAG_inheritance"}, {0x1d, "DW_TAG_inlined_subroutine"},
	    {0x21, "DW_TAG_subrange_type"}, {0x24, "DW_TAG_base_type"},
	    {0x26, "DW_TAG_const_type"}, {0x28, "DW_TAG_enumerator"},
	    {0x2e, "DW_TAG_subprogram"}, {0x2f, "DW_TAG_template_type_param"},
	    {0x34, "DW_TAG_variable"}, {0x35, "DW_TAG_volatile_type"},
	    {0x37, "DW_TAG_restrict_type"}, {0x39, "DW_TAG_namespace"},
	    {0x3a, "DW_TAG_imported_module"}, {0x3b, "DW_TAG_unspecified_type"},
	    {0x41, "DW_TAG_type_unit"}, {0x08, "DW_TAG_imported_declaration"},
	    {0x42, "DW_TAG_rvalue_reference_type"},
	    {0x30, "DW_TAG_template_value_param"},
	    {0x4109, "DW_TAG_GNU_call_site"},
	    {0x410a, "DW_TAG_GNU_call_site_parameter"},
	    {0x1f, "DW_TAG_ptr_to_member_type"}, {0x47, "DW_TAG_atomic_type"},
	    {0x4107, "DW_TAG_GNU_template_parameter_pack"},
	    {0x4108, "DW_TAG_GNU_formal_parameter_pack"}};
	auto it = names.find(tag);
	return it == names.end() ? "?" : it->second;
}

// Here "?" is not excused by the comparing test: a form outside this table shows up as a
// difference.
const char *
FormName(uint32_t form)
{
	static const std::map<uint32_t, const char *> names = {
	    {0x01, "DW_FORM_addr"}, {0x03, "DW_FORM_block2"},
	    {0x04, "DW_FORM_block4"}, {0x05, "DW_FORM_data2"},
	    {0x06, "DW_FORM_data4"}, {0x07, "DW_FORM_data8"},
	    {0x08, "DW_FORM_string"}, {0x09, "DW_FORM_block"},
	    {0x0a, "DW_FORM_block1"}, {0x0b, "DW_FORM_data1"},
	    {0x0c, "DW_FORM_flag"}, {0x0d, "DW_FORM_sdata"},
	    {0x0e, "DW_FORM_strp"}, {0x0f, "DW_FORM_udata"},
	    {0x10, "DW_FORM_ref_addr"}, {0x11, "DW_FORM_ref1"},
	    {0x12, "DW_FORM_ref2"}, {0x13, "DW_FORM_ref4"},
	    {0x14, "DW_FORM_ref8"}, {0x15, "DW_FORM_ref_udata"},
	    {0x16, "DW_FORM_indirect"}, {0x17, "DW_FORM_sec_offset"},
	    {0x18, "DW_FORM_exprloc"}, {0x19, "DW_FORM_flag_present"},
	    {0x20, "DW_FORM_ref_sig8"}, {0x21, "DW_FORM_implicit_const"},
	    {0x1f20, "DW_FORM_GNU_ref_alt"}, {0x1f21, "DW_FORM_GNU_strp_alt"}};
	auto it = names.find(form);
	return it == names.end() ? "?" : it->second;
}

// Abbreviation codes are unique only within one table, so the lists are keyed by table offset and
// code together.
std::vector<OracleDie>
ReadelfDies(const std::string &path)
{
	std::string abbrev_text, info_text;
	Run("readelf --debug-dump=abbrev " + path, &abbrev_text);
	Run("readelf --debug-dump=info " + path, &info_text);
	// (table offset, code) -> forms
	std::map<std::pair<uint64_t, uint64_t>, std::vector<std::string>>
	    tables;
	uint64_t table = 0, code = 0;
	for (const std::string &line : Lines(abbrev_text)) {
		auto f = Fields(line);
		if (f.size() >= 3 && f[0] == "Number" && f[1] == "TAG") {
			// The third field looks like "(0x1f)": the bracket in front is cut off, and the
			// conversion stops at the closing one.
			table = std::stoull(f[2].substr(1), nullptr, 16);
			continue;
		}
		if (f.size() >= 2 && f[1].rfind("DW_TAG_", 0) == 0) {
			code = std::stoull(f[0]);
			tables[{table, code}];
			continue;
		}
		// The line that ends an attribute list also starts with DW_AT, but its second field is
		// "value:", so the form check drops it.
		if (f.size() >= 2 && f[0].rfind("DW_AT", 0) == 0 &&
		    f[1].rfind("DW_FORM_", 0) == 0)
			tables[{table, code}].push_back(f[1]);
	}
	std::vector<OracleDie> dies;
	uint64_t unit_abbrev = 0;
	for (const std::string &line : Lines(info_text)) {
		std::string t = Trim(line);
		if (t.rfind("Abbrev Offset:", 0) == 0) {
			// Base 0 accepts the offset with or without a 0x prefix.
			unit_abbrev =
			    std::stoull(Trim(t.substr(14)), nullptr, 0);
			continue;
		}
		// For "<1><2d>: Abbrev Number: 2 (DW_TAG_base_type)" this gives depth 1, offset 0x2d, code
		// 2 and the tag between the brackets.
		if (t.size() > 2 && t[0] == '<' &&
		    t.find(">: Abbrev Number:") != std::string::npos) {
			size_t close = t.find('>');
			int depth = std::stoi(t.substr(1, close - 1));
			size_t open2 = t.find('<', close),
			       close2 = t.find('>', open2);
			uint64_t offset =
			    std::stoull(t.substr(open2 + 1, close2 - open2 - 1),
			        nullptr, 16);
			size_t num = t.find("Abbrev Number:") + 14;
			uint64_t abbrev = std::stoull(t.substr(num));
			// Code 0 marks the end of a sibling list. The library makes no DIE for it, so it must
			// not be counted here.
			if (abbrev == 0)
				continue;
			size_t lp = t.find('('), rp = t.rfind(')');
			OracleDie d{depth, offset,
			    t.substr(lp + 1, rp - lp - 1), "",
			    tables[{unit_abbrev, abbrev}]};
			dies.push_back(d);
			continue;
		}
		// Attribute lines follow their DIE, so a name belongs to the last one added.
		if (!dies.empty() &&
		    t.find("DW_AT_name") != std::string::npos && t[0] == '<') {
			size_t colon = t.find(": ", t.find("DW_AT_name"));
			std::string v = t.substr(colon + 2);
			// A name from .debug_str reads "(indirect string, offset: 0x12): main"; the text after
			// "): " is the name, while an inline string needs no cutting.
			if (v.rfind("(indirect string", 0) == 0)
				v = v.substr(v.find("): ") + 3);
			dies.back().name = Trim(v);
		}
	}
	return dies;
}

// The strings are copied into the result, so it stays usable after the iterator is closed.
std::vector<OracleDie>
LibraryDies(vx_dwarf *dwarf)
{
	std::vector<OracleDie> out;
	vx_dwarf_cu_iterator it;
	vx_dwarf_cu_iterator_init(&it, dwarf, nullptr, nullptr, 0);
	while (vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it))
		Flatten(cu->die.first, 0, &out);
	vx_dwarf_cu_iterator_close(&it);
	return out;
}

} // namespace vxtest
