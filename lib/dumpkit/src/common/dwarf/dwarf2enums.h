// DWARF constants used by the readers, with the values of the DWARF
// standard and its GNU extensions.
#pragma once

#include <cstdint>

namespace dwarf2reader {

// The tag comes from the abbreviation table and says what kind of thing an entry describes. An
// entry may carry a tag not named here.
enum DwarfTag : uint32_t {
	DW_TAG_padding = 0x00,
	DW_TAG_class_type = 0x02,
	DW_TAG_lexical_block = 0x0b,
	DW_TAG_compile_unit = 0x11,
	DW_TAG_structure_type = 0x13,
	DW_TAG_subroutine_type = 0x15,
	DW_TAG_union_type = 0x17,
	DW_TAG_inlined_subroutine = 0x1d,
	DW_TAG_module = 0x1e,
	DW_TAG_base_type = 0x24,
	DW_TAG_subprogram = 0x2e,
	DW_TAG_variable = 0x34,
	DW_TAG_namespace = 0x39,
	DW_TAG_partial_unit = 0x3c,
	DW_TAG_type_unit = 0x41,
	DW_TAG_skeleton_unit = 0x4a,
};

// Unit types of DWARF 5 unit headers.
enum DwarfUnitType : uint8_t {
	// In DWARF 5 the unit type decides which extra fields follow in the header: type units add a
	// signature and type offset, skeleton and split compile units an id.
	DW_UT_compile = 0x01,
	DW_UT_type = 0x02,
	DW_UT_partial = 0x03,
	DW_UT_skeleton = 0x04,
	DW_UT_split_compile = 0x05,
	DW_UT_split_type = 0x06,
};

enum DwarfAttribute : uint32_t {
	DW_AT_sibling = 0x01,
	DW_AT_name = 0x03,
	DW_AT_stmt_list = 0x10,
	DW_AT_low_pc = 0x11,
	// An end address if its form is an address; from DWARF 4 on, a constant form makes it a length
	// to add to DW_AT_low_pc.
	DW_AT_high_pc = 0x12,
	DW_AT_language = 0x13,
	DW_AT_comp_dir = 0x1b,
	DW_AT_inline = 0x20,
	DW_AT_producer = 0x25,
	DW_AT_abstract_origin = 0x31,
	DW_AT_declaration = 0x3c,
	DW_AT_declaration_ref = 0x47,
	DW_AT_ranges = 0x55,
	DW_AT_linkage_name = 0x6e,
	DW_AT_str_offsets_base = 0x72,
	DW_AT_addr_base = 0x73,
	DW_AT_rnglists_base = 0x74,
	DW_AT_dwo_name = 0x76,
	DW_AT_loclists_base = 0x8c,
	// Values from 0x2000 up are vendor extensions, outside the standard numbering.
	DW_AT_MIPS_linkage_name = 0x2007,
	DW_AT_GNU_dwo_name = 0x2130,
	DW_AT_GNU_dwo_id = 0x2131,
	DW_AT_GNU_ranges_base = 0x2132,
	DW_AT_GNU_addr_base = 0x2133,
};

// The form fixes how an attribute's value is encoded and so how many bytes it takes. A reader has
// to know the form even to skip the value.
enum DwarfForm : uint32_t {
	DW_FORM_addr = 0x01,
	DW_FORM_block2 = 0x03,
	DW_FORM_block4 = 0x04,
	DW_FORM_data2 = 0x05,
	DW_FORM_data4 = 0x06,
	DW_FORM_data8 = 0x07,
	DW_FORM_string = 0x08,
	DW_FORM_block = 0x09,
	DW_FORM_block1 = 0x0a,
	DW_FORM_data1 = 0x0b,
	DW_FORM_flag = 0x0c,
	DW_FORM_sdata = 0x0d,
	DW_FORM_strp = 0x0e,
	DW_FORM_udata = 0x0f,
	DW_FORM_ref_addr = 0x10,
	DW_FORM_ref1 = 0x11,
	DW_FORM_ref2 = 0x12,
	DW_FORM_ref4 = 0x13,
	DW_FORM_ref8 = 0x14,
	DW_FORM_ref_udata = 0x15,
	// The real form is stored as a ULEB128 in front of the value, in the entry itself.
	DW_FORM_indirect = 0x16,
	DW_FORM_sec_offset = 0x17,
	DW_FORM_exprloc = 0x18,
	// Takes no bytes in the entry; its presence means true.
	DW_FORM_flag_present = 0x19,
	DW_FORM_strx = 0x1a,
	DW_FORM_addrx = 0x1b,
	DW_FORM_ref_sup4 = 0x1c,
	DW_FORM_strp_sup = 0x1d,
	DW_FORM_data16 = 0x1e,
	DW_FORM_line_strp = 0x1f,
	DW_FORM_ref_sig8 = 0x20,
	// The value is in the abbreviation table, so the entry holds no bytes for it.
	DW_FORM_implicit_const = 0x21,
	DW_FORM_loclistx = 0x22,
	DW_FORM_rnglistx = 0x23,
	DW_FORM_ref_sup8 = 0x24,
	DW_FORM_strx1 = 0x25,
	DW_FORM_strx2 = 0x26,
	// A three-byte index, a width no ordinary integer type has.
	DW_FORM_strx3 = 0x27,
	DW_FORM_strx4 = 0x28,
	DW_FORM_addrx1 = 0x29,
	DW_FORM_addrx2 = 0x2a,
	DW_FORM_addrx3 = 0x2b,
	DW_FORM_addrx4 = 0x2c,
	DW_FORM_GNU_addr_index = 0x1f01,
	DW_FORM_GNU_str_index = 0x1f02,
	DW_FORM_GNU_ref_alt = 0x1f20,
	DW_FORM_GNU_strp_alt = 0x1f21,
};

enum DwarfLanguage : uint32_t {
	DW_LANG_Java = 0x0b,
	DW_LANG_Rust = 0x1c,
	DW_LANG_Swift = 0x1e,
	DW_LANG_Mips_Assembler = 0x8001,
};

enum DwarfLineNumberOps : uint8_t {
	// Zero introduces an extended opcode: a length follows, then one of the DW_LNE codes.
	DW_LNS_extended_op = 0,
	DW_LNS_copy = 1,
	DW_LNS_advance_pc = 2,
	DW_LNS_advance_line = 3,
	DW_LNS_set_file = 4,
	DW_LNS_set_column = 5,
	DW_LNS_negate_stmt = 6,
	DW_LNS_set_basic_block = 7,
	DW_LNS_const_add_pc = 8,
	// Its operand is a plain two-byte number, not a LEB128, and is not scaled by the instruction
	// length.
	DW_LNS_fixed_advance_pc = 9,
};

enum DwarfLineNumberExtendedOps : uint8_t {
	DW_LNE_end_sequence = 1,
	DW_LNE_set_address = 2,
	DW_LNE_define_file = 3,
	DW_LNE_HP_negate_is_UV_update = 0x11,
	DW_LNE_HP_push_context = 0x12,
	DW_LNE_HP_pop_context = 0x13,
	DW_LNE_HP_set_file_line_column = 0x14,
	DW_LNE_HP_set_routine_name = 0x15,
	DW_LNE_HP_set_sequence = 0x16,
	DW_LNE_HP_negate_post_semantics = 0x17,
	DW_LNE_HP_negate_function_exit = 0x18,
	DW_LNE_HP_negate_front_end_logical = 0x19,
	DW_LNE_HP_define_proc = 0x20,
};

// Content types of DWARF 5 line-table directory and file entries.
enum DwarfLineContentType : uint32_t {
	DW_LNCT_path = 0x1,
	DW_LNCT_directory_index = 0x2,
	DW_LNCT_timestamp = 0x3,
	DW_LNCT_size = 0x4,
	DW_LNCT_MD5 = 0x5,
};

// Entry kinds of DWARF 5 range lists (.debug_rnglists).
enum DwarfRangeListEntry : uint8_t {
	DW_RLE_end_of_list = 0x00,
	// The kinds with an x take indexes into the address table instead of addresses.
	DW_RLE_base_addressx = 0x01,
	DW_RLE_startx_endx = 0x02,
	DW_RLE_startx_length = 0x03,
	// Both offsets are relative to the current base address.
	DW_RLE_offset_pair = 0x04,
	DW_RLE_base_address = 0x05,
	DW_RLE_start_end = 0x06,
	DW_RLE_start_length = 0x07,
};

// Column identifiers in the index of a DWARF package file, in the GNU numbering used before DWARF
// 5. DWARF 5 gives 5, 7 and 8 other meanings.
enum DwarfSectionId : uint32_t {
	DW_SECT_INFO = 1,
	DW_SECT_TYPES = 2,
	DW_SECT_ABBREV = 3,
	DW_SECT_LINE = 4,
	DW_SECT_LOC = 5,
	DW_SECT_STR_OFFSETS = 6,
	DW_SECT_MACINFO = 7,
	DW_SECT_MACRO = 8,
};

// The low four bits give the value's format and the next three what it is relative to, so the two
// are combined: 0x1b is pcrel with sdata4.
enum DwarfPointerEncoding : uint8_t {
	DW_EH_PE_absptr = 0x00,
	// Means that no value is present; test for it before splitting the byte into its parts.
	DW_EH_PE_omit = 0xff,
	DW_EH_PE_uleb128 = 0x01,
	DW_EH_PE_udata2 = 0x02,
	DW_EH_PE_udata4 = 0x03,
	DW_EH_PE_udata8 = 0x04,
	DW_EH_PE_sleb128 = 0x09,
	DW_EH_PE_sdata2 = 0x0a,
	DW_EH_PE_sdata4 = 0x0b,
	DW_EH_PE_sdata8 = 0x0c,
	DW_EH_PE_signed = 0x08,
	DW_EH_PE_pcrel = 0x10,
	DW_EH_PE_textrel = 0x20,
	DW_EH_PE_datarel = 0x30,
	DW_EH_PE_funcrel = 0x40,
	DW_EH_PE_aligned = 0x50,
	// A flag added to the other bits: the result is the address where the real pointer is stored.
	DW_EH_PE_indirect = 0x80,
};

} // namespace dwarf2reader
