# Retention: the event routes of the universe, project and instance
# retention types, which install policies on the namespaces they cover.
add_library(rvl_retention STATIC)
rvl_area_sources(rvl_retention retention)
target_link_libraries(rvl_retention PUBLIC rvl_server_base rvl_base rvl_core
  rvl_services rvl_mox rvl_objstore rvl_tenancy)
target_link_libraries(rvl_server INTERFACE rvl_retention)
