# Native crashes: the minidump glue (missing symbols, hand-over of the dump
# model to finalization) and the adapters that build their call stacks
# through the dump model.
add_library(rvl_dumpkit STATIC)
rvl_area_sources(rvl_dumpkit dumpkit)
target_link_libraries(rvl_dumpkit PUBLIC rvl_server_base rvl_base rvl_objstore rvl_callstack bp_minidump
  PkgConfig::RVL_FOUNDATION_DEPS)
target_link_libraries(rvl_server INTERFACE rvl_dumpkit)

# Like the JSON adapter, an object library linked whole where it is used: the
# adapters register through the object store's linker set.
add_library(rvl_adapters_native OBJECT)
rvl_area_sources(rvl_adapters_native adapters/native)
target_link_libraries(rvl_adapters_native PUBLIC rvl_server_base rvl_base
  rvl_objstore rvl_callstack rvl_dumpkit rvl_tenancy rvl_symstore rvl_services plcrash_proto qf
  PkgConfig::RVL_FOUNDATION_DEPS)
# The program indexes minidumps and PLCrashReporter reports with them.
target_link_libraries(ravlend PRIVATE rvl_adapters_native)

rvl_add_gtest(NAME server_native_adapter_tests COMPONENT server
  SOURCES
    tests/adapters/dump_marshal_test.cc
    tests/adapters/minidump_adapter_test.cc
    tests/adapters/minidump_scrub_test.cc
    tests/adapters/plcrash_adapter_test.cc
  LIBS rvl_server rvl_adapters_native rvl_minidump_builder dumpkit_symbols)
if(TARGET server_native_adapter_tests)
  # The PLCrashReporter report writer is shared with the dump model's tests.
  target_include_directories(server_native_adapter_tests PRIVATE
    ${PROJECT_SOURCE_DIR}/lib/libminidump/tests)
endif()

# The render program of "json.gz" and "txt.gz" resources of dumps, started
# by the fork helpers; built and installed beside ravlend, where ravlend
# looks for it unless "dumpkit" "render" names another place.
pkg_check_modules(RVL_RENDER_DEPS REQUIRED IMPORTED_TARGET zlib)
add_library(rvl_render_resource STATIC tools/render_resource.cc)
target_link_libraries(rvl_render_resource PUBLIC PkgConfig::RVL_RENDER_DEPS)
add_executable(ravlen-render tools/ravlen_render.cc)
target_link_libraries(ravlen-render PRIVATE bp_minidump qf rvl_render_resource)
add_dependencies(ravlend ravlen-render)

# The render program of "json.gz" and "txt.gz" resources of snapshots,
# beside ravlend in the same way.
add_executable(ravlen-snapshot-render tools/ravlen_snapshot_render.cc)
target_link_libraries(ravlen-snapshot-render PRIVATE vkif_render rvl_render_resource)
add_dependencies(ravlend ravlen-snapshot-render)

# Minidumps and PLCrashReporter reports submitted to the real program; real
# crashes compared with gdb take longer than the default time.
rvl_add_gtest(NAME server_native_submission_tests COMPONENT server TIMEOUT 900
  SOURCES
    tests/submission/native_submission_test.cc
    tests/http/http_client.cc
    tests/ravlend_process.cc
  LIBS rvl_server rvl_minidump_builder dumpkit_objfile dumpkit_symbols plcrash_proto
    vkif_test_writer PkgConfig::RVL_FOUNDATION_DEPS PkgConfig::RVL_RENDER_DEPS)
if(TARGET server_native_submission_tests)
  add_dependencies(server_native_submission_tests ravlend symdump symconvert)
  target_compile_definitions(server_native_submission_tests PRIVATE
    RAVLEND_PATH="$<TARGET_FILE:ravlend>"
    RENDER_PATH="$<TARGET_FILE:ravlen-render>"
    SYMDUMP_PATH="$<TARGET_FILE:symdump>"
    SYMCONVERT_PATH="$<TARGET_FILE:symconvert>")
  target_include_directories(server_native_submission_tests PRIVATE
    ${PROJECT_SOURCE_DIR}/lib/libminidump/tests)
endif()
