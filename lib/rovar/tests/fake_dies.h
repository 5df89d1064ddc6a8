// DIEs made in memory, as the reader leaves them: a unit's DIEs with
// their attributes, for the tests of what reads them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "rovar/dwarf/dwarf.h"

namespace vxtest {

// Builds DWARF DIEs directly in memory, with no section parsed. Dies turns lists of Attr into DIEs
// and the abbreviations they point at, and owns both, so a DIE is valid only while its Dies lives.
// BaseTypeUnit fills one unit through a Dies and adds each of those types to its vx_dwarf, at
// offsets that match the enum.
struct Attr {
	uint64_t name;
	uint32_t form;
	uint64_t value;
	std::vector<uint8_t> block = {};
};

class Dies {
public:
	~Dies()
	{
		for (vx_dwarf_die *d : dies_)
			free(d);
	}
	vx_dwarf_die *
	Make(uint64_t tag, const std::vector<Attr> &attrs,
	    vx_dwarf_cu *cu = nullptr)
	{
		// Deques keep their elements in place as they grow, so the pointers that earlier DIEs hold
		// into these tables stay good.
		auto &entries = attributes_.emplace_back(attrs.size());
		auto &abbrev = abbrevs_.emplace_back();
		abbrev.tag = tag;
		abbrev.attributes.entry = entries.data();
		abbrev.attributes.length = uint32_t(attrs.size());
		// The attribute values trail the DIE in one zeroed allocation, so links, lengths and the
		// dwarf pointer start out null or zero.
		auto *die = static_cast<vx_dwarf_die *>(calloc(1,
		    sizeof(vx_dwarf_die) +
		        attrs.size() * sizeof(vx_dwarf_die_attr)));
		dies_.push_back(die);
		die->tag = tag;
		die->abbrev = &abbrev;
		die->cu = cu;
		die->offset = next_offset_++;
		for (size_t i = 0; i < attrs.size(); i++) {
			entries[i] = {attrs[i].name, attrs[i].form,
			    vx_dwarf_form_class(attrs[i].form)};
			die->attr[i].value = attrs[i].value;
			if (!attrs[i].block.empty()) {
				auto &bytes =
				    blocks_.emplace_back(attrs[i].block);
				// A block attribute carries the address of the copy, not of the caller's bytes.
				die->attr[i].value = uintptr_t(bytes.data());
				die->attr[i].length = bytes.size();
			}
		}
		return die;
	}
	// Appends at the tail through the sibling link. Add a child only once, as adding the last one
	// again would link it to itself.
	static void
	AddChild(vx_dwarf_die *parent, vx_dwarf_die *child)
	{
		child->parent = parent;
		if (parent->children.last != nullptr)
			parent->children.last->linkage = child;
		else
			parent->children.first = child;
		parent->children.last = child;
	}

private:
	std::deque<std::vector<vx_dwarf_attribute>> attributes_;
	std::deque<vx_dwarf_abbrev> abbrevs_;
	std::deque<std::vector<uint8_t>> blocks_;
	std::vector<vx_dwarf_die *> dies_;
	uint64_t next_offset_ = 0x100;
};

// A unit of base types made here, for typed expression operations: the
// types by their offsets in it.
enum : uint8_t {
	kFloat = 0x10,
	kDouble,
	kInt,
	kUint,
	kLong,
	kUlong,
	kUchar,
	kHalf,
	kInt128,
	kLongDouble,
	kStruct,
};

class BaseTypeUnit {
public:
	BaseTypeUnit()
	{
		dwarf_.class_ = VX_DWARF_DEBUG_CLASS_64;
		unit_.dwarf = &dwarf_;
		// Made at offsets 0x100 on: kFloat and those after it.
		unit_.start = 0x100 - kFloat;
		// The order must follow the enum: kInt is 0x12, and the third DIE made has offset 0x102,
		// which is the unit's start 0xf0 plus 0x12.
		Base(DW_ATE_float, 4);
		Base(DW_ATE_float, 8);
		Base(DW_ATE_signed, 4);
		Base(DW_ATE_unsigned, 4);
		Base(DW_ATE_signed, 8);
		Base(DW_ATE_unsigned, 8);
		Base(DW_ATE_unsigned_char, 1);
		Base(DW_ATE_float, 2);
		Base(DW_ATE_signed, 16);
		Base(DW_ATE_float, 16);
		Add(dies_.Make(DW_TAG_structure_type,
		    {{DW_AT_byte_size, DW_FORM_data1, 4}}, &unit_));
	}
	vx_dwarf_cu *
	unit()
	{
		return &unit_;
	}
	vx_dwarf *
	dwarf()
	{
		return &dwarf_;
	}
	Dies &
	dies()
	{
		return dies_;
	}

private:
	void
	Base(uint64_t encoding, uint64_t size)
	{
		Add(dies_.Make(DW_TAG_base_type,
		    {{DW_AT_encoding, DW_FORM_data1, encoding},
		        {DW_AT_byte_size, DW_FORM_data1, size}},
		    &unit_));
	}
	void
	Add(vx_dwarf_die *die)
	{
		die->dwarf = &dwarf_;
		vx_dwarf_die_add(&dwarf_, die);
	}
	vx_dwarf dwarf_{};
	vx_dwarf_cu unit_ = {};
	Dies dies_;
};

} // namespace vxtest
