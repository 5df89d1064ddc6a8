# The symbol converter programs: symdump reads ELF and Mach-O debug files
# (thin, fat, dSYM bundles) through the readers above and writes SYMB or
# text symbol files. The server's converter tasks run it, so it is built in
# every configuration.
set(_tools_src ${CMAKE_CURRENT_SOURCE_DIR}/src/tools)
set(_tools_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools)

# Module to symbol-file description and text form, shared by the programs
# and their tests.
add_library(dumpkit_module_symbols STATIC ${CMAKE_CURRENT_SOURCE_DIR}/src/common/module_to_symb.cc)
target_link_libraries(dumpkit_module_symbols PUBLIC dumpkit_base dumpkit_dwarf dumpkit_symbols)
target_link_libraries(dumpkit INTERFACE dumpkit_module_symbols)

add_executable(symdump ${_tools_src}/symdump/symdump.cc)
target_link_libraries(symdump PRIVATE dumpkit_objfile dumpkit_module_symbols)

rvl_add_gtest(NAME dumpkit_tools_tests COMPONENT dumpkit
  SOURCES
    ${_tools_tests}/module_to_symb_test.cc
    ${_tools_tests}/symdump_test.cc
    ${_tools_tests}/symdump_differential_test.cc
  LIBS dumpkit_base dumpkit_module_symbols dumpkit_dwarf_testing dumpkit_test_common ZLIB::ZLIB zstd)
if(TARGET dumpkit_tools_tests)
  add_dependencies(dumpkit_tools_tests symdump)
  target_compile_definitions(dumpkit_tools_tests PRIVATE
    SYMDUMP_PATH="$<TARGET_FILE:symdump>" FIXTURES_DIR="${_tools_tests}/fixtures")
  target_include_directories(dumpkit_tools_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                             ${CMAKE_CURRENT_SOURCE_DIR}/tests/dwarf)
endif()
