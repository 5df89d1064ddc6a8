#!/bin/sh
# Builds the release ravlend and e2e_dump (build/bench) and runs
# bench/e2e/e2e_bench.py with the given options (--help lists them).
exec python3 "$(dirname "$0")/e2e_bench.py" "$@"
