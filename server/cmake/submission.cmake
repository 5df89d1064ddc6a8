# Crash submission: submission formats and limits, the parts of multipart
# submissions, reply bodies and the submission buckets of API tokens.
add_library(rvl_submission STATIC
  src/post_part.cc
  src/post_reply.cc
  src/sbkt.cc)
target_link_libraries(rvl_submission PUBLIC rvl_server_base rvl_base rvl_objstore
  rvl_http PkgConfig::RVL_FOUNDATION_DEPS)
target_link_libraries(rvl_server INTERFACE rvl_submission)

rvl_add_gtest(NAME server_submission_tests COMPONENT server
  SOURCES
    tests/submission/post_part_test.cc
    tests/submission/post_reply_test.cc
    tests/submission/sbkt_test.cc
  LIBS rvl_server)
