# Minidump reading: the container and its streams, address range maps, code
# module lists, memory, CPU contexts, threads, modules, Linux maps; and the
# test-side minidump builder.
set(_md_src ${CMAKE_CURRENT_SOURCE_DIR}/src/processor)
set(_md_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/minidump)
set(_md_support ${CMAKE_CURRENT_SOURCE_DIR}/tests/support)

add_library(dumpkit_minidump STATIC
  ${_md_src}/logging.cc
  ${_md_src}/pathname_stripper.cc)
target_link_libraries(dumpkit_minidump PUBLIC dumpkit_base)
target_link_libraries(dumpkit INTERFACE dumpkit_minidump)

if(RVL_TESTS AND NOT RVL_FUZZ)
  add_library(dumpkit_test_support INTERFACE)
  target_include_directories(dumpkit_test_support INTERFACE ${_md_support})
  target_link_libraries(dumpkit_test_support INTERFACE dumpkit_minidump)
endif()

rvl_add_gtest(NAME dumpkit_minidump_tests COMPONENT dumpkit
  SOURCES
    ${_md_tests}/logging_test.cc
    ${_md_tests}/range_map_test.cc
    ${_md_tests}/contained_range_map_test.cc
  LIBS dumpkit_minidump dumpkit_test_support)
