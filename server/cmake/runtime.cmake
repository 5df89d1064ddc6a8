# Processing runtime: event loops, timers, epoch reclamation, processing
# units and dispatchers, clock, CPU binding, signals and the hang watchdog,
# latency histograms, shared sets, the metrics layer and the console command
# registry.
pkg_check_modules(RVL_RUNTIME_DEPS REQUIRED IMPORTED_TARGET hwloc json-c zlib)

add_library(rvl_core STATIC)
rvl_area_sources(rvl_core core)
target_link_libraries(rvl_core PUBLIC rvl_server_base rvl_base
  PkgConfig::RVL_RUNTIME_DEPS ck)
target_link_libraries(rvl_server INTERFACE rvl_core)

rvl_add_gtest(NAME server_runtime_tests COMPONENT server
  SOURCES
    tests/core/io_test.cc
    tests/core/maintainer_test.cc
    tests/core/metrics_test.cc
    tests/core/pu_test.cc
    tests/core/runtime_main.cc
    tests/core/smr_test.cc
    tests/core/timerset_test.cc
    tests/core/topology_test.cc
    tests/core/tsc_test.cc
    tests/core/watchdog_test.cc
  LIBS rvl_server)

# The daemon-level cases run the real program.
rvl_add_gtest(NAME server_daemon_tests COMPONENT server
  SOURCES tests/core/daemon_test.cc
  LIBS rvl_server)
if(TARGET server_daemon_tests)
  add_dependencies(server_daemon_tests ravlend)
  target_compile_definitions(server_daemon_tests PRIVATE
    RAVLEND_PATH="$<TARGET_FILE:ravlend>")
endif()

# Under ThreadSanitizer the concurrency tests also run as their own program,
# labelled "tsan" (make tsan-test). Hand-offs through Concurrency Kit rings
# are invisible to it, so the dispatcher cases, whose data travels only
# through rings, stay with the sanitizer build.
if(RVL_TSAN AND RVL_TESTS AND NOT RVL_FUZZ)
  add_executable(server_runtime_tsan_tests
    tests/core/io_test.cc
    tests/core/pu_test.cc
    tests/core/runtime_main.cc
    tests/core/smr_test.cc)
  # runtime_main.cc leaves with the skip status of tests/support.
  target_link_libraries(server_runtime_tsan_tests PRIVATE rvl_server
    GTest::gtest Threads::Threads rvl_gtest_skip_summary)
  target_include_directories(server_runtime_tsan_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  gtest_discover_tests(server_runtime_tsan_tests
    TEST_PREFIX "server.tsan."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    TEST_FILTER "-Fifo.*:LowLatency.*"
    PROPERTIES TIMEOUT 120 LABELS tsan SKIP_RETURN_CODE 77
      ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tests/core/tsan.supp")
endif()
