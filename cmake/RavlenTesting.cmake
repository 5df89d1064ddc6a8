# Test and fuzz-target helpers shared by every component.
#
#   rvl_add_gtest(NAME <target> COMPONENT <component> SOURCES ... [LIBS ...]
#                 [LABELS <label>] [TIMEOUT s])
#     A GoogleTest program whose cases are registered with CTest as
#     "<component>.<Suite>.<Case>", so `ctest -R '^<component>\.'` runs one
#     component alone. A label selects a group of tests: "tsan" marks the
#     concurrency tests `make tsan-test` runs under ThreadSanitizer.
#
#   rvl_add_fuzz(NAME <name> COMPONENT <component> SOURCES ... [LIBS ...]
#                [SEEDS <dir>] [RUNS <n>] [SECONDS <s>])
#     A fuzz target defining LLVMFuzzerTestOneInput. In the normal build it is
#     linked to our replay driver and registered as "<component>.fuzz.<name>":
#     the driver replays every seed, then a bounded number of mutations of
#     them (deterministic), under whatever sanitizers the build uses.
#     With -DRVL_FUZZ=ON (clang, `make fuzz`) it is linked with libFuzzer as
#     <build>/<target>, and each build stores the target's seeds (those made
#     in code and the SEEDS folder) in <build>/corpus/<target>/, where
#     `make fuzz-run` starts its campaign.

if(RVL_TESTS AND NOT RVL_FUZZ)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # Linked into every test program: the exit status by which a test with
  # skipped cases shows as skipped (see RavlenGtestSuites.cmake).
  add_library(rvl_gtest_skip_summary OBJECT EXCLUDE_FROM_ALL
              ${CMAKE_CURRENT_LIST_DIR}/../tests/support/skip_summary.cc)
  target_link_libraries(rvl_gtest_skip_summary PRIVATE GTest::gtest)
endif()

add_library(rvl_fuzz_driver STATIC EXCLUDE_FROM_ALL
            ${CMAKE_CURRENT_LIST_DIR}/../tests/fuzz/driver.cc
            ${CMAKE_CURRENT_LIST_DIR}/../tests/fuzz/seeds.cc)
# An object library, so that libFuzzer finds its LLVMFuzzerInitialize (a weak
# reference would not pull it out of an archive).
add_library(rvl_fuzz_libfuzzer OBJECT EXCLUDE_FROM_ALL
            ${CMAKE_CURRENT_LIST_DIR}/../tests/fuzz/libfuzzer_seeds.cc
            ${CMAKE_CURRENT_LIST_DIR}/../tests/fuzz/seeds.cc)
# `make fuzz` builds this: every fuzz target with its seeds, and nothing
# else of the tree.
if(RVL_FUZZ)
  add_custom_target(rvl_fuzz_targets)
  # A scratch target with a planted signed overflow, built with the same
  # flags: scripts/fuzz-selfcheck (run by `make fuzz-run`) shows with it that
  # undefined behaviour halts a target and its input is saved. Kept out of
  # <build>/fuzz_*, so no campaign runs it.
  add_executable(rvl_fuzz_planted_overflow EXCLUDE_FROM_ALL
                 ${CMAKE_CURRENT_LIST_DIR}/../tests/fuzz/planted_overflow.cc)
  target_link_options(rvl_fuzz_planted_overflow PRIVATE -fsanitize=fuzzer)
  set_target_properties(rvl_fuzz_planted_overflow PROPERTIES
    OUTPUT_NAME planted_overflow
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/selfcheck)
  add_dependencies(rvl_fuzz_targets rvl_fuzz_planted_overflow)
endif()
# Targets include fuzz_support.h from here.
target_include_directories(rvl_fuzz_driver PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../tests/fuzz)
target_include_directories(rvl_fuzz_libfuzzer PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../tests/fuzz)

