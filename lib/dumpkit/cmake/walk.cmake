# Processing minidumps into process state: crash reasons, call-frame rule
# evaluation, the stack walkers for eight CPU families and their symbolizer,
# the minidump processor.
set(_walk_src ${CMAKE_CURRENT_SOURCE_DIR}/src/processor/walk)
set(_walk_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/walk)

add_library(dumpkit_walk STATIC
  ${_walk_src}/cfi_frame_rules.cc
  ${_walk_src}/exploitability.cc
  ${_walk_src}/exploitability_disassembler_x86.cc
  ${_walk_src}/exploitability_linux.cc
  ${_walk_src}/minidump_processor.cc
  ${_walk_src}/minidump_processor_crash_reason.cc
  ${_walk_src}/postfix_evaluator.cc
  ${_walk_src}/process_state.cc
  ${_walk_src}/simple_symbol_supplier.cc
  ${_walk_src}/stack_frame_symbolizer.cc
  ${_walk_src}/stackwalker.cc
  ${_walk_src}/stackwalker_amd64.cc
  ${_walk_src}/stackwalker_arm.cc
  ${_walk_src}/stackwalker_arm64.cc
  ${_walk_src}/stackwalker_mips.cc
  ${_walk_src}/stackwalker_ppc.cc
  ${_walk_src}/stackwalker_sparc.cc
  ${_walk_src}/stackwalker_x86.cc
  ${_walk_src}/symbolic_constants_win.cc)
target_link_libraries(dumpkit_walk PRIVATE dumpkit_base PUBLIC dumpkit_log dumpkit_minidump dumpkit_symbols)
# libdisasm (Debian libdisasm-dev) decodes x86 code for the exploitability rating.
target_link_libraries(dumpkit_walk PRIVATE disasm)
target_link_libraries(dumpkit INTERFACE dumpkit_walk)

rvl_add_gtest(NAME dumpkit_walk_tests COMPONENT dumpkit
  SOURCES
    ${_walk_tests}/exploitability_test.cc
    ${_walk_tests}/framework_test.cc
    ${_walk_tests}/postfix_cfi_test.cc
    ${_walk_tests}/processor_test.cc
    ${_walk_tests}/self_walk_test.cc
    ${_walk_tests}/simple_symbol_supplier_test.cc
    ${_walk_tests}/walkers_test.cc
    ${_walk_tests}/walkers_x86_test.cc
  LIBS dumpkit_base dumpkit_walk dumpkit_test_support
    dumpkit_symbols_test_support)
if(TARGET dumpkit_walk_tests)
  # The self-walking test reads its own frames through rbp and finds its own
  # functions through the dynamic symbol table.
  set_source_files_properties(${_walk_tests}/self_walk_test.cc PROPERTIES
    COMPILE_OPTIONS "-fno-omit-frame-pointer;-fno-optimize-sibling-calls")
  set_target_properties(dumpkit_walk_tests PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(dumpkit_walk_tests PRIVATE ${CMAKE_DL_LIBS})
endif()

# The amd64 walker against gdb's backtrace of a program built here without
# frame pointers, its symbols read by symdump; gdb traces the program, so
# the tests run alone.
rvl_add_gtest(NAME dumpkit_walk_gdb_tests COMPONENT dumpkit SERIAL
  SOURCES ${_walk_tests}/gdb_walk_test.cc
  LIBS dumpkit_base dumpkit_walk dumpkit_test_support
    dumpkit_symbols_test_support)
if(TARGET dumpkit_walk_gdb_tests)
  add_dependencies(dumpkit_walk_gdb_tests symdump)
  target_compile_definitions(dumpkit_walk_gdb_tests PRIVATE
    SYMDUMP_PATH="$<TARGET_FILE:symdump>"
    WALK_FIXTURE="${_walk_tests}/fixtures/no_frame_pointers.cc"
    THREAD_FIXTURE="${_walk_tests}/fixtures/thread_ends.cc")
  target_include_directories(dumpkit_walk_gdb_tests PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/tests ${_walk_tests})
endif()

rvl_add_fuzz(NAME walk COMPONENT dumpkit
  SOURCES ${_walk_tests}/walk_fuzz.cc
  LIBS dumpkit_base dumpkit_walk dumpkit_test_support
  RUNS 3000 SECONDS 10)
if(TARGET fuzz_dumpkit_walk)
  target_include_directories(fuzz_dumpkit_walk PRIVATE ${_walk_tests})
endif()
rvl_add_fuzz(NAME symbol_paths COMPONENT dumpkit
  SOURCES ${_walk_tests}/symbol_paths_fuzz.cc
  LIBS dumpkit_base dumpkit_walk dumpkit_test_common
  RUNS 20000 SECONDS 10)
