# Format adapters. They register through the linker set the object store
# walks at start-up, so nothing refers to them by name: they are an object
# library, linked whole into the program (and into the tests that drive
# them), never pulled from an archive.
add_library(rvl_adapters_json OBJECT)
rvl_area_sources(rvl_adapters_json adapters/json)
target_link_libraries(rvl_adapters_json PUBLIC rvl_server_base rvl_base
  rvl_objstore rvl_callstack rvl_dumpkit rvl_symstore qf
  PkgConfig::RVL_FOUNDATION_DEPS)
# The program links them whole: projects install the attribute store and
# the project rulesets the adapters index into.
target_link_libraries(ravlend PRIVATE rvl_adapters_json)

rvl_add_gtest(NAME server_object_adapter_tests COMPONENT server
  SOURCES
    tests/adapters/json_adapter_test.cc
    tests/adapters/json_symbolicated_test.cc
    tests/adapters/json_view_test.cc
  LIBS rvl_server rvl_adapters_json)
if(TARGET server_object_adapter_tests)
  # A case runs again under the allocation shim (tests/alloc_shim.c,
  # built with the submission tests).
  add_dependencies(server_object_adapter_tests rvl_test_alloc_shim)
  target_compile_definitions(server_object_adapter_tests PRIVATE
    ALLOC_SHIM_PATH="$<TARGET_FILE:rvl_test_alloc_shim>")
endif()

rvl_add_fuzz(NAME json_adapter COMPONENT server
  SOURCES tests/fuzz/json_adapter_fuzz.cc
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/seeds/json_adapter
  LIBS rvl_server rvl_adapters_json
  RUNS 5000 SECONDS 10)

rvl_add_fuzz(NAME json_view COMPONENT server
  SOURCES tests/fuzz/json_view_fuzz.cc
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/seeds/json_adapter
  LIBS rvl_server rvl_adapters_json
  RUNS 5000 SECONDS 10)

# Java and JavaScript crashes on the real program: a program obfuscated by
# ProGuard and one minified by esbuild (from npm, installed by the test
# from tests/symstore/deob/bundler), their mappings converted by our converters.
rvl_add_gtest(NAME server_deob_daemon_tests COMPONENT server
  SOURCES
    tests/symstore/deob_daemon_test.cc
    tests/http/http_client.cc
    tests/ravlend_process.cc
  LIBS rvl_server rvl_minidump_builder PkgConfig::RVL_FOUNDATION_DEPS)
if(TARGET server_deob_daemon_tests)
  add_dependencies(server_deob_daemon_tests ravlend proguard_convert
    sourcemap_convert)
  target_compile_definitions(server_deob_daemon_tests PRIVATE
    RAVLEND_PATH="$<TARGET_FILE:ravlend>"
    PROGUARD_CONVERT_PATH="$<TARGET_FILE:proguard_convert>"
    SOURCEMAP_CONVERT_PATH="$<TARGET_FILE:sourcemap_convert>"
    RVL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
