# What connects ravlen to a team's other tools: watchers that run
# integration scripts for new objects and groups, the integration
# descriptors, the workflow endpoints that run the workflow tool, and the
# scheduled reports with api/report, and api/svclayer, where companion
# services register with the service layer (cmake/http.cmake).
pkg_check_modules(RVL_INTEGRATIONS_DEPS REQUIRED IMPORTED_TARGET json-c libcurl)

add_library(rvl_integrations STATIC)
rvl_area_sources(rvl_integrations integrations)
target_link_libraries(rvl_integrations PUBLIC rvl_server_base rvl_base
  rvl_core rvl_services rvl_mox rvl_objstore rvl_mail rvl_tenancy rvl_http
  rvl_access rvl_api rvldb
  PkgConfig::RVL_INTEGRATIONS_DEPS)
target_link_libraries(rvl_server INTERFACE rvl_integrations)

# Watchers, descriptors, the workflow endpoints and reports on the real
# program.
rvl_add_gtest(NAME server_integrations_daemon_tests COMPONENT server TIMEOUT 400
  SOURCES
    tests/integrations/report_daemon_test.cc
    tests/integrations/svclayer_daemon_test.cc
    tests/integrations/watcher_daemon_test.cc
    tests/integrations/workflow_daemon_test.cc
    tests/http/http_client.cc
    tests/http/tls_fixture.cc
    tests/mail/smtp_sink.cc
    tests/ravlend_process.cc
  LIBS rvl_server PkgConfig::RVL_INTEGRATIONS_DEPS)
if(TARGET server_integrations_daemon_tests)
  add_dependencies(server_integrations_daemon_tests ravlend
    rvl_test_fault_shim)
  target_compile_definitions(server_integrations_daemon_tests PRIVATE
    RAVLEND_PATH="$<TARGET_FILE:ravlend>"
    FAULT_SHIM_PATH="$<TARGET_FILE:rvl_test_fault_shim>")
endif()
