# Shared pieces of every area: the bounded byte cursor.
rvl_add_gtest(NAME dumpkit_base_tests COMPONENT dumpkit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/byte_cursor_test.cc
  LIBS dumpkit_base)
