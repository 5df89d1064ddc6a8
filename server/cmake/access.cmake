# Accounts and access: universes, users and roles, API and submission
# tokens, stored password hashes and login sessions. The credential check
# that every route makes lives with the HTTP engine (http/credentials.h).
find_library(RVL_CRYPT_LIB crypt REQUIRED)

add_library(rvl_access STATIC
  src/auth/password.cc
  src/configuration/limits.cc
  src/configuration/token.cc
  src/configuration/universe.cc
  src/configuration/user.cc
  src/configuration/user_console.cc
  src/core/session.cc)
target_link_libraries(rvl_access PUBLIC rvl_server_base rvl_base rvl_runtime
  rvl_services rvl_mox rvl_objstore ${RVL_CRYPT_LIB})
# The stand-ins for the projects and submission areas (placeholders.cc) live
# in the daemon library until those areas land.
target_link_libraries(rvl_access PUBLIC rvl_daemon)
target_link_libraries(rvl_server INTERFACE rvl_access)

rvl_add_gtest(NAME server_access_tests COMPONENT server
  SOURCES
    tests/access/access_main.cc
    tests/access/credentials_test.cc
    tests/access/limits_test.cc
    tests/access/password_test.cc
    tests/access/tokens_test.cc
    tests/access/users_test.cc
    tests/http/http_client.cc
    tests/http/test_server.cc
    tests/http/tls_fixture.cc
  LIBS rvl_server)
