# Object store, ground floor: storage disks and their unit groups, object
# files and their names, namespaces with their identifiers, journal handles,
# submission sampling and the installation identity.
# The journal library is a component of its own; a build whose component
# list predates it still needs it here.
if(NOT TARGET journal)
  add_subdirectory(${PROJECT_SOURCE_DIR}/lib/journal
    ${PROJECT_BINARY_DIR}/lib/journal)
endif()

add_library(rvl_objstore STATIC)
rvl_area_sources(rvl_objstore objstore)
target_link_libraries(rvl_objstore PUBLIC rvl_server_base rvl_base rvl_core rvldb
  rvl_services journal qf PkgConfig::RVL_FOUNDATION_DEPS ck)
target_link_libraries(rvl_server INTERFACE rvl_objstore)

rvl_add_gtest(NAME server_objstore_tests COMPONENT server
  SOURCES
    tests/objstore/disk_flush_test.cc
    tests/objstore/disk_test.cc
    tests/objstore/journal_test.cc
    tests/objstore/ns_test.cc
    tests/objstore/objstore_main.cc
    tests/objstore/sampling_test.cc
  LIBS rvl_server)

rvl_add_gtest(NAME server_objstore_daemon_tests COMPONENT server TIMEOUT 600
  SOURCES
    tests/objstore/crash_test.cc
    tests/objstore/daemon_loader_test.cc
    tests/objstore/daemon_storage_test.cc
    tests/ravlend_process.cc
  LIBS rvl_server)
if(TARGET server_objstore_daemon_tests)
  add_dependencies(server_objstore_daemon_tests ravlend)
  target_compile_definitions(server_objstore_daemon_tests PRIVATE
    RAVLEND_PATH="$<TARGET_FILE:ravlend>")
endif()

# Objects through test adapters, on the runtime with the index units.
rvl_add_gtest(NAME server_objstore_object_tests COMPONENT server
  SOURCES
    tests/objstore/disk_buffer_test.cc
    tests/objstore/object_attachment_test.cc
    tests/objstore/object_delete_test.cc
    tests/objstore/object_fate_test.cc
    tests/objstore/object_fork_test.cc
    tests/objstore/ns_delete_test.cc
    tests/objstore/object_test.cc
    tests/objstore/object_trailer_test.cc
    tests/objstore/objstore_main.cc
    tests/objstore/rp_test.cc
  LIBS rvl_server)
if(TARGET server_objstore_object_tests)
  # A deletion case runs again with the fault shim (made with the
  # submission tests) preloaded, which fails the unlink of a chosen file.
  add_dependencies(server_objstore_object_tests rvl_test_fault_shim)
  target_compile_definitions(server_objstore_object_tests PRIVATE
    FAULT_SHIM_PATH="$<TARGET_FILE:rvl_test_fault_shim>")
endif()

# Mutation mode is chosen when the object subsystem starts: its own program.
rvl_add_gtest(NAME server_objstore_mutation_tests COMPONENT server
  SOURCES
    tests/objstore/object_mutation_test.cc
    tests/objstore/objstore_main.cc
  LIBS rvl_server)

# The object store over real projects and their column databases.
rvl_add_gtest(NAME server_objstore_project_tests COMPONENT server
  SOURCES
    tests/objstore/project_object_test.cc
    tests/tenancy/tenancy_main.cc
  LIBS rvl_server PkgConfig::RVL_MOX_DEPS)

# The start-up loader runs once per process: its own program.
rvl_add_gtest(NAME server_objstore_loader_tests COMPONENT server
  SOURCES
    tests/objstore/loader_main.cc
    tests/objstore/loader_test.cc
    tests/objstore/migration_test.cc
  LIBS rvl_server)

rvl_add_fuzz(NAME object_trailer COMPONENT server
  SOURCES tests/fuzz/object_trailer_fuzz.cc
  LIBS rvl_server
  RUNS 20000 SECONDS 10)

rvl_add_fuzz(NAME object_attachment COMPONENT server
  SOURCES tests/fuzz/object_attachment_fuzz.cc
  LIBS rvl_server
  RUNS 20000 SECONDS 10)

# Under ThreadSanitizer the object writer and deletion tests also run as
# their own program, labelled "tsan" (make tsan-test): objects indexed on two
# index units, deletions coalesced on the units of two disks.
if(RVL_TSAN AND RVL_TESTS AND NOT RVL_FUZZ)
  add_executable(server_objstore_tsan_tests
    tests/objstore/ns_delete_test.cc
    tests/objstore/object_delete_test.cc
    tests/objstore/object_fork_test.cc
    tests/objstore/object_test.cc
    tests/objstore/objstore_main.cc)
  target_link_libraries(server_objstore_tsan_tests PRIVATE rvl_server
    GTest::gtest_main Threads::Threads)
  gtest_discover_tests(server_objstore_tsan_tests
    TEST_PREFIX "server.tsan."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 120 LABELS tsan
      ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tests/core/tsan.supp")
endif()
