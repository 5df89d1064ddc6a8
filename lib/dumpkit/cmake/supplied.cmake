# Reports whose stacks arrive already walked (JSON reports, PLCrashReporter
# reports): their module list, threads, the replaying walker and the
# processor that symbolizes them into a ProcessState.
set(_supplied_src ${CMAKE_CURRENT_SOURCE_DIR}/src/processor/supplied)
set(_supplied_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/supplied)

add_library(dumpkit_supplied STATIC
  ${_supplied_src}/code_modules_path.cc
  ${_supplied_src}/crash_thread.cc
  ${_supplied_src}/path_processor.cc
  ${_supplied_src}/stackwalker_supplied.cc)
target_link_libraries(dumpkit_supplied PRIVATE dumpkit_base PUBLIC dumpkit_log dumpkit_walk)
target_link_libraries(dumpkit INTERFACE dumpkit_supplied)

rvl_add_gtest(NAME dumpkit_supplied_tests COMPONENT dumpkit
  SOURCES ${_supplied_tests}/supplied_test.cc
  LIBS dumpkit_base dumpkit_supplied dumpkit_test_support dumpkit_symbols_test_support)
