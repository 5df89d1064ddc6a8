# Registers the probe's suite as cmake/RavlenGtestSuites.cmake registers
# every grouped suite, runs it under CTest in three environments and checks
# what CTest's summary says of it.
#   cmake -DPROBE=<program> -DSUITES=<RavlenGtestSuites.cmake> -DWORK=<dir>
#         -DCTEST=<ctest> [-DLEAK_CHECK=ON] -P check.cmake
# LEAK_CHECK: the probe is built with LeakSanitizer.
include(${SUITES})
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
rvl_gtest_suites_write(EXECUTABLE ${PROBE} WORKING_DIR ${WORK}
  PREFIX "probe." TIMEOUT 60 LABEL probe SERIAL FALSE
  CTEST_FILE ${WORK}/CTestTestfile.cmake CASE_SUITES "")

set(failures "")
# ctest in WORK with the environment `env` (a list of NAME=VALUE); its output
# must match every pattern of `want` and none of `unwanted`.
function(expect what env want unwanted)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=RVL_TESTS_REQUIRE_TOOLS
            --unset=RVL_PROBE_FAIL --unset=RVL_PROBE_LEAK ${env}
            ${CTEST} --test-dir ${run_dir} --output-on-failure
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  set(out "${out}${err}")
  foreach(p IN LISTS want)
    if(NOT out MATCHES "${p}")
      string(APPEND failures "${what}: no match for '${p}'\n")
    endif()
  endforeach()
  foreach(p IN LISTS unwanted)
    if(out MATCHES "${p}")
      string(APPEND failures "${what}: unexpected '${p}'\n")
    endif()
  endforeach()
  if(failures MATCHES "${what}")
    string(APPEND failures "--- ctest output (${what}):\n${out}\n")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

set(run_dir ${WORK})
file(READ ${WORK}/CTestTestfile.cmake registered)
if(NOT registered MATCHES "add_test\\(\\[==\\[probe\\.Probe\\]==\\]")
  string(APPEND failures "the probe's suite is not one grouped test:\n${registered}\n")
endif()
expect("a skipped case" ""
  "probe\\.Probe[ .]+\\*\\*\\*Skipped;probe\\.Probe \\(Skipped\\)"
  "Failed")
expect("a failing case beside a skipped one" "RVL_PROBE_FAIL=1"
  "probe\\.Probe[ .]+\\*\\*\\*Failed;asked to fail"
  "\\(Skipped\\)")
if(LEAK_CHECK)
  # The case passes, the other skips, and the program's exit fails on the
  # leak LeakSanitizer finds after the last case: the suite fails.
  expect("a leak beside a skipped case" "RVL_PROBE_LEAK=1"
    "probe\\.Probe[ .]+\\*\\*\\*Failed;detected memory leaks"
    "\\(Skipped\\)")
endif()
if(LEAK_CHECK)
  # Registered one test per case (as the programs that start a server
  # are), the leaking case fails and the skipped one is skipped.
  file(MAKE_DIRECTORY ${WORK}/alone)
  rvl_gtest_suites_write(EXECUTABLE ${PROBE} WORKING_DIR ${WORK}/alone
    PREFIX "probe." TIMEOUT 60 LABEL probe SERIAL FALSE
    CTEST_FILE ${WORK}/alone/CTestTestfile.cmake CASE_SUITES "" ALONE)
  set(run_dir ${WORK}/alone)
  expect("a leaking case, registered alone" "RVL_PROBE_LEAK=1"
    "probe\\.Probe\\.Passes[ .]+\\*\\*\\*Failed;probe\\.Probe\\.ChecksAgainstAMissingTool \\(Skipped\\)"
    "probe\\.Probe\\.Passes \\(Skipped\\)")
  set(run_dir ${WORK})
endif()
expect("a missing tool under make test" "RVL_TESTS_REQUIRE_TOOLS=1"
  "probe\\.Probe[ .]+\\*\\*\\*Failed;missing tool: rvl-probe-tool \\(make test installs every tool"
  "\\(Skipped\\)")
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
