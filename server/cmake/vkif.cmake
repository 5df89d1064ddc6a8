# Snapshot ingestion: the streaming vkif section parser and chained-section
# reader, over the vkif library.
if(TARGET vkif)
  add_library(rvl_vkif STATIC)
rvl_area_sources(rvl_vkif vkif)
  target_link_libraries(rvl_vkif PUBLIC rvl_server_base rvl_base vkif)
  target_link_libraries(rvl_server INTERFACE rvl_vkif)

  rvl_add_gtest(NAME server_vkif_tests COMPONENT server
    SOURCES tests/vkif/vkif_parser_test.cc
    LIBS rvl_server vkif_test_writer)

  rvl_add_fuzz(NAME vkif_parser COMPONENT server
    SOURCES tests/fuzz/vkif_parser_fuzz.cc
    LIBS rvl_server vkif_test_writer SECONDS 10)
endif()

# The snapshot adapter. Like the other format adapters, an object library
# linked whole: it registers through the object store's linker set.
if(TARGET vkif)
  add_library(rvl_adapters_vkif OBJECT)
rvl_area_sources(rvl_adapters_vkif adapters/vkif)
  target_link_libraries(rvl_adapters_vkif PUBLIC rvl_server_base rvl_base
    rvl_objstore rvl_vkif vkif PkgConfig::RVL_FOUNDATION_DEPS)
  target_link_libraries(ravlend PRIVATE rvl_adapters_vkif)

  rvl_add_gtest(NAME server_vkif_adapter_tests COMPONENT server
    SOURCES tests/adapters/vkif_adapter_test.cc
    LIBS rvl_server rvl_adapters_vkif vkif_test_writer)
endif()

# Snapshots submitted to the real program.
if(TARGET vkif)
  # One test traces a forked fixture process: the tests run alone.
  rvl_add_gtest(NAME server_snapshot_daemon_tests COMPONENT server SERIAL
    TIMEOUT 300
    SOURCES
      tests/submission/snapshot_daemon_test.cc
      tests/http/http_client.cc
      tests/ravlend_process.cc
    LIBS rvl_server vkif_test_writer vkif_capture_testing)
  if(TARGET server_snapshot_daemon_tests)
    add_dependencies(server_snapshot_daemon_tests ravlend ravlen-snapshot-render)
    target_compile_definitions(server_snapshot_daemon_tests PRIVATE
      RAVLEND_PATH="$<TARGET_FILE:ravlend>")
  endif()
endif()

if(TARGET vkif)
  rvl_add_fuzz(NAME vkif_adapter COMPONENT server
    SOURCES tests/fuzz/vkif_adapter_fuzz.cc
    LIBS rvl_server rvl_adapters_vkif vkif_test_writer RUNS 5000 SECONDS 10)
endif()
