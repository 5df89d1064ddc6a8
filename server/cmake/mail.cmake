# Mail sending: the SMTP server setting and the "smtp" unit that talks to
# it through libcurl.
pkg_check_modules(RVL_MAIL_DEPS REQUIRED IMPORTED_TARGET json-c libcurl)

add_library(rvl_mail STATIC)
rvl_area_sources(rvl_mail mail)
target_link_libraries(rvl_mail PUBLIC rvl_server_base rvl_base rvl_core
  rvl_mox PkgConfig::RVL_MAIL_DEPS)
target_link_libraries(rvl_server INTERFACE rvl_mail)

rvl_add_gtest(NAME server_mail_tests COMPONENT server
  SOURCES
    tests/core/runtime_main.cc
    tests/mail/smtp_sink.cc
    tests/mail/smtp_test.cc
    tests/http/http_client.cc
    tests/http/tls_fixture.cc
  LIBS rvl_server)

