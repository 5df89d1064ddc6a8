// Standard DWARF constants and the GNU extension codes this reader uses.
#ifndef ROVAR_DWARF_CONSTANTS_H_
#define ROVAR_DWARF_CONSTANTS_H_

// Tags say what kind of entry a debugging information entry is. The values are fixed by the file
// format and must not be renumbered. DW_TAG_GNU_call_site lies in the range reserved for vendors.
enum : unsigned {
  DW_TAG_array_type = 0x01, DW_TAG_class_type = 0x02, DW_TAG_entry_point = 0x03,
  DW_TAG_enumeration_type = 0x04, DW_TAG_formal_parameter = 0x05, DW_TAG_label = 0x0a,
  DW_TAG_lexical_block = 0x0b, DW_TAG_member = 0x0d, DW_TAG_pointer_type = 0x0f,
  DW_TAG_reference_type = 0x10, DW_TAG_compile_unit = 0x11, DW_TAG_string_type = 0x12,
  DW_TAG_structure_type = 0x13, DW_TAG_subroutine_type = 0x15, DW_TAG_typedef = 0x16,
  DW_TAG_union_type = 0x17, DW_TAG_unspecified_parameters = 0x18, DW_TAG_variant = 0x19,
  DW_TAG_inheritance = 0x1c, DW_TAG_inlined_subroutine = 0x1d, DW_TAG_ptr_to_member_type = 0x1f,
  DW_TAG_subrange_type = 0x21, DW_TAG_base_type = 0x24, DW_TAG_const_type = 0x26,
  DW_TAG_enumerator = 0x28, DW_TAG_subprogram = 0x2e, DW_TAG_template_type_param = 0x2f,
  DW_TAG_variable = 0x34, DW_TAG_volatile_type = 0x35, DW_TAG_restrict_type = 0x37,
  DW_TAG_interface_type = 0x38, DW_TAG_namespace = 0x39, DW_TAG_unspecified_type = 0x3b,
  DW_TAG_partial_unit = 0x3c, DW_TAG_imported_unit = 0x3d, DW_TAG_shared_type = 0x40,
  DW_TAG_type_unit = 0x41, DW_TAG_rvalue_reference_type = 0x42, DW_TAG_packed_type = 0x2d,
  DW_TAG_GNU_call_site = 0x4109,
};

// Attribute names, which an abbreviation pairs with a form. The list is not strictly sorted, so
// search by value before adding one. DW_AT_MIPS_linkage_name is the older vendor code for what
// DW_AT_linkage_name expresses.
enum : unsigned {
  DW_AT_sibling = 0x01, DW_AT_location = 0x02, DW_AT_name = 0x03, DW_AT_byte_size = 0x0b,
  DW_AT_bit_offset = 0x0c, DW_AT_bit_size = 0x0d, DW_AT_stmt_list = 0x10, DW_AT_low_pc = 0x11,
  DW_AT_high_pc = 0x12, DW_AT_language = 0x13, DW_AT_comp_dir = 0x1b, DW_AT_const_value = 0x1c,
  DW_AT_inline = 0x20, DW_AT_producer = 0x25, DW_AT_lower_bound = 0x22, DW_AT_upper_bound = 0x2f,
  DW_AT_abstract_origin = 0x31, DW_AT_accessibility = 0x32, DW_AT_artificial = 0x34,
  DW_AT_count = 0x37, DW_AT_data_member_location = 0x38, DW_AT_decl_file = 0x3a,
  DW_AT_decl_line = 0x3b, DW_AT_declaration = 0x3c, DW_AT_encoding = 0x3e, DW_AT_external = 0x3f,
  DW_AT_frame_base = 0x40, DW_AT_specification = 0x47, DW_AT_type = 0x49, DW_AT_ranges = 0x55,
  DW_AT_data_bit_offset = 0x6b, DW_AT_linkage_name = 0x6e, DW_AT_signature = 0x69,
  DW_AT_MIPS_linkage_name = 0x2007,
};

// Forms give the encoding of an attribute's value. A reader must know the size of even those it
// ignores, because entries carry no length to skip by. DW_FORM_flag_present occupies no bytes, and
// DW_FORM_indirect puts the real form in front of the value.
enum : unsigned {
  DW_FORM_addr = 0x01, DW_FORM_block2 = 0x03, DW_FORM_block4 = 0x04, DW_FORM_data2 = 0x05,
  DW_FORM_data4 = 0x06, DW_FORM_data8 = 0x07, DW_FORM_string = 0x08, DW_FORM_block = 0x09,
  DW_FORM_block1 = 0x0a, DW_FORM_data1 = 0x0b, DW_FORM_flag = 0x0c, DW_FORM_sdata = 0x0d,
  DW_FORM_strp = 0x0e, DW_FORM_udata = 0x0f, DW_FORM_ref_addr = 0x10, DW_FORM_ref1 = 0x11,
  DW_FORM_ref2 = 0x12, DW_FORM_ref4 = 0x13, DW_FORM_ref8 = 0x14, DW_FORM_ref_udata = 0x15,
  DW_FORM_indirect = 0x16, DW_FORM_sec_offset = 0x17, DW_FORM_exprloc = 0x18,
  DW_FORM_flag_present = 0x19, DW_FORM_ref_sig8 = 0x20, DW_FORM_GNU_addr_index = 0x1f01,
  DW_FORM_GNU_str_index = 0x1f02, DW_FORM_GNU_ref_alt = 0x1f20, DW_FORM_GNU_strp_alt = 0x1f21,
};

// A vendor code, above the standard languages, that marks units written in assembler.
enum : unsigned {
  DW_LANG_Mips_Assembler = 0x8001,
};

// Values of DW_AT_encoding. They need the byte size to name a type: DW_ATE_float with 8 bytes is a
// double on x86-64.
enum : unsigned {
  DW_ATE_address = 0x1, DW_ATE_boolean = 0x2, DW_ATE_complex_float = 0x3, DW_ATE_float = 0x4,
  DW_ATE_signed = 0x5, DW_ATE_signed_char = 0x6, DW_ATE_unsigned = 0x7,
  DW_ATE_unsigned_char = 0x8, DW_ATE_UTF = 0x10,
};

// Two overlapping number spaces: 1 is DW_LNS_copy as a standard opcode but DW_LNE_end_sequence
// after the zero byte and length that introduce an extended one.
enum : unsigned {
  DW_LNS_copy = 1, DW_LNS_advance_pc = 2, DW_LNS_advance_line = 3, DW_LNS_set_file = 4,
  DW_LNS_set_column = 5, DW_LNS_negate_stmt = 6, DW_LNS_set_basic_block = 7,
  DW_LNS_const_add_pc = 8, DW_LNS_fixed_advance_pc = 9, DW_LNS_set_prologue_end = 10,
  DW_LNS_set_epilogue_begin = 11, DW_LNS_set_isa = 12,
  DW_LNE_end_sequence = 1, DW_LNE_set_address = 2, DW_LNE_define_file = 3,
  DW_LNE_set_discriminator = 4,
};

#endif  // ROVAR_DWARF_CONSTANTS_H_
