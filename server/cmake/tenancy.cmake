# Tenancy and project configuration: universes, users and roles, API tokens
# with their submission buckets, stored password hashes, logins (PAM
# included) and login sessions; projects with their attribute and issues
# databases, attributes, scrubbers, symbol-server settings files, saved
# queries, and the JSON query language run on the "rvldb" units; and the
# projects' symbol stores as the dump processor's symbol supply. Universes
# and projects, users and their universes refer to each other: one library.
pkg_check_modules(RVL_TENANCY_DEPS REQUIRED IMPORTED_TARGET json-c)

add_library(rvl_tenancy STATIC)
rvl_area_sources(rvl_tenancy tenancy)
target_link_libraries(rvl_tenancy PUBLIC rvl_server_base rvl_base rvl_core
  rvl_services rvl_mox rvl_objstore rvl_callstack rvl_dumpkit rvl_symstore
  rvldb qf ${RVL_CRYPT_LIB} ${RVL_PAM_LIB}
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
