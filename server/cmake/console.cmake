# The console service: the console listener's units and route table, the
# REST endpoint, the web console page, logins and the administration
# listener's routes.
add_library(rvl_console STATIC
  src/http/index.cc
  src/http/login.cc
  src/http/rest_url.cc
  src/http/service.cc
  src/http/url.cc
  src/http/zeroconf.cc)
target_link_libraries(rvl_console PUBLIC rvl_server_base rvl_base rvl_runtime
  rvl_http rvl_access rvl_mox rvl_api)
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
    RAVLEND_PATH="$<TARGET_FILE:ravlend>")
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
