# The console service: the console listener's units and route table, the
# REST endpoint, the web console page, logins and the administration
# listener's routes.
add_library(rvl_console STATIC
  src/http/rest_url.cc
  src/http/url.cc)
target_link_libraries(rvl_console PUBLIC rvl_server_base rvl_base rvl_runtime
  rvl_http rvl_access rvl_mox rvl_daemon rvl_api)
target_link_libraries(rvl_server INTERFACE rvl_console)

# The real program serving the console listener.
rvl_add_gtest(NAME server_console_daemon_tests COMPONENT server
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
