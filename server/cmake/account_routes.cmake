# The account flows of the console listener that mail a link: password
# reset and self sign-up, with the base their links are built from.
pkg_check_modules(RVL_ACCOUNT_ROUTES_DEPS REQUIRED IMPORTED_TARGET json-c)

add_library(rvl_account_routes STATIC
  src/rest/mail_link.cc
  src/rest/reset.cc
  src/rest/signup.cc)
target_link_libraries(rvl_account_routes PUBLIC rvl_server_base rvl_base
  rvl_runtime rvl_mox rvl_access rvl_http rvl_mail rvl_signup
  PkgConfig::RVL_ACCOUNT_ROUTES_DEPS)
target_link_libraries(rvl_server INTERFACE rvl_account_routes)
