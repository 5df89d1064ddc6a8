# Call stacks and signatures: the call-stack record, rulesets and their
# lists, and the evaluation that turns a crashing thread into a fingerprint.
add_library(rvl_callstack STATIC)
rvl_area_sources(rvl_callstack callstack)
target_link_libraries(rvl_callstack PUBLIC rvl_server_base rvl_base rvl_core
  rvl_objstore qf PkgConfig::RVL_FOUNDATION_DEPS)
target_link_libraries(rvl_server INTERFACE rvl_callstack)

rvl_add_gtest(NAME server_callstack_tests COMPONENT server
  SOURCES
    tests/callstack/callstack_test.cc
    tests/callstack/evaluate_test.cc
    tests/callstack/rules_test.cc
  LIBS rvl_server)

rvl_add_fuzz(NAME callstack_rules COMPONENT server
  SOURCES tests/fuzz/callstack_rules_fuzz.cc
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/seeds/callstack_rules
  LIBS rvl_server
  RUNS 5000 SECONDS 10)

rvl_add_gtest(NAME server_callstack_daemon_tests COMPONENT server
  SOURCES
    tests/callstack/callstack_daemon_test.cc
    tests/ravlend_process.cc
  LIBS rvl_server)
if(TARGET server_callstack_daemon_tests)
  add_dependencies(server_callstack_daemon_tests ravlend)
  target_compile_definitions(server_callstack_daemon_tests PRIVATE
    RAVLEND_PATH="$<TARGET_FILE:ravlend>")
endif()

# Rule tables replaced while other units evaluate: real units with epoch
# reclamation. Under ThreadSanitizer the same program runs as "tsan".
rvl_add_gtest(NAME server_callstack_concurrency_tests COMPONENT server
  SOURCES
    tests/callstack/rules_concurrency_test.cc
    tests/core/runtime_main.cc
  LIBS rvl_server)
if(RVL_TSAN AND RVL_TESTS AND NOT RVL_FUZZ)
  add_executable(server_callstack_tsan_tests
    tests/callstack/rules_concurrency_test.cc
    tests/core/runtime_main.cc)
  # runtime_main.cc leaves with the skip status of tests/support.
  target_link_libraries(server_callstack_tsan_tests PRIVATE rvl_server
    GTest::gtest Threads::Threads rvl_gtest_skip_summary)
  target_include_directories(server_callstack_tsan_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  gtest_discover_tests(server_callstack_tsan_tests
    TEST_PREFIX "server.tsan."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 120 LABELS tsan SKIP_RETURN_CODE 77
      ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tests/core/tsan.supp")
endif()
