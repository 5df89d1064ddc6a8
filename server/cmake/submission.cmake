# Crash submission: the submission listeners and their hand-off to the
# storage dispatchers, the submission endpoint (standard and multipart),
# submission formats and limits, and reply bodies. (The submission buckets
# of API tokens are tenancy's, with the tokens.)
add_library(rvl_submission STATIC)
rvl_area_sources(rvl_submission submission)
target_link_libraries(rvl_submission PUBLIC rvl_server_base rvl_base
  rvl_core rvl_services rvl_objstore rvl_tenancy rvl_http rvl_access
  PkgConfig::RVL_FOUNDATION_DEPS)
target_link_libraries(rvl_server INTERFACE rvl_submission)

rvl_add_gtest(NAME server_submission_tests COMPONENT server
  SOURCES
    tests/submission/post_part_test.cc
    tests/submission/post_reply_test.cc
    tests/submission/sbkt_test.cc
  LIBS rvl_server)

# The endpoint on the real program.
rvl_add_gtest(NAME server_submission_daemon_tests COMPONENT server
  SOURCES
    tests/submission/daemon_submission_test.cc
    tests/submission/hostile_input_test.cc
    tests/submission/object_upload_test.cc
    tests/submission/listener_daemon_test.cc
    tests/submission/event_descriptor_test.cc
    tests/http/http_client.cc
    tests/ravlend_process.cc
  LIBS rvl_server)
if(TARGET server_submission_daemon_tests)
  add_dependencies(server_submission_daemon_tests ravlend)
  target_compile_definitions(server_submission_daemon_tests PRIVATE
    RAVLEND_PATH="$<TARGET_FILE:ravlend>")
endif()

# Kills the real program at random points while reports arrive.
rvl_add_gtest(NAME server_submission_crash_tests COMPONENT server TIMEOUT 600
  SOURCES
    tests/submission/crash_submission_test.cc
    tests/submission/damaged_state_test.cc
    tests/submission/deletion_start_test.cc
    tests/http/http_client.cc
    tests/ravlend_process.cc
  LIBS rvl_server)
if(TARGET server_submission_crash_tests)
  # The fault shim (made below, with the exhaustion tests) holds a deletion
  # between a report's file and its row.
  add_dependencies(server_submission_crash_tests ravlend
    rvl_test_fault_shim)
  target_compile_definitions(server_submission_crash_tests PRIVATE
    RAVLEND_PATH="$<TARGET_FILE:ravlend>"
    FAULT_SHIM_PATH="$<TARGET_FILE:rvl_test_fault_shim>")
endif()

# The real program when descriptors, clients or disk space run out.
rvl_add_gtest(NAME server_submission_exhaustion_tests COMPONENT server TIMEOUT 300
  SOURCES
    tests/submission/exhaustion_test.cc
    tests/submission/storage_fault_test.cc
    tests/submission/after_ready_test.cc
    tests/submission/held_storage_test.cc
    tests/submission/flush_fault_test.cc
    tests/submission/memory_fault_test.cc
    tests/http/http_client.cc
    tests/ravlend_process.cc
  LIBS rvl_server)
if(TARGET server_submission_exhaustion_tests)
  # Preloaded into ravlend to make flushes and directory opens fail.
  add_library(rvl_test_fault_shim SHARED tests/submission/fault_shim.c)
  target_compile_options(rvl_test_fault_shim PRIVATE -fno-sanitize=all)
  target_link_options(rvl_test_fault_shim PRIVATE -fno-sanitize=all)
  # Preloaded to make allocations fail.
  add_library(rvl_test_alloc_shim SHARED tests/alloc_shim.c)
  target_compile_options(rvl_test_alloc_shim PRIVATE -fno-sanitize=all)
  target_link_options(rvl_test_alloc_shim PRIVATE -fno-sanitize=all)
  target_link_libraries(rvl_test_alloc_shim PRIVATE ${CMAKE_DL_LIBS})
  add_dependencies(server_submission_exhaustion_tests ravlend
    rvl_test_fault_shim rvl_test_alloc_shim)
  target_compile_definitions(server_submission_exhaustion_tests PRIVATE
    RAVLEND_PATH="$<TARGET_FILE:ravlend>"
    FAULT_SHIM_PATH="$<TARGET_FILE:rvl_test_fault_shim>"
    ALLOC_SHIM_PATH="$<TARGET_FILE:rvl_test_alloc_shim>")
endif()

# The README's walkthrough, as written.
rvl_add_gtest(NAME server_readme_tests COMPONENT server
  SOURCES
    tests/submission/readme_test.cc
    tests/http/http_client.cc
    tests/ravlend_process.cc
  LIBS rvl_server)
if(TARGET server_readme_tests)
  # scripts/demo-crash runs this build's demo-crash.
  add_dependencies(server_readme_tests ravlend symdump symconvert demo-crash)
  target_compile_definitions(server_readme_tests PRIVATE
    RVL_BINARY_DIR="${PROJECT_BINARY_DIR}"
    RAVLEND_PATH="$<TARGET_FILE:ravlend>"
    SYMDUMP_PATH="$<TARGET_FILE:symdump>"
    SYMCONVERT_PATH="$<TARGET_FILE:symconvert>"
    RVL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()

# The reference pages under docs/: the configuration keys the code reads,
# and the documented commands, as written.
rvl_add_gtest(NAME server_docs_tests COMPONENT server
  SOURCES
    tests/submission/docs_test.cc
    tests/http/http_client.cc
    tests/ravlend_process.cc
  LIBS rvl_server)
if(TARGET server_docs_tests)
  add_dependencies(server_docs_tests ravlend)
  target_compile_definitions(server_docs_tests PRIVATE
    RAVLEND_PATH="$<TARGET_FILE:ravlend>"
    RVL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()

# The real program with more projects than its descriptor limit could hold
# open at once.
rvl_add_gtest(NAME server_project_descriptor_tests COMPONENT server TIMEOUT 600
  SOURCES
    tests/submission/project_descriptor_test.cc
    tests/http/http_client.cc
    tests/ravlend_process.cc
  LIBS rvl_server)
if(TARGET server_project_descriptor_tests)
  add_dependencies(server_project_descriptor_tests ravlend)
  target_compile_definitions(server_project_descriptor_tests PRIVATE
    RAVLEND_PATH="$<TARGET_FILE:ravlend>")
endif()
