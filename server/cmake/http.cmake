# Network core: byte streams (raw and TLS), listeners and the TLS identity,
# the HTTP/1.1 engine with request parsing, responses, JSON errors and the
# credential check of every route, the web console page that every server
# template serves, the REST endpoint and the own-endpoint registry, and the
# service layer (companion services and the outside proxy, which listeners
# consult). The multipart/form-data parser is a small library of its own: it
# includes nothing of the server.
pkg_check_modules(RVL_HTTP_DEPS REQUIRED IMPORTED_TARGET openssl zlib json-c
  libcurl)
find_library(HTTP_PARSER_LIB http_parser REQUIRED)

add_library(rvl_multipart STATIC)
rvl_area_sources(rvl_multipart multipart)
target_include_directories(rvl_multipart PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)

add_library(rvl_http STATIC)
rvl_area_sources(rvl_http http)
target_link_libraries(rvl_http PUBLIC rvl_server_base rvl_base rvl_core
  rvl_mox rvl_tenancy rvl_multipart PkgConfig::RVL_HTTP_DEPS ${HTTP_PARSER_LIB})
target_link_libraries(rvl_server INTERFACE rvl_http)

rvl_add_gtest(NAME server_http_tests COMPONENT server
  SOURCES
    tests/http/engine_test.cc
    tests/http/http_client.cc
    tests/http/parts_test.cc
    tests/http/stream_test.cc
    tests/http/test_server.cc
    tests/http/tls_fixture.cc
    tests/core/runtime_main.cc
  LIBS rvl_server)

# The listener registry from its empty state: a program of its own, as the
# engine's test server above keeps listeners (and the bootstrap done) in
# the registry for the rest of its process.
rvl_add_gtest(NAME server_http_listener_tests COMPONENT server
  SOURCES
    tests/http/http_client.cc
    tests/http/listener_test.cc
    tests/http/test_server.cc
    tests/http/tls_fixture.cc
    tests/core/runtime_main.cc
  LIBS rvl_server)

# Listener and TLS objects of the configuration graph, served in process.
rvl_add_gtest(NAME server_http_object_tests COMPONENT server
  SOURCES
    tests/http/http_client.cc
    tests/http/object_test.cc
    tests/http/test_server.cc
    tests/http/tls_fixture.cc
    tests/core/runtime_main.cc
  LIBS rvl_server)

rvl_add_fuzz(NAME request_parser COMPONENT server
  SOURCES tests/fuzz/request_parser_fuzz.cc
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/seeds/request_parser
  LIBS rvl_server)
rvl_add_fuzz(NAME multipart COMPONENT server
  SOURCES tests/fuzz/multipart_fuzz.cc
  LIBS rvl_multipart)

# The real program answering on its default listeners.
rvl_add_gtest(NAME server_http_daemon_tests COMPONENT server
  SOURCES
    tests/http/daemon_http_test.cc
    tests/http/http_client.cc
    tests/http/tls_fixture.cc
    tests/ravlend_process.cc
  LIBS rvl_server)
if(TARGET server_http_daemon_tests)
  add_dependencies(server_http_daemon_tests ravlend)
  target_compile_definitions(server_http_daemon_tests PRIVATE
    RAVLEND_PATH="$<TARGET_FILE:ravlend>")
endif()

# Type confusion in every JSON member the console routes read, on the real
# program, from a peer the loopback rule does not trust.
rvl_add_gtest(NAME server_request_json_daemon_tests COMPONENT server TIMEOUT 900
  SOURCES
    tests/http/daemon_request_json_test.cc
    tests/http/http_client.cc
    tests/ravlend_process.cc
  LIBS rvl_server)
if(TARGET server_request_json_daemon_tests)
  add_dependencies(server_request_json_daemon_tests ravlend)
  target_compile_definitions(server_request_json_daemon_tests PRIVATE
    RAVLEND_PATH="$<TARGET_FILE:ravlend>")
endif()
