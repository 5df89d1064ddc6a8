# Symbol files and resolution: the SYMB format with its writer, text symbol
# files, the source-line resolver and its module lookups.
set(_symbols_dir ${CMAKE_CURRENT_SOURCE_DIR})
set(_symbols_src ${_symbols_dir}/src/processor/symbols)
set(_symbols_tests ${_symbols_dir}/tests/symbols)

add_library(dumpkit_symbols STATIC
  ${_symbols_dir}/src/common/symb.cc
  ${_symbols_dir}/src/common/symb_writer.cc
  ${_symbols_src}/cfi_frame_info.cc
  ${_symbols_src}/tokenize.cc
  ${_symbols_src}/symbol_parse_helper.cc
  ${_symbols_src}/source_line_resolver_base.cc
  ${_symbols_src}/basic_source_line_resolver.cc
  ${_symbols_src}/basic_source_line_resolver_lookup.cc
  ${_symbols_src}/symb_source_line_resolver.cc
  ${_symbols_src}/symbol_file_to_symb.cc)
target_link_libraries(dumpkit_symbols PRIVATE dumpkit_base PUBLIC dumpkit_log dumpkit_minidump)
target_link_libraries(dumpkit INTERFACE dumpkit_symbols)

if(RVL_TESTS AND NOT RVL_FUZZ)
  add_library(dumpkit_symbols_test_support STATIC
    ${_symbols_tests}/alloc_counter.cc
    ${_symbols_tests}/text_symbol_emitter.cc)
  target_include_directories(dumpkit_symbols_test_support PUBLIC ${_symbols_dir}/tests)
  target_link_libraries(dumpkit_symbols_test_support PUBLIC dumpkit_symbols PRIVATE dumpkit_base)
endif()

rvl_add_gtest(NAME dumpkit_symbols_tests COMPONENT dumpkit
  SOURCES
    ${_symbols_tests}/symb_test.cc
    ${_symbols_tests}/text_loader_test.cc
    ${_symbols_tests}/resolver_test.cc
    ${_symbols_tests}/lookup_test.cc
    ${_symbols_tests}/differential_test.cc
    ${_symbols_tests}/cfi_rule_parser_test.cc
  LIBS dumpkit_base dumpkit_symbols dumpkit_symbols_test_support dumpkit_test_support)

rvl_add_fuzz(NAME symb COMPONENT dumpkit
  SOURCES ${_symbols_tests}/symb_fuzz.cc
  LIBS dumpkit_base dumpkit_symbols dumpkit_test_common SECONDS 10)
rvl_add_fuzz(NAME text_symbols COMPONENT dumpkit
  SOURCES ${_symbols_tests}/text_symbols_fuzz.cc ${_symbols_tests}/text_symbol_emitter.cc
  LIBS dumpkit_base dumpkit_symbols dumpkit_test_common SECONDS 10)
foreach(_t fuzz_dumpkit_symb fuzz_dumpkit_text_symbols)
  if(TARGET ${_t})
    target_include_directories(${_t} PRIVATE ${_symbols_dir}/tests)
  endif()
endforeach()
