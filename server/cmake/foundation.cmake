# Foundation of the server: error records, logging, helpers, start-up and
# the ravlend program.
pkg_check_modules(RVL_FOUNDATION_DEPS REQUIRED IMPORTED_TARGET
  json-c sqlite3 openssl libcurl zlib uuid)

add_library(rvl_base STATIC
  src/alloc.cc
  src/cbuf.cc
  src/error.cc
  src/escape.cc
  src/fd.cc
  src/format.cc
  src/invariant.cc
  src/log.cc
  src/misc.cc
  src/ring_log.cc
  src/stream_placeholder.cc)
target_link_libraries(rvl_base PUBLIC rvl_server_base qf PkgConfig::RVL_FOUNDATION_DEPS ck)
target_link_libraries(rvl_server INTERFACE rvl_base)

add_executable(ravlend src/main.cc)
target_link_libraries(ravlend PRIVATE rvl_server)
if(RVL_SANITIZE)
  set_target_properties(ravlend PROPERTIES OUTPUT_NAME ravlend-asan)
endif()

rvl_add_gtest(NAME server_foundation_tests COMPONENT server
  SOURCES
    tests/cbuf_test.cc
    tests/log_test.cc
    tests/misc_test.cc
  LIBS rvl_server)
