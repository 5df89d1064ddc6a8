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
# The console routes that read JSON bodies, driven with type-confused and
# mutated bodies against the server started inside the target.
rvl_add_fuzz(NAME route_json COMPONENT server
  SOURCES tests/fuzz/route_json_fuzz.cc tests/fuzz/route_json_main.cc
    tests/http/http_client.cc
  LIBS rvl_server
  RUNS 400 SECONDS 120)
