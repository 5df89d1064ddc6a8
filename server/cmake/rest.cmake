# The data and operator endpoints of the console listener: object
# retrieval, attachment listing and deletion, control, diagnostics,
# symbol files and call stacks, sampling. The handlers are named in
# src/http/url.h; the console listener's route table routes to them.
add_library(rvl_rest STATIC)
rvl_area_sources(rvl_rest rest)
target_link_libraries(rvl_rest PUBLIC rvl_server_base rvl_base rvl_core
  rvl_services rvl_objstore rvl_callstack rvl_symstore rvl_tenancy rvl_http
  rvl_integrations)
target_link_libraries(rvl_server INTERFACE rvl_rest)

rvl_add_gtest(NAME server_rest_tests COMPONENT server
  SOURCES tests/rest/rest_test.cc
  LIBS rvl_server)

# The endpoints on the real program, over its console listener.
rvl_add_gtest(NAME server_rest_daemon_tests COMPONENT server
  SOURCES
    tests/rest/daemon_rest_test.cc
    tests/http/http_client.cc
    tests/ravlend_process.cc
  LIBS rvl_server)
if(TARGET server_rest_daemon_tests)
  add_dependencies(server_rest_daemon_tests ravlend symconvert
    rvl_test_fault_shim)
  target_compile_definitions(server_rest_daemon_tests PRIVATE
    RAVLEND_PATH="$<TARGET_FILE:ravlend>"
    SYMCONVERT_PATH="$<TARGET_FILE:symconvert>"
    FAULT_SHIM_PATH="$<TARGET_FILE:rvl_test_fault_shim>")
endif()
