# DWARF and STABS readers, the symbol module model and the source-language
# rules.
set(_dwarf_src ${CMAKE_CURRENT_SOURCE_DIR}/src/common)
set(_dwarf_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/dwarf)

add_library(dumpkit_dwarf STATIC
  ${_dwarf_src}/module.cc
  ${_dwarf_src}/language.cc
  ${_dwarf_src}/dwarf/bytereader.cc
  ${_dwarf_src}/dwarf/dwarf2reader.cc
  ${_dwarf_src}/dwarf/dwarf2diehandler.cc
  ${_dwarf_src}/dwarf/elf_reader.cc
  ${_dwarf_src}/dwarf/dwp_reader.cc
  ${_dwarf_src}/dwarf/line_info.cc
  ${_dwarf_src}/dwarf/range_list_reader.cc
  ${_dwarf_src}/dwarf_line_to_module.cc
  ${_dwarf_src}/dwarf_range_list_handler.cc
  ${_dwarf_src}/dwarf_cu_to_module.cc
  ${_dwarf_src}/dwarf_cu_to_module_reporter.cc
  ${_dwarf_src}/dwarf/call_frame_info.cc
  ${_dwarf_src}/dwarf/call_frame_state.cc
  ${_dwarf_src}/dwarf/call_frame_reporter.cc
  ${_dwarf_src}/dwarf_cfi_to_module.cc
  ${_dwarf_src}/stabs_reader.cc
  ${_dwarf_src}/stabs_to_module.cc)
target_link_libraries(dumpkit_dwarf PRIVATE dumpkit_base PUBLIC dumpkit_log)
target_link_libraries(dumpkit INTERFACE dumpkit_dwarf)

# Test helpers shared by both test programs: temporary directories, oracle
# tools, stderr capture and a DWARF loader over ELF sections.
if(RVL_TESTS AND NOT RVL_FUZZ)
  add_library(dumpkit_dwarf_testing STATIC EXCLUDE_FROM_ALL ${_dwarf_tests}/fixture.cc)
  target_link_libraries(dumpkit_dwarf_testing PUBLIC dumpkit_base dumpkit_dwarf dumpkit_test_common)
endif()

rvl_add_gtest(NAME dumpkit_dwarf_tests COMPONENT dumpkit
  SOURCES
    ${_dwarf_tests}/module_test.cc
    ${_dwarf_tests}/language_test.cc
    ${_dwarf_tests}/dwarf2reader_test.cc
    ${_dwarf_tests}/dwarf_to_module_test.cc
    ${_dwarf_tests}/elf_reader_test.cc
  LIBS dumpkit_dwarf_testing)

rvl_add_gtest(NAME dumpkit_dwarf_compiled_tests COMPONENT dumpkit
  SOURCES
    ${_dwarf_tests}/dwarf_cu_to_module_test.cc
    ${_dwarf_tests}/call_frame_info_test.cc
    ${_dwarf_tests}/stabs_test.cc
    ${_dwarf_tests}/split_dwarf_test.cc
  LIBS dumpkit_dwarf_testing)

# Each replays its seeds and bounded mutations in a few seconds.
foreach(_fuzzer dwarf_unit:80000 call_frame_info:200000 stabs:200000 demangle:200000)
  string(REPLACE ":" ";" _pair ${_fuzzer})
  list(GET _pair 0 _name)
  list(GET _pair 1 _runs)
  rvl_add_fuzz(NAME ${_name} COMPONENT dumpkit
    SOURCES ${_dwarf_tests}/${_name}_fuzz.cc
    LIBS dumpkit_base dumpkit_dwarf dumpkit_test_common
    RUNS ${_runs} SECONDS 10)
  if(TARGET fuzz_dumpkit_${_name})
    target_include_directories(fuzz_dumpkit_${_name} PRIVATE ${_dwarf_tests})
  endif()
endforeach()
