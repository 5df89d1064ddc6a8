# Symbol store: each project's symbols.db with its indexes and tag
# directories, the missing-symbol journals and the download daemon's queue,
# the "kestrad" and "sourcemap" settings, and the ProGuard and source-map
# caches that deobfuscate Java and JavaScript frames.
if(NOT TARGET proguard)
  add_subdirectory(${PROJECT_SOURCE_DIR}/lib/proguard
    ${PROJECT_BINARY_DIR}/lib/proguard)
endif()
pkg_check_modules(RVL_SYMSTORE_DEPS REQUIRED IMPORTED_TARGET json-c sqlite3)

add_library(rvl_symstore STATIC)
rvl_area_sources(rvl_symstore symstore)
target_link_libraries(rvl_symstore PUBLIC rvl_server_base rvl_base rvl_core
  rvl_services rvl_objstore rvl_mox bp_minidump rvldb proguard qf ck
  PkgConfig::RVL_SYMSTORE_DEPS)
target_link_libraries(rvl_server INTERFACE rvl_symstore)

rvl_add_gtest(NAME server_symstore_tests COMPONENT server
  SOURCES
    tests/symstore/config_test.cc
    tests/symstore/deobfuscation_test.cc
    tests/symstore/journal_test.cc
    tests/symstore/symdb_cache_test.cc
    tests/symstore/symdb_test.cc
    tests/symstore/symstore_main.cc
  LIBS rvl_server PkgConfig::RVL_SYMSTORE_DEPS)

rvl_add_fuzz(NAME sourcemap COMPONENT server
  SOURCES tests/fuzz/sourcemap_fuzz.cc
  LIBS rvl_server
  SECONDS 20)

# The symbol store of the real program.
rvl_add_gtest(NAME server_symstore_daemon_tests COMPONENT server
  SOURCES
    tests/symstore/daemon_symstore_test.cc
    tests/ravlend_process.cc
  LIBS rvl_server)
if(TARGET server_symstore_daemon_tests)
  add_dependencies(server_symstore_daemon_tests ravlend)
  target_compile_definitions(server_symstore_daemon_tests PRIVATE
    RAVLEND_PATH="$<TARGET_FILE:ravlend>")
endif()
