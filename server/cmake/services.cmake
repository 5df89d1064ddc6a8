# Runtime services: fork helpers, keyed caches, persistent counters, data
# buffers, audit log and time templates.
add_library(rvl_services STATIC)
rvl_area_sources(rvl_services services)
target_link_libraries(rvl_services PUBLIC rvl_server_base rvl_base rvl_core)
target_link_libraries(rvl_server INTERFACE rvl_services)

rvl_add_gtest(NAME server_services_tests COMPONENT server
  SOURCES
    tests/services/audit_test.cc
    tests/services/buffer_test.cc
    tests/services/cache_test.cc
    tests/services/fork_child_test.cc
    tests/services/fork_test.cc
    tests/services/histogram_test.cc
    tests/services/pcounter_test.cc
    tests/services/services_main.cc
    tests/services/template_test.cc
  LIBS rvl_server PkgConfig::RVL_FOUNDATION_DEPS)

# The program the fork-helper tests run: plain, so that it dies by the
# signals it raises rather than under a sanitizer's handler.
if(RVL_TESTS AND NOT RVL_FUZZ)
  add_executable(fork_probe tests/services/fork_probe.cc)
  target_compile_options(fork_probe PRIVATE -fno-sanitize=all)
  target_link_options(fork_probe PRIVATE -fno-sanitize=all)
  add_dependencies(server_services_tests fork_probe)
  target_compile_definitions(server_services_tests PRIVATE
    RVL_FORK_PROBE="$<TARGET_FILE:fork_probe>")
endif()

# The services in the real program.
rvl_add_gtest(NAME server_daemon_services_tests COMPONENT server
  SOURCES
    tests/services/daemon_services_test.cc
    tests/ravlend_process.cc
  LIBS rvl_server)
if(TARGET server_daemon_services_tests)
  add_dependencies(server_daemon_services_tests ravlend)
  target_compile_definitions(server_daemon_services_tests PRIVATE
    RAVLEND_PATH="$<TARGET_FILE:ravlend>")
endif()

rvl_add_fuzz(NAME template COMPONENT server
  SOURCES tests/services/template_fuzz.cc
  LIBS rvl_server
  RUNS 3000 SECONDS 10)
