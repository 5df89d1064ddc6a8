# The consoles, on top of every endpoint they route to: the console
# listener's units and route table, the administration HTTP server, and
# the socket console with its "user" command.
add_library(rvl_console STATIC)
rvl_area_sources(rvl_console console)
target_link_libraries(rvl_console PUBLIC rvl_server_base rvl_base rvl_core
  rvl_tenancy rvl_http rvl_access rvl_submission rvl_api rvl_integrations
  rvl_rest rvl_rest_accounts rvl_mox_api)
target_link_libraries(rvl_server INTERFACE rvl_console)

# The real program serving the console listener.
# Each case starts ravlend, some several times: generous bounds for a
# loaded machine.
rvl_add_gtest(NAME server_console_daemon_tests COMPONENT server TIMEOUT 400
  SOURCES
    tests/http/console_daemon_test.cc
    tests/http/http_client.cc
    tests/ravlend_process.cc
  LIBS rvl_server)
if(TARGET server_console_daemon_tests)
  add_dependencies(server_console_daemon_tests ravlend)
  target_compile_definitions(server_console_daemon_tests PRIVATE
    RAVLEND_PATH="$<TARGET_FILE:ravlend>"
    RVL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()

# The console page and session resources, served in process.
rvl_add_gtest(NAME server_console_tests COMPONENT server
  SOURCES
    tests/http/http_client.cc
    tests/http/index_test.cc
    tests/http/test_server.cc
    tests/http/tls_fixture.cc
    tests/core/runtime_main.cc
  LIBS rvl_server)

# Logins on the real program.
rvl_add_gtest(NAME server_login_daemon_tests COMPONENT server TIMEOUT 400
  SOURCES
    tests/http/login_daemon_test.cc
    tests/http/http_client.cc
    tests/ravlend_process.cc
  LIBS rvl_server)
if(TARGET server_login_daemon_tests)
  add_dependencies(server_login_daemon_tests ravlend)
  target_compile_definitions(server_login_daemon_tests PRIVATE
    RAVLEND_PATH="$<TARGET_FILE:ravlend>")
endif()