# The test-side byte builder (section.h) and minidump writer, for the tests
# and fuzz seeds of every component that assembles input by hand (dumpkit,
# libminidump, the server). It writes bytes only and uses no component's code.
add_library(rvl_minidump_builder STATIC EXCLUDE_FROM_ALL
            ${CMAKE_CURRENT_LIST_DIR}/../tests/support/section.cc
            ${CMAKE_CURRENT_LIST_DIR}/../tests/support/minidump_builder.cc)
target_include_directories(rvl_minidump_builder PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../tests/support)
target_compile_features(rvl_minidump_builder PUBLIC cxx_std_20)

# SERIAL: the tests run alone (for example because they trace processes
# with ptrace, which must not race other tracers on the machine's load).
function(rvl_add_gtest)
  cmake_parse_arguments(T "SERIAL" "NAME;COMPONENT;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT RVL_TESTS OR RVL_FUZZ)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Discovered tests take one label (a list would be split by the discovery
  # script): the group asked for, else the component.
  if(T_LABELS)
    list(GET T_LABELS 0 label)
  else()
    set(label ${T_COMPONENT})
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads
                        rvl_gtest_skip_summary)
  # tests/support/missing_tool.h: the skip of a case whose tool is missing.
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tests/support)
  _rvl_unity_test_program(${T_NAME})
  _rvl_test_sanitize(${T_NAME})
  # CTest starts a test program once per test case, and a sanitized,
  # position-independent program spends about half a processor-second at
  # each start applying its million relocations. Programs matching
  # RVL_FIXED_PROGRAMS (checked to pass so) are linked at a fixed address
  # (not under ThreadSanitizer, whose memory layout wants position-
  # independent programs).
  if(T_NAME MATCHES "${RVL_FIXED_PROGRAMS}" AND
     NOT T_NAME MATCHES "${RVL_PIE_PROGRAMS}" AND NOT RVL_TSAN)
    target_link_options(${T_NAME} PRIVATE -no-pie)
  endif()
  # Sources that several programs of this folder list (a harness, a main)
  # are compiled once: see _rvl_share_test_sources.
  set_property(DIRECTORY APPEND PROPERTY RVL_GTEST_TARGETS ${T_NAME})
  get_property(deferred DIRECTORY PROPERTY RVL_GTEST_SHARING_DEFERRED)
  if(NOT deferred)
    set_property(DIRECTORY PROPERTY RVL_GTEST_SHARING_DEFERRED TRUE)
    cmake_language(DEFER CALL _rvl_share_test_sources)
  endif()
  rvl_test_costs_here()
  set(serial FALSE)
  if(T_SERIAL)
    set(serial TRUE)
  endif()
  # The programs of RVL_CASE_PROGRAMS are registered one test per case by
  # the same writer (not gtest_discover_tests, whose tests a "[  SKIPPED ]"
  # line marks as skipped whatever their exit status).
  set(alone FALSE)
  if(NOT T_NAME MATCHES "${RVL_SUITE_PROGRAMS}" OR
     T_NAME MATCHES "${RVL_CASE_PROGRAMS}")
    set(alone TRUE)
  endif()
  _rvl_discover_suites(${T_NAME} "${T_COMPONENT}." ${T_TIMEOUT} ${label} ${serial} ${alone})
endfunction()

