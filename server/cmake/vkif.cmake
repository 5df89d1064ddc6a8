# Snapshot ingestion: the streaming vkif section parser and chained-section
# reader, over the vkif library.
if(TARGET vkif)
  add_library(rvl_vkif STATIC
    src/vkif_chain.cc
    src/vkif_parser.cc)
  target_link_libraries(rvl_vkif PUBLIC rvl_server_base rvl_base vkif)
  target_link_libraries(rvl_server INTERFACE rvl_vkif)

  rvl_add_gtest(NAME server_vkif_tests COMPONENT server
    SOURCES tests/vkif_parser_test.cc
    LIBS rvl_server vkif_test_writer)

  rvl_add_fuzz(NAME vkif_parser COMPONENT server
    SOURCES tests/fuzz/vkif_parser_fuzz.cc
    LIBS rvl_server vkif_test_writer SECONDS 10)
endif()
