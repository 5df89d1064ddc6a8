# The data and operator endpoints of the console listener: object
# retrieval, attachment listing and deletion, control, diagnostics,
# symbol files and call stacks, sampling. The handlers are named in
# src/http/url.h; the console listener's route table routes to them.
add_library(rvl_rest STATIC
  src/configuration/project_access.cc
  src/rest/attachment_headers.cc
  src/rest/control.cc
  src/rest/delete.cc
  src/rest/diagnostics.cc
  src/rest/get.cc
  src/rest/rest.cc
  src/rest/sampling.cc
  src/rest/symfile.cc)
target_link_libraries(rvl_rest PUBLIC rvl_server_base rvl_base rvl_runtime
  rvl_http rvl_access rvl_tenancy rvl_objstore rvl_callstack)
target_link_libraries(rvl_server INTERFACE rvl_rest)
