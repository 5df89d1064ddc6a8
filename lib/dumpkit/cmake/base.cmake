# Shared pieces of every area: the bounded byte cursor and the log sink.
add_library(dumpkit_log STATIC ${CMAKE_CURRENT_SOURCE_DIR}/src/common/log.cc)
target_link_libraries(dumpkit_log PUBLIC dumpkit_public)
target_link_libraries(dumpkit_base INTERFACE dumpkit_log)

# The test support every test folder shares: temporary directories,
# standard-error and log capture (header-only), and the byte builder every
# component's tests share (synth::Section).
add_library(dumpkit_test_common INTERFACE)
target_include_directories(dumpkit_test_common INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/tests/support)
target_link_libraries(dumpkit_test_common INTERFACE rvl_minidump_builder)

rvl_add_gtest(NAME dumpkit_base_tests COMPONENT dumpkit
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/byte_cursor_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/log_test.cc
  LIBS dumpkit_base)
