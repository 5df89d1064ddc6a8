#!/bin/sh
# Builds the release ravlend (build/bench) and runs bench/query/query_bench.py
# with the given options (--help lists them).
exec python3 "$(dirname "$0")/query_bench.py" "$@"
