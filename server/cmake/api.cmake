# The project routes of the console listener: api/query (queries and column
# descriptions), api/queries (saved queries) and api/issue.
pkg_check_modules(RVL_API_DEPS REQUIRED IMPORTED_TARGET json-c zlib)

add_library(rvl_api STATIC)
rvl_area_sources(rvl_api api)
target_link_libraries(rvl_api PUBLIC rvl_server_base rvl_base rvl_core
  rvl_mox rvl_tenancy rvl_http qf PkgConfig::RVL_API_DEPS)
target_link_libraries(rvl_server INTERFACE rvl_api)

rvl_add_gtest(NAME server_api_tests COMPONENT server
  SOURCES
    tests/api/api_test.cc
    tests/api/token_retire_test.cc
    tests/http/http_client.cc
    tests/http/test_server.cc
    tests/http/tls_fixture.cc
  LIBS rvl_server PkgConfig::RVL_API_DEPS)

# The routes on the real program, over a stored configuration.
rvl_add_gtest(NAME server_api_daemon_tests COMPONENT server
  SOURCES
    tests/api/api_daemon_test.cc
    tests/http/http_client.cc
    tests/ravlend_process.cc
  LIBS rvl_server PkgConfig::RVL_API_DEPS)
if(TARGET server_api_daemon_tests)
  add_dependencies(server_api_daemon_tests ravlend)
  target_compile_definitions(server_api_daemon_tests PRIVATE
    RAVLEND_PATH="$<TARGET_FILE:ravlend>")
endif()
