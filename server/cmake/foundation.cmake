# Foundation of the server: error records, logging, helpers, start-up and
# the ravlend program.
pkg_check_modules(RVL_FOUNDATION_DEPS REQUIRED IMPORTED_TARGET
  json-c sqlite3 openssl libcurl zlib uuid)

add_library(rvl_base STATIC ${PROJECT_SOURCE_DIR}/contrib/getopt/getopt.cc)
rvl_area_sources(rvl_base base)
target_include_directories(rvl_base PUBLIC ${PROJECT_SOURCE_DIR}/contrib)
target_link_libraries(rvl_base PUBLIC rvl_server_base qf PkgConfig::RVL_FOUNDATION_DEPS ck)
target_link_libraries(rvl_server INTERFACE rvl_base)

# Start-up: the initialiser table and the registration lists. They call into
# every area and no area links them: their objects go straight into each
# program that links rvl_server, ahead of the area libraries, so the areas
# link one way beneath them.
add_library(rvl_daemon OBJECT)
rvl_area_sources(rvl_daemon daemon)
target_link_libraries(rvl_daemon PUBLIC rvl_server_base rvl_base)
target_sources(rvl_server INTERFACE $<TARGET_OBJECTS:rvl_daemon>)
# The areas' headers and their dependencies' compile flags.
function(_rvl_daemon_use_areas)
  get_target_property(areas rvl_server INTERFACE_LINK_LIBRARIES)
  foreach(area IN LISTS areas)
    if(TARGET ${area} AND NOT area STREQUAL "rvl_server_base")
      target_link_libraries(rvl_daemon PRIVATE ${area})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL _rvl_daemon_use_areas)

add_executable(ravlend src/daemon/main.cc)
target_link_libraries(ravlend PRIVATE rvl_server)
if(RVL_SANITIZE)
  set_target_properties(ravlend PROPERTIES OUTPUT_NAME ravlend-asan)
  # The tests start this program hundreds of times: at a fixed address it
  # skips the million relocations of each start (see RVL_FIXED_PROGRAMS).
  target_link_options(ravlend PRIVATE -no-pie)
endif()

rvl_add_gtest(NAME server_foundation_tests COMPONENT server
  SOURCES
    tests/base/cbuf_test.cc
    tests/base/collections_test.cc
    tests/base/config_test.cc
    tests/base/digest_test.cc
    tests/base/fs_test.cc
    tests/base/getopt_test.cc
    tests/daemon/initialisers_test.cc
    tests/base/identity_test.cc
    tests/base/json_access_test.cc
    tests/base/json_reader_test.cc
    tests/base/log_test.cc
    tests/base/lru_test.cc
    tests/base/misc_test.cc
  LIBS rvl_server)

# Start-up and command line, against the real binary.
rvl_add_gtest(NAME server_startup_tests COMPONENT server
  SOURCES
    tests/ravlend_process.cc
    tests/daemon/startup_test.cc)
if(TARGET server_startup_tests)
  target_compile_definitions(server_startup_tests PRIVATE
    RAVLEND_PATH="$<TARGET_FILE:ravlend>"
    RVL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(server_startup_tests ravlend)
endif()

# The JSON reader against the JSON library's tokener.
rvl_add_fuzz(NAME json_reader COMPONENT server
  SOURCES tests/fuzz/json_reader_fuzz.cc
  LIBS rvl_base
  RUNS 20000 SECONDS 10)

rvl_add_fuzz(NAME text COMPONENT server
  SOURCES tests/fuzz/text_fuzz.cc
  LIBS rvl_server
  RUNS 20000 SECONDS 10)

# Documents built with the JSON library while its allocations fail in
# turn (under the allocation shim, tests/alloc_shim.c, built with the
# submission tests).
rvl_add_gtest(NAME server_json_memory_tests COMPONENT server
  SOURCES tests/base/json_memory_test.cc
  LIBS rvl_server)
if(TARGET server_json_memory_tests)
  add_dependencies(server_json_memory_tests rvl_test_alloc_shim)
  target_compile_definitions(server_json_memory_tests PRIVATE
    ALLOC_SHIM_PATH="$<TARGET_FILE:rvl_test_alloc_shim>"
    RVL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()

# Sets shared between units, on a running maintenance unit.
rvl_add_gtest(NAME server_foundation_unit_tests COMPONENT server
  SOURCES
    tests/base/shared_set_test.cc
    tests/core/runtime_main.cc
  LIBS rvl_server)
