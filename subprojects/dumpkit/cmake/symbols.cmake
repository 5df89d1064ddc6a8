# Symbol files and resolution: the SYMB format with its writer, text symbol
# files, the source-line resolver and its module lookups.
set(_symbols_dir ${CMAKE_CURRENT_SOURCE_DIR})

add_library(dumpkit_symbols STATIC
  ${_symbols_dir}/src/common/symb.cc
  ${_symbols_dir}/src/common/symb_writer.cc)
target_link_libraries(dumpkit_symbols PUBLIC dumpkit_base)
target_link_libraries(dumpkit INTERFACE dumpkit_symbols)

rvl_add_gtest(NAME dumpkit_symbols_tests COMPONENT dumpkit
  SOURCES
    ${_symbols_dir}/tests/symbols/symb_test.cc
    ${_symbols_dir}/tests/symbols/alloc_counter.cc
  LIBS dumpkit_symbols)
if(TARGET dumpkit_symbols_tests)
  target_include_directories(dumpkit_symbols_tests PRIVATE ${_symbols_dir}/tests)
endif()
