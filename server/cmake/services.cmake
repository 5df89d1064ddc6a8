# Runtime services: fork helpers, keyed caches, latency histograms,
# persistent counters, data buffers, audit log and time templates.
add_library(rvl_services STATIC
  src/pcounter.cc
  src/template.cc)
target_link_libraries(rvl_services PUBLIC rvl_server_base rvl_base)
target_link_libraries(rvl_server INTERFACE rvl_services)

rvl_add_gtest(NAME server_services_tests COMPONENT server
  SOURCES
    tests/services/pcounter_test.cc
    tests/services/template_test.cc
  LIBS rvl_server)
