# (Named to come after the console fragment: the console route table links
# against these handlers, and static libraries resolve in that order.)
# The account flows of the console listener that mail a link: password
# reset and self sign-up (with the whitelisted domains and the pending
# sign-ups behind it), and the base their links are built from.
pkg_check_modules(RVL_REST_ACCOUNTS_DEPS REQUIRED IMPORTED_TARGET json-c)

add_library(rvl_rest_accounts STATIC
  src/configuration/signup.cc
  src/rest/mail_link.cc
  src/rest/reset.cc
  src/rest/signup.cc)
target_link_libraries(rvl_rest_accounts PUBLIC rvl_server_base rvl_base
  rvl_runtime rvl_mox rvl_access rvl_http rvl_mail
  PkgConfig::RVL_REST_ACCOUNTS_DEPS)
target_link_libraries(rvl_server INTERFACE rvl_rest_accounts)
