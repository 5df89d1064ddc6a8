# The configuration graph over HTTP: the api/config, api/log, api/mox and
# api/is_configured routes with their maintenance-unit hand-off, and the
# api/mox action protocol with its permission rules.
pkg_check_modules(RVL_MOX_API_DEPS REQUIRED IMPORTED_TARGET json-c)

add_library(rvl_mox_api STATIC)
rvl_area_sources(rvl_mox_api mox_api)
target_link_libraries(rvl_mox_api PUBLIC rvl_server_base rvl_base rvl_core
  rvl_services rvl_mox rvl_tenancy rvl_http rvl_rest rvl_rest_accounts
  PkgConfig::RVL_MOX_API_DEPS)
target_link_libraries(rvl_server INTERFACE rvl_mox_api)

rvl_add_gtest(NAME server_mox_api_tests COMPONENT server
  SOURCES
    tests/mox/api_main.cc
    tests/mox/api_test.cc
    tests/mox/signup_test.cc
    tests/http/http_client.cc
    tests/http/test_server.cc
    tests/http/tls_fixture.cc
  LIBS rvl_server)

# api/mox on the real program's administration listener (its permission
# table and every type's grant), and the account flows end to end through
# a real SMTP server.
rvl_add_gtest(NAME server_mox_api_daemon_tests COMPONENT server
  SOURCES
    tests/mox/daemon_account_test.cc
    tests/mox/daemon_api_test.cc
    tests/mox/daemon_grant_test.cc
    tests/mail/smtp_sink.cc
    tests/http/http_client.cc
    tests/http/tls_fixture.cc
    tests/ravlend_process.cc
  LIBS rvl_server)
if(TARGET server_mox_api_daemon_tests)
  add_dependencies(server_mox_api_daemon_tests ravlend)
  target_compile_definitions(server_mox_api_daemon_tests PRIVATE
    RAVLEND_PATH="$<TARGET_FILE:ravlend>")
endif()
