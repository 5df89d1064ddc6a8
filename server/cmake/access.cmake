# Access limits and security: the per-universe submission and attachment
# limits with api/limits, and the "security" block (the user and group the
# daemon runs as, the failed-login lockout) with api/control/security. They
# sit above the HTTP engine, whose routes they serve; the accounts they
# check are tenancy's (cmake/tenancy.cmake), as are the tokens, passwords,
# logins and sessions the tests below cover.
find_library(RVL_CRYPT_LIB crypt REQUIRED)
find_library(RVL_PAM_LIB pam REQUIRED)

add_library(rvl_access STATIC)
rvl_area_sources(rvl_access access)
target_link_libraries(rvl_access PUBLIC rvl_server_base rvl_base rvl_core
  rvl_mox rvl_objstore rvl_tenancy rvl_http)
target_link_libraries(rvl_server INTERFACE rvl_access)

rvl_add_gtest(NAME server_access_tests COMPONENT server
  SOURCES
    tests/access/access_main.cc
    tests/access/credentials_test.cc
    tests/access/limits_test.cc
    tests/access/password_test.cc
    tests/access/security_test.cc
    tests/access/sessions_test.cc
    tests/access/tokens_test.cc
    tests/access/users_test.cc
    tests/http/http_client.cc
    tests/http/test_server.cc
    tests/http/tls_fixture.cc
  LIBS rvl_server)

# Logins, PAM included: the test program runs itself again under pam_wrapper
# with a service directory of its own, and a small PAM module of the tests
# provokes each outcome.
add_library(pam_outcome MODULE tests/access/pam_outcome.c)
set_target_properties(pam_outcome PROPERTIES PREFIX "")
target_link_libraries(pam_outcome PRIVATE ${RVL_PAM_LIB})
find_library(RVL_PAM_WRAPPER_LIB pam_wrapper)
rvl_add_gtest(NAME server_auth_tests COMPONENT server
  SOURCES tests/access/auth_test.cc
  LIBS rvl_server)
if(TARGET server_auth_tests)
  add_dependencies(server_auth_tests pam_outcome)
  target_compile_definitions(server_auth_tests PRIVATE
    PAM_OUTCOME_MODULE="$<TARGET_FILE:pam_outcome>"
    PAM_WRAPPER_LIBRARY="${RVL_PAM_WRAPPER_LIB}")
endif()

# The socket console, password logins, API tokens and the session
# endpoint on the real program.
rvl_add_gtest(NAME server_access_daemon_tests COMPONENT server TIMEOUT 400
  SOURCES
    tests/access/daemon_access_test.cc
    tests/access/daemon_deleted_store_test.cc
    tests/access/daemon_http_access_test.cc
    tests/access/daemon_reads_test.cc
    tests/access/daemon_reused_id_test.cc
    tests/access/daemon_session_test.cc
    tests/access/daemon_status_test.cc
    tests/access/daemon_security_test.cc
    tests/access/daemon_tenancy_test.cc
    tests/access/daemon_writes_test.cc
    tests/http/http_client.cc
    tests/ravlend_process.cc
  LIBS rvl_server)
if(TARGET server_access_daemon_tests)
  add_dependencies(server_access_daemon_tests ravlend symconvert
    rvl_test_fault_shim)
  target_compile_definitions(server_access_daemon_tests PRIVATE
    RAVLEND_PATH="$<TARGET_FILE:ravlend>"
    SYMCONVERT_PATH="$<TARGET_FILE:symconvert>"
    FAULT_SHIM_PATH="$<TARGET_FILE:rvl_test_fault_shim>")
endif()
