#!/bin/sh
# Builds the release http_bench (build/bench) and runs bench/http/http_bench.py
# with the given options (--help lists them).
exec python3 "$(dirname "$0")/http_bench.py" "$@"
