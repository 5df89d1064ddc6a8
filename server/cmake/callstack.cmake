# Call stacks and signatures: the call-stack record, rulesets and their
# lists, and the evaluation that turns a crashing thread into a fingerprint.
add_library(rvl_callstack STATIC
  src/callstack.cc
  src/callstack_evaluate.cc
  src/callstack_rules.cc
  src/object_callstack.cc)
target_link_libraries(rvl_callstack PUBLIC rvl_server_base rvl_base rvl_runtime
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
