# Included by CTest (through a test program's include file, see
# rvl_add_gtest) when the program is newer than its list of tests: asks the
# program for its cases (--gtest_list_tests) and writes the CTest tests that
# run them to CTEST_FILE.
#
# A suite of several cases is one CTest test, "<prefix><Suite>", that runs
# every case of the suite in one process (--gtest_filter=<Suite>.*); a
# failing case is named in that test's output ("[  FAILED  ] Suite.Case").
# A test that passes with skipped cases shows as skipped in CTest's
# summary: the program then exits with status 77 (SKIP_RETURN_CODE;
# tests/support/skip_summary.h), only when every case that ran passed and
# LeakSanitizer found no leak. No line of output decides a skip (no skip
# pattern is set: a pattern would hide a failing exit).
# A suite of one case, each case of the suites listed in CASE_SUITES
# (those whose cases must run alone) and, with ALONE, every case of the
# program stay "<prefix><Suite>.<Case>" as gtest_discover_tests names them.

function(rvl_gtest_suites_write)
  cmake_parse_arguments(A "ALONE" "EXECUTABLE;WORKING_DIR;PREFIX;TIMEOUT;LABEL;SERIAL;CTEST_FILE"
                        "CASE_SUITES" ${ARGN})
  execute_process(
    COMMAND "${A_EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${A_WORKING_DIR}"
    TIMEOUT 120
    OUTPUT_VARIABLE output
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${A_EXECUTABLE} failed (${result}):\n${output}")
  endif()
  # A value's comment may hold brackets and semicolons, which a list of
  # lines cannot: they stand in as @RVL_...@ until a name is written.
  string(REPLACE ";" "@RVL_SEMI@" output "${output}")
  string(REPLACE "[" "@RVL_OSB@" output "${output}")
  string(REPLACE "]" "@RVL_CSB@" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(suites)
  set(suite)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( *#.*)?$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set(cases_${suite})
    elseif(line MATCHES "^  ([^ ]+)( *#.*)?$" AND suite)
      set(case "${CMAKE_MATCH_1}")
      list(APPEND cases_${suite} "${case}")
      # The CTest name of the case alone, as gtest_discover_tests gives it
      # (a value's comment is kept unless its name is the value's number).
      string(STRIP "${line}" pretty)
      if(pretty MATCHES "#")
        string(REGEX REPLACE "/[0-9]+[ #]+GetParam\\(\\) = " "/" pretty "${pretty}")
      endif()
      string(REGEX REPLACE "^DISABLED_" "" pretty "${pretty}")
      string(REGEX REPLACE "^DISABLED_" "" pretty_suite "${suite}")
      string(REPLACE "@RVL_SEMI@" ";" pretty "${pretty}")
      string(REPLACE "@RVL_OSB@" "[" pretty "${pretty}")
      string(REPLACE "@RVL_CSB@" "]" pretty "${pretty}")
      if("${suite}.${case}" MATCHES "@RVL_" OR pretty MATCHES "]==]")
        message(FATAL_ERROR "Test ${suite}.${case} of ${A_EXECUTABLE}: a name CTest cannot take")
      endif()
      set(name_${suite}.${case} "${pretty_suite}.${pretty}")
    endif()
  endforeach()

  set(script "")
  foreach(suite IN LISTS suites)
    list(LENGTH cases_${suite} n)
    # Typed suites ("Suite/0", named otherwise by gtest_discover_tests),
    # disabled suites and the listed suites stay per case.
    # (No IN_LIST: CTest reads this file without the policies of a project.)
    list(FIND A_CASE_SUITES "${A_PREFIX}${suite}" listed)
    set(alone FALSE)
    if(A_ALONE OR n LESS 2 OR listed GREATER -1 OR suite MATCHES "^DISABLED_|/[0-9]+$")
      set(alone TRUE)
    endif()
    if(alone)
      foreach(case IN LISTS cases_${suite})
        set(name "${A_PREFIX}${name_${suite}.${case}}")
        set(disabled FALSE)
        if(suite MATCHES "^DISABLED_" OR case MATCHES "^DISABLED_")
          set(disabled TRUE)
        endif()
        string(APPEND script
          "add_test([==[${name}]==] [==[${A_EXECUTABLE}]==] [==[--gtest_filter=${suite}.${case}]==] --gtest_also_run_disabled_tests)\n"
          "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${A_WORKING_DIR}]==]"
          " SKIP_RETURN_CODE 77 TIMEOUT ${A_TIMEOUT}"
          " LABELS [==[${A_LABEL}]==] RUN_SERIAL ${A_SERIAL} DISABLED ${disabled})\n")
      endforeach()
    else()
      # Each case had the time limit of a test; the suite has their sum, up
      # to ten minutes or one case's limit if longer (a hanging case still
      # ends the run in bounded time).
      math(EXPR timeout "${A_TIMEOUT} * ${n}")
      set(cap 600)
      if(A_TIMEOUT GREATER cap)
        set(cap ${A_TIMEOUT})
      endif()
      if(timeout GREATER cap)
        set(timeout ${cap})
      endif()
      set(name "${A_PREFIX}${suite}")
      string(APPEND script
        "add_test([==[${name}]==] [==[${A_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${A_WORKING_DIR}]==]"
        " SKIP_RETURN_CODE 77"
        " TIMEOUT ${timeout} LABELS [==[${A_LABEL}]==] RUN_SERIAL ${A_SERIAL})\n")
    endif()
  endforeach()
  file(WRITE "${A_CTEST_FILE}" "${script}")
endfunction()
