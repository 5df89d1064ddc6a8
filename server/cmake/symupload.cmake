# Symbol uploads: the names and kinds of uploaded debug files, their
# installation and archive extraction, the conversion queue that runs the
# converter programs, and the adapters that hand uploads to them.
pkg_check_modules(RVL_SYMUPLOAD_DEPS REQUIRED IMPORTED_TARGET libarchive)

target_link_libraries(rvl_symstore PUBLIC bp_debug_id PkgConfig::RVL_SYMUPLOAD_DEPS)

# Adapters register through the object store's linker set: an object
# library, linked whole.
add_library(rvl_adapters_symbols OBJECT)
rvl_area_sources(rvl_adapters_symbols adapters/symbols)
target_link_libraries(rvl_adapters_symbols PUBLIC rvl_server_base rvl_base
  rvl_objstore rvl_symstore PkgConfig::RVL_FOUNDATION_DEPS)
target_link_libraries(ravlend PRIVATE rvl_adapters_symbols)

# api/post stores symbol uploads in the project's symbol namespace.
target_link_libraries(rvl_submission PUBLIC rvl_symstore)

# Our converter programs, started by the conversion queue: text symbol
# files and PDBs to symbol files, ProGuard mappings checked and installed,
# source maps to the converted form. (ELF and Mach-O go through symdump.)
add_library(rvl_convert_output STATIC tools/convert_output.cc)
target_include_directories(rvl_convert_output PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tools)
target_compile_features(rvl_convert_output PUBLIC cxx_std_20)

add_executable(symconvert tools/symconvert.cc tools/pdb_publics.cc)
target_link_libraries(symconvert PRIVATE rvl_convert_output bp_debug_id dumpkit_symbols)
add_executable(proguard_convert tools/proguard_convert.cc)
target_link_libraries(proguard_convert PRIVATE rvl_convert_output proguard)
add_library(rvl_sourcemap_convert STATIC tools/sourcemap_decode.cc tools/js_functions.cc)
target_include_directories(rvl_sourcemap_convert PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tools)
target_link_libraries(rvl_sourcemap_convert PUBLIC PkgConfig::RVL_SYMSTORE_DEPS)
add_executable(sourcemap_convert tools/sourcemap_convert.cc)
target_link_libraries(sourcemap_convert PRIVATE rvl_convert_output rvl_sourcemap_convert)

# Fuzz targets over uploads as they arrive from outside: debug files being
# identified, archive entries, PDB public symbols, source maps being
# converted and the original sources they carry being scanned.
rvl_add_fuzz(NAME symbol_upload COMPONENT server
  SOURCES tests/fuzz/symbol_upload_fuzz.cc
  LIBS rvl_server
  RUNS 20000 SECONDS 10)
rvl_add_fuzz(NAME symbol_archive COMPONENT server
  SOURCES tests/fuzz/symbol_archive_fuzz.cc
  LIBS rvl_server PkgConfig::RVL_SYMUPLOAD_DEPS
  RUNS 20000 SECONDS 10)
rvl_add_fuzz(NAME pdb_publics COMPONENT server
  SOURCES tests/fuzz/pdb_publics_fuzz.cc tools/pdb_publics.cc
  RUNS 20000 SECONDS 10)
rvl_add_fuzz(NAME sourcemap_convert COMPONENT server
  SOURCES tests/fuzz/sourcemap_convert_fuzz.cc
  LIBS rvl_server rvl_sourcemap_convert
  RUNS 20000 SECONDS 10)
rvl_add_fuzz(NAME js_functions COMPONENT server
  SOURCES tests/fuzz/js_functions_fuzz.cc
  LIBS rvl_sourcemap_convert
  RUNS 20000 SECONDS 10)
foreach(_t fuzz_server_symbol_upload fuzz_server_pdb_publics)
  if(TARGET ${_t})
    target_include_directories(${_t} PRIVATE ${PROJECT_SOURCE_DIR}/lib/libminidump/tests
      ${CMAKE_CURRENT_SOURCE_DIR}/tools)
  endif()
endforeach()

# The source map converter's scanner of original sources.
rvl_add_gtest(NAME server_js_functions_tests COMPONENT server
  SOURCES tests/symstore/js_functions_test.cc
  LIBS rvl_sourcemap_convert)

# Uploads on the real program, converted by the programs above.
rvl_add_gtest(NAME server_symupload_daemon_tests COMPONENT server
  SOURCES
    tests/symstore/daemon_symupload_test.cc
    tests/http/http_client.cc
    tests/ravlend_process.cc
  LIBS rvl_server PkgConfig::RVL_SYMUPLOAD_DEPS)
if(TARGET server_symupload_daemon_tests)
  target_include_directories(server_symupload_daemon_tests PRIVATE
    ${PROJECT_SOURCE_DIR}/lib/libminidump/tests)
  add_dependencies(server_symupload_daemon_tests ravlend symconvert proguard_convert
    sourcemap_convert symdump)
  target_compile_definitions(server_symupload_daemon_tests PRIVATE
    RAVLEND_PATH="$<TARGET_FILE:ravlend>"
    SYMCONVERT_PATH="$<TARGET_FILE:symconvert>"
    PROGUARD_CONVERT_PATH="$<TARGET_FILE:proguard_convert>"
    SOURCEMAP_CONVERT_PATH="$<TARGET_FILE:sourcemap_convert>"
    SYMDUMP_PATH="$<TARGET_FILE:symdump>")
endif()

# The listing service behind api/symfile.