# Registers the tests of a program matching RVL_SUITE_PROGRAMS as
# RavlenGtestSuites.cmake lists them when CTest runs (as
# gtest_discover_tests does in its PRE_TEST mode): one test per suite, or
# with `alone` one per case.
function(_rvl_discover_suites target prefix timeout label serial alone)
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  set(include_file "${dir}/${target}_suites_include.cmake")
  set(ctest_file "${dir}/${target}_suites.cmake")
  set(exe "$<TARGET_FILE:${target}>")
  get_filename_component(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/RavlenGtestSuites.cmake ABSOLUTE)
  set(alone_word "")
  if(alone)
    set(alone_word ALONE)
  endif()
  file(GENERATE OUTPUT "${include_file}" CONTENT
"if(EXISTS [==[${exe}]==])
  if(NOT EXISTS [==[${ctest_file}]==] OR
     NOT [==[${ctest_file}]==] IS_NEWER_THAN [==[${exe}]==] OR
     NOT [==[${ctest_file}]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")
    include([==[${script}]==])
    rvl_gtest_suites_write(EXECUTABLE [==[${exe}]==] WORKING_DIR [==[${dir}]==]
      PREFIX [==[${prefix}]==] TIMEOUT ${timeout} LABEL [==[${label}]==]
      SERIAL ${serial} CTEST_FILE [==[${ctest_file}]==]
      CASE_SUITES [==[${RVL_CASE_SUITES}]==] ${alone_word})
  endif()
  include([==[${ctest_file}]==])
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# Test programs are compiled in batches: each batch of RVL_UNITY_BATCH of a
# program's sources is one translation unit, so the headers every test
# file includes (gtest, the standard library's templates) are parsed and
# their code generated once per batch instead of once per file. The libraries'
# sources are batched too, by RVL_UNITY_LIB_BATCH (the top CMakeLists.txt).
# Batching is on for the programs whose names match RVL_UNITY_PROGRAMS:
# those checked to build and pass batched. A family of programs joins by
# adding its name's pattern once all of its programs build and pass.
# A test file that cannot share a translation unit with others of its
# program (it defines a helper or macro of the same name as another file)
# fails to compile in its batch; it is then listed in RVL_UNITY_ALONE
# (paths from the top of the tree) and compiled alone.
set(RVL_FIXED_PROGRAMS ".")
# A start of a sanitized test program costs a few tenths of a processor-
# second; a program of many short cases spends most of its time starting.
# The cases of each suite of the programs matching RVL_SUITE_PROGRAMS run
# in one process, registered as one CTest test "<component>.<Suite>" (see
# RavlenGtestSuites.cmake); the suites listed in RVL_CASE_SUITES
# ("<component>.<Suite>") keep one process per case, each with its reason.
# The programs matching RVL_CASE_PROGRAMS keep one process per case:
#   those that start a server for each case (daemon tests and the like):
#     their cases are long, and a server's start, not the program's, is
#     most of their cost;
#   server_http_listener_tests: three of its cases need the listener
#     registry as a fresh process has it.
set(RVL_SUITE_PROGRAMS ".")
set(RVL_CASE_PROGRAMS "daemon_tests$|^server_(readme|docs|startup|submission_exhaustion|submission_crash|project_descriptor|native_submission|http_listener)_tests$")
#   rvldb.DamageTest: cases of tens of seconds among eleven; run apart,
#     its cases share the two cores of a small machine better.
#   server.Api: its cases share one server of the process, and the rows
#     one case stores show in the next case's answers.
set(RVL_CASE_SUITES rvldb.DamageTest server.Api)
# Test programs that stay position-independent, each with its reason:
#   dumpkit_walk_tests: its self-walk finds its own module by the loader's
#     load bias (dl_iterate_phdr), which a fixed-address program lacks.
set(RVL_PIE_PROGRAMS "^dumpkit_walk_tests$")
option(RVL_UNITY_TESTS "Compile each test program's sources in batches" ON)
set(RVL_UNITY_BATCH 12 CACHE STRING "Test sources per translation unit")
set(RVL_UNITY_PROGRAMS ".")
set(RVL_UNITY_ALONE
  lib/dumpkit/tests/objfile/elf_file_id_test.cc
  lib/dumpkit/tests/objfile/macho_dump_symbols_test.cc
  lib/dumpkit/tests/symbols/differential_test.cc
  lib/rovar/tests/bt_full_test.cc
  lib/rovar/tests/core_test.cc
  lib/rovar/tests/expr_test.cc
  lib/rovar/tests/process_caches_test.cc
  lib/rovar/tests/types_test.cc
  server/tests/access/daemon_security_test.cc
  server/tests/access/daemon_session_test.cc
  server/tests/access/daemon_tenancy_test.cc
  server/tests/adapters/json_symbolicated_test.cc
  server/tests/adapters/plcrash_adapter_test.cc
  server/tests/http/stream_test.cc
  server/tests/mox/daemon_api_test.cc
  server/tests/mox/types_test.cc
  server/tests/ravlend_process.cc
  server/tests/services/fork_test.cc
  server/tests/services/pcounter_test.cc
  server/tests/submission/hostile_input_test.cc
  server/tests/submission/object_upload_test.cc
  server/tests/symstore/journal_test.cc
)
# Compiles target's sources in batches of `batch` a translation unit, but
# for the sources named in the further arguments (paths from the top of
# the tree), each compiled alone. Used for the test programs and, from the
# top CMakeLists.txt, for the libraries.
function(rvl_unity_batches target batch)
  set(alone ${ARGN})
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  get_filename_component(top ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/.. ABSOLUTE)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(srcdir ${target} SOURCE_DIR)
  foreach(src IN LISTS srcs)
    if(src MATCHES "^\\$<")
      continue()
    endif()
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${srcdir})
    file(RELATIVE_PATH rel ${top} ${abs})
    if(rel IN_LIST alone)
      set_property(SOURCE ${abs} DIRECTORY ${srcdir}
        PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# A test program's own sources are compiled without the undefined-behaviour
# sanitizer's null and alignment checks, the checks behind most of its code
# in a test file (each gtest assertion binds references): they took a fifth
# of the test programs' compile time. A null pointer a test dereferences
# still stops it (the address sanitizer reports the fault with its stack),
# and the libraries and servers the tests run keep every check.
function(_rvl_test_sanitize target)
  if(RVL_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=null,alignment)
  endif()
endfunction()

function(_rvl_unity_test_program target)
  if(NOT RVL_UNITY_TESTS OR NOT target MATCHES "${RVL_UNITY_PROGRAMS}")
    return()
  endif()
  rvl_unity_batches(${target} ${RVL_UNITY_BATCH} ${RVL_UNITY_ALONE})
endfunction()

# Run at the end of each folder that declares test programs, once every
# program's own compile definitions and options are set. A source that
# several of the folder's test programs list and compile with the same
# definitions, options, include folders and libraries is compiled once,
# into an object library those programs link, instead of once per program.
function(_rvl_share_test_sources)
  get_property(targets DIRECTORY PROPERTY RVL_GTEST_TARGETS)
  set(keys)
  foreach(t IN LISTS targets)
    get_target_property(srcs ${t} SOURCES)
    set(sig "")
    foreach(prop COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES
                 INCLUDE_DIRECTORIES LINK_LIBRARIES)
      get_target_property(v ${t} ${prop})
      string(APPEND sig "${prop}=${v};")
    endforeach()
    string(MD5 sig "${sig}")
    foreach(src IN LISTS srcs)
      if(src MATCHES "^\\$<")
        continue()
      endif()
      get_filename_component(abs ${src} ABSOLUTE)
      string(MD5 key "${abs}|${sig}")
      if(NOT key IN_LIST keys)
        list(APPEND keys ${key})
        set(_src_${key} ${abs})
        set(_users_${key})
      endif()
      list(APPEND _users_${key} "${t}|${src}")
    endforeach()
  endforeach()
  foreach(key IN LISTS keys)
    list(LENGTH _users_${key} n)
    if(n LESS 2)
      continue()
    endif()
    list(GET _users_${key} 0 first)
    string(REPLACE "|" ";" first "${first}")
    list(GET first 0 first)
    get_filename_component(stem ${_src_${key}} NAME_WE)
    string(SUBSTRING ${key} 0 8 short)
    set(lib rvl_shared_${stem}_${short})
    add_library(${lib} OBJECT EXCLUDE_FROM_ALL ${_src_${key}})
    # The first user's compile flags, with what its libraries give it.
    foreach(prop COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES)
      set_property(TARGET ${lib} PROPERTY ${prop}
                   "$<TARGET_PROPERTY:${first},${prop}>")
    endforeach()
    # The users' objects are position-independent executables' objects.
    set_property(TARGET ${lib} PROPERTY POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${lib} PRIVATE -fPIE)
    foreach(user IN LISTS _users_${key})
      string(REPLACE "|" ";" user "${user}")
      list(GET user 0 t)
      list(GET user 1 src)
      get_target_property(srcs ${t} SOURCES)
      list(REMOVE_ITEM srcs ${src})
      set_property(TARGET ${t} PROPERTY SOURCES ${srcs} $<TARGET_OBJECTS:${lib}>)
      add_dependencies(${t} ${lib})
    endforeach()
    _rvl_test_pch(${lib} ${first})
  endforeach()
  foreach(t IN LISTS targets)
    _rvl_test_pch(${t} ${t})
  endforeach()
endfunction()

# The header every test file parses, GoogleTest's (with the standard
# headers it includes), is precompiled, and the test programs and their
# shared sources include it from there (each of their translation units is
# compiled with -include of the precompiled header). A larger set (adding
# <regex>, <filesystem>, <random> and the like) made a bigger header that
# compiled a sample of the test sources slower than GoogleTest's alone
# (docs/development.md, "Build time"). GCC uses a precompiled
# header only in a compile with the same code-generation options (the
# sanitizers, -fPIE, the debug-information format), so there is one
# precompiled header per set of a program's own compile options (rovar's
# tests add -g -gdwarf-4), made by an object library rvl_test_pch_<hash>
# that each program with those options reuses; a mismatch would be reported
# (-Winvalid-pch) and the header parsed from its text instead. ccache caches
# compiles that use it only with CCACHE_SLOPPINESS=pch_defines,time_macros
# (the Makefile sets it). -DRVL_PCH_TESTS=OFF parses GoogleTest's header in
# every translation unit.
option(RVL_PCH_TESTS "Compile the test programs with precompiled headers" ON)
set(RVL_TEST_PCH_HEADERS <gtest/gtest.h>)
# target: the target compiled with the precompiled header; like: the test
# program whose compile options it has.
function(_rvl_test_pch target like)
  if(NOT RVL_PCH_TESTS)
    return()
  endif()
  get_target_property(opts ${like} COMPILE_OPTIONS)
  if(NOT opts)
    set(opts "")
  endif()
  string(MD5 key "${opts}")
  string(SUBSTRING ${key} 0 8 key)
  set(donor rvl_test_pch_${key})
  if(NOT TARGET ${donor})
    add_library(${donor} OBJECT EXCLUDE_FROM_ALL
                ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tests/support/pch.cc)
    target_link_libraries(${donor} PRIVATE GTest::gtest Threads::Threads)
    target_compile_options(${donor} PRIVATE ${opts})
    # The test programs' objects are position-independent executables'
    # objects, and the header must be made with the same -fPIE.
    set_property(TARGET ${donor} PROPERTY POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${donor} PRIVATE -fPIE)
    target_precompile_headers(${donor} PRIVATE ${RVL_TEST_PCH_HEADERS})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${donor})
endfunction()

# The tests that take longest, with their seconds on a two-core machine
# (a fresh clone's `make test JOBS=2`, loaded machine), given to CTest as
# their COST: a run without cost data of its own (a fresh clone's, CI's)
# starts them first instead of in the order they are listed, so that none
# of them is left to run alone at the end while the other processors sit
# idle. Later runs in the same tree use the times CTest measured.
set(RVL_TEST_COSTS
  server.NativeSubmission.EveryCrashSiteItsOwnGroupAcrossSymbolSettings=150
  server.ProjectDescriptors.ManyProjectsAtALowLimitStartServeAndRestart=57
  server.CrashConsistency.AcceptedObjectsSurviveEveryKill=45
  server.NativeSubmission.OneCrashOneGroupAcrossSymbolSettings=37
  server.DaemonRequestJson.EveryMemberOfEveryTypeIsAnswered=33
  server.NativeSubmission.OneCrashOneGroupAcrossSymbolSettingsWithFramePointers=32
  server.StorageFaults.EveryStorageFailureIsA5xxAndNothingRefusedStays=30
  bench.e2e.smoke=28
  server.SubmissionCrashConsistency.EverySuccessReplyIsStoredOnce=28
  rvldb.QvmTest=27
  server.NativeSubmission.OneCrashOneGroupAsGdbSeesIt=27
  rvldb.BoundsTest=23
  rvldb.DamageTest.StringTableDamageIsAnsweredCorrectlyOrReported=22
  bench.ingest.smoke=22
  dumpkit.Compilers/SymdumpDifferential=20
  rvldb.DamageTest.DataFileDamageIsAnsweredCorrectlyOrReported=18
)

# Gives the tests of RVL_TEST_COSTS that the calling folder registers
# their COST, once the folder is read: the tests its add_test calls made
# directly, and, through a file CTest includes after the folder's
# discovered tests (the test programs' cases and suites exist only then),
# those. A name the folder does not register is ignored there.
function(rvl_test_costs_here)
  get_property(deferred DIRECTORY PROPERTY RVL_TEST_COSTS_DEFERRED)
  if(NOT deferred)
    set_property(DIRECTORY PROPERTY RVL_TEST_COSTS_DEFERRED TRUE)
    cmake_language(DEFER CALL _rvl_test_costs)
  endif()
endfunction()

function(_rvl_test_costs)
  set(text "")
  foreach(entry IN LISTS RVL_TEST_COSTS)
    string(REGEX MATCH "^(.*)=([0-9]+)$" _ "${entry}")
    if(TEST "${CMAKE_MATCH_1}")
      set_tests_properties("${CMAKE_MATCH_1}" PROPERTIES COST ${CMAKE_MATCH_2})
    else()
      string(APPEND text "set_tests_properties([==[${CMAKE_MATCH_1}]==] PROPERTIES COST ${CMAKE_MATCH_2})\n")
    endif()
  endforeach()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/rvl_test_costs.cmake)
  file(GENERATE OUTPUT ${file} CONTENT "${text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

function(rvl_add_fuzz)
  cmake_parse_arguments(F "" "NAME;COMPONENT;SEEDS;RUNS;SECONDS" "SOURCES;LIBS" ${ARGN})
  set(target fuzz_${F_COMPONENT}_${F_NAME})
  if(RVL_FUZZ)
    add_executable(${target} ${F_SOURCES})
    target_link_libraries(${target} PRIVATE ${F_LIBS} rvl_fuzz_libfuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    add_dependencies(rvl_fuzz_targets ${target})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
    set(corpus ${CMAKE_BINARY_DIR}/corpus/${target})
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${target} -write_seeds=${corpus}
      COMMENT "Writing the seeds of ${target} to ${corpus}" VERBATIM)
    if(F_SEEDS)
      add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy_directory ${F_SEEDS} ${corpus} VERBATIM)
    endif()
    return()
  endif()
  if(NOT RVL_TESTS)
    return()
  endif()
  if(NOT F_RUNS)
    set(F_RUNS 3000)
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  add_executable(${target} ${F_SOURCES})
  target_link_libraries(${target} PRIVATE ${F_LIBS} rvl_fuzz_driver)
  set(seed_args)
  if(F_SEEDS)
    set(seed_args ${F_SEEDS})
  endif()
  rvl_test_costs_here()
  add_test(NAME ${F_COMPONENT}.fuzz.${F_NAME}
           COMMAND ${target} -runs=${F_RUNS} -max_total_time=${F_SECONDS} ${seed_args})
  set_tests_properties(${F_COMPONENT}.fuzz.${F_NAME} PROPERTIES
                       TIMEOUT 300 LABELS "${F_COMPONENT};fuzz")
endfunction()
