# The account flows of the console listener: logins, the first
# configuration of a new server (zeroconf), and the flows that mail a link:
# password reset and self sign-up (with the whitelisted domains and the
# pending sign-ups behind it), and the base their links are built from.
pkg_check_modules(RVL_REST_ACCOUNTS_DEPS REQUIRED IMPORTED_TARGET json-c)

add_library(rvl_rest_accounts STATIC)
rvl_area_sources(rvl_rest_accounts rest_accounts)
target_link_libraries(rvl_rest_accounts PUBLIC rvl_server_base rvl_base
  rvl_core rvl_services rvl_mox rvl_objstore rvl_mail rvl_tenancy rvl_http
  rvl_access rvl_integrations
  PkgConfig::RVL_REST_ACCOUNTS_DEPS)
target_link_libraries(rvl_server INTERFACE rvl_rest_accounts)
