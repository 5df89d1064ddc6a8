# ELF and Mach-O debug-file readers: ELF lookups, file identifiers, debug
# links and the ELF reader; the Mach-O fat and thin reader, CPU architecture
# table, Mach-O identifiers (walker, MD5) and the Mach-O/dSYM reader. They
# hand DWARF, CFI and STABS to the readers of dumpkit_dwarf.
set(_obj_src ${CMAKE_CURRENT_SOURCE_DIR}/src/common)
set(_obj_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/objfile)

find_package(ZLIB REQUIRED)

add_library(dumpkit_objfile STATIC
  ${_obj_src}/path_helper.cc
  ${_obj_src}/md5.cc
  ${_obj_src}/linux/linux_libc_support.cc
  ${_obj_src}/linux/elfutils.cc
  ${_obj_src}/linux/elf_symbols_to_module.cc
  ${_obj_src}/linux/file_id.cc
  ${_obj_src}/linux/crc32.cc
  ${_obj_src}/linux/debug_link.cc
  ${_obj_src}/linux/dump_symbols.cc
  ${_obj_src}/mac/arch_utilities.cc
  ${_obj_src}/mac/macho_utilities.cc
  ${_obj_src}/mac/macho_reader.cc
  ${_obj_src}/mac/macho_walker.cc
  ${_obj_src}/mac/macho_id.cc
  ${_obj_src}/mac/file_id.cc
  ${_obj_src}/mac/symdump.cc)
# libzstd (Debian libzstd-dev) inflates zstd-compressed debug sections.
target_link_libraries(dumpkit_objfile PRIVATE dumpkit_base PUBLIC dumpkit_log dumpkit_dwarf PRIVATE ZLIB::ZLIB zstd)
target_link_libraries(dumpkit INTERFACE dumpkit_objfile)

rvl_add_gtest(NAME dumpkit_objfile_elf_tests COMPONENT dumpkit
  SOURCES
    ${_obj_tests}/elfutils_test.cc
    ${_obj_tests}/elf_file_id_test.cc
    ${_obj_tests}/elf_symbols_to_module_test.cc
    ${_obj_tests}/debug_link_test.cc
    ${_obj_tests}/elf_dump_symbols_test.cc
  LIBS dumpkit_base dumpkit_objfile dumpkit_test_common ZLIB::ZLIB)

rvl_add_gtest(NAME dumpkit_objfile_macho_tests COMPONENT dumpkit
  SOURCES
    ${_obj_tests}/macho_reader_test.cc
    ${_obj_tests}/arch_utilities_test.cc
    ${_obj_tests}/macho_id_test.cc
    ${_obj_tests}/macho_dump_symbols_test.cc
  LIBS dumpkit_base dumpkit_objfile dumpkit_test_common)

# Also meant for the thread-sanitizer build.
rvl_add_gtest(NAME dumpkit_objfile_concurrency_tests COMPONENT dumpkit
  SOURCES ${_obj_tests}/concurrency_test.cc
  LIBS dumpkit_base dumpkit_objfile dumpkit_test_common
  LABELS tsan)

rvl_add_fuzz(NAME elf COMPONENT dumpkit
  SOURCES ${_obj_tests}/elf_fuzz.cc
  LIBS dumpkit_base dumpkit_objfile dumpkit_test_common RUNS 100000 SECONDS 10)
rvl_add_fuzz(NAME macho COMPONENT dumpkit
  SOURCES ${_obj_tests}/macho_fuzz.cc
  LIBS dumpkit_base dumpkit_objfile dumpkit_test_common RUNS 100000 SECONDS 10)
rvl_add_fuzz(NAME split_dwarf COMPONENT dumpkit
  SOURCES ${_obj_tests}/split_dwarf_fuzz.cc
  LIBS dumpkit_base dumpkit_objfile dumpkit_test_common RUNS 20000 SECONDS 10)
rvl_add_fuzz(NAME debug_link COMPONENT dumpkit
  SOURCES ${_obj_tests}/debug_link_fuzz.cc
  LIBS dumpkit_base dumpkit_objfile dumpkit_test_common RUNS 20000 SECONDS 10)
foreach(_t fuzz_dumpkit_elf fuzz_dumpkit_split_dwarf)
  if(TARGET ${_t})
    target_include_directories(${_t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/dwarf)
  endif()
endforeach()
