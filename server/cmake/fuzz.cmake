# Fuzz targets over outside text the server reads: console command lines and
# configuration blocks.
rvl_add_fuzz(NAME console COMPONENT server
  SOURCES tests/fuzz/console_fuzz.cc
  LIBS rvl_server
  RUNS 20000 SECONDS 10)
rvl_add_fuzz(NAME config COMPONENT server
  SOURCES tests/fuzz/config_fuzz.cc
  LIBS rvl_server
  RUNS 20000 SECONDS 10)
