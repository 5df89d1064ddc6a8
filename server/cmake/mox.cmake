# Configuration object graph: the mox engine, its SQLite source and the
# "configuration" model of 22 types generated from one table.
pkg_check_modules(RVL_MOX_DEPS REQUIRED IMPORTED_TARGET json-c sqlite3)

add_library(rvl_mox STATIC)
rvl_area_sources(rvl_mox mox)
target_link_libraries(rvl_mox PUBLIC rvl_server_base rvl_base rvl_core
  rvl_services PkgConfig::RVL_MOX_DEPS)
target_link_libraries(rvl_server INTERFACE rvl_mox)

rvl_add_gtest(NAME server_mox_tests COMPONENT server
  SOURCES
    tests/mox/engine_test.cc
    tests/mox/load_test.cc
    tests/core/runtime_main.cc
    tests/mox/types_test.cc
  LIBS rvl_server)
if(TARGET server_mox_tests)
  target_compile_definitions(server_mox_tests PRIVATE
    MOX_GOLDEN_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/mox/golden")
endif()

# The configuration database of the real program.
rvl_add_gtest(NAME server_mox_daemon_tests COMPONENT server
  SOURCES
    tests/mox/daemon_test.cc
    tests/ravlend_process.cc
    tests/http/http_client.cc
  LIBS rvl_server)
if(TARGET server_mox_daemon_tests)
  add_dependencies(server_mox_daemon_tests ravlend)
  target_compile_definitions(server_mox_daemon_tests PRIVATE
    RAVLEND_PATH="$<TARGET_FILE:ravlend>"
    MOX_GOLDEN_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/mox/golden")
endif()

rvl_add_fuzz(NAME mox_codec COMPONENT server
  SOURCES tests/mox/codec_fuzz.cc
  LIBS rvl_server
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/mox/fuzz_seeds
  RUNS 3000 SECONDS 20)
