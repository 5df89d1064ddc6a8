# Tenancy and project configuration: projects with their attribute and
# issues databases, attributes, scrubbers, symbol-server settings files,
# saved queries, and the JSON query language run on the "rvldb" units.
pkg_check_modules(RVL_TENANCY_DEPS REQUIRED IMPORTED_TARGET json-c)

add_library(rvl_tenancy STATIC
  src/configuration/attribute.cc
  src/configuration/issue.cc
  src/configuration/project.cc
  src/configuration/project_object.cc
  src/configuration/query_set.cc
  src/configuration/scrubber.cc
  src/configuration/symsrv.cc
  src/rvldb/glue.cc
  src/rvldb/query_json.cc)
target_link_libraries(rvl_tenancy PUBLIC rvl_server_base rvl_base rvl_runtime
  rvl_services rvl_objstore rvl_callstack rvl_mox rvl_access rvl_symstore rvldb qf
  PkgConfig::RVL_TENANCY_DEPS)
target_link_libraries(rvl_server INTERFACE rvl_tenancy)

rvl_add_gtest(NAME server_tenancy_tests COMPONENT server TIMEOUT 400
  SOURCES
    tests/tenancy/issue_test.cc
    tests/tenancy/project_test.cc
    tests/tenancy/query_json_test.cc
    tests/tenancy/query_oracle_test.cc
    tests/tenancy/scrubber_test.cc
    tests/tenancy/tenancy_main.cc
  LIBS rvl_server PkgConfig::RVL_MOX_DEPS)

rvl_add_fuzz(NAME query_json COMPONENT server
  SOURCES tests/tenancy/query_json_fuzz.cc
  LIBS rvl_server
  RUNS 5000 SECONDS 20)
