# DWARF and STABS readers, the symbol module model and the source-language
# rules.
set(_dwarf_src ${CMAKE_CURRENT_SOURCE_DIR}/src/common)
set(_dwarf_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/dwarf)

add_library(dumpkit_dwarf STATIC
  ${_dwarf_src}/module.cc
  ${_dwarf_src}/language.cc)
target_link_libraries(dumpkit_dwarf PUBLIC dumpkit_base)
target_link_libraries(dumpkit INTERFACE dumpkit_dwarf)

rvl_add_gtest(NAME dumpkit_dwarf_tests COMPONENT dumpkit
  SOURCES
    ${_dwarf_tests}/module_test.cc
    ${_dwarf_tests}/language_test.cc
  LIBS dumpkit_dwarf)
