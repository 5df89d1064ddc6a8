# Minidump reading: the container and its streams, address range maps, code
# module lists, memory, CPU contexts, threads, modules, Linux maps; and the
# test-side minidump builder.
set(_md_src ${CMAKE_CURRENT_SOURCE_DIR}/src/processor/minidump)
set(_md_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/minidump)

add_library(dumpkit_minidump STATIC
  ${_md_src}/basic_code_modules.cc
  ${_md_src}/block_cache.cc
  ${_md_src}/dump_context.cc
  ${_md_src}/linux_maps.cc
  ${_md_src}/logging.cc
  ${_md_src}/minidump.cc
  ${_md_src}/minidump_context.cc
  ${_md_src}/minidump_info.cc
  ${_md_src}/minidump_memory.cc
  ${_md_src}/minidump_module.cc
  ${_md_src}/minidump_module_list.cc
  ${_md_src}/minidump_thread.cc
  ${_md_src}/minidump_unloaded_module.cc
  ${_md_src}/pathname_stripper.cc)
target_link_libraries(dumpkit_minidump PRIVATE dumpkit_base PUBLIC dumpkit_log)
target_link_libraries(dumpkit INTERFACE dumpkit_minidump)

# dumpkit's test support (log capture) with the shared minidump builder, for
# tests and fuzz seeds.
add_library(dumpkit_test_support INTERFACE)
target_link_libraries(dumpkit_test_support INTERFACE dumpkit_test_common dumpkit_minidump
  rvl_minidump_builder)

rvl_add_gtest(NAME dumpkit_minidump_tests COMPONENT dumpkit
  SOURCES
    ${_md_tests}/logging_test.cc
    ${_md_tests}/range_map_test.cc
    ${_md_tests}/contained_range_map_test.cc
    ${_md_tests}/minidump_test.cc
    ${_md_tests}/dump_context_test.cc
    ${_md_tests}/minidump_thread_memory_test.cc
    ${_md_tests}/minidump_module_test.cc
    ${_md_tests}/minidump_info_test.cc
    ${_md_tests}/linux_maps_test.cc
    ${_md_tests}/block_cache_test.cc
  LIBS dumpkit_base dumpkit_minidump dumpkit_test_support)

rvl_add_fuzz(NAME minidump COMPONENT dumpkit
  SOURCES ${_md_tests}/minidump_fuzz.cc
  LIBS dumpkit_base dumpkit_minidump dumpkit_test_support
  RUNS 4000 SECONDS 10)

rvl_add_fuzz(NAME linux_maps COMPONENT dumpkit
  SOURCES ${_md_tests}/linux_maps_fuzz.cc
  LIBS dumpkit_base dumpkit_minidump dumpkit_test_support
  RUNS 20000 SECONDS 10)
