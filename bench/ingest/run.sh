#!/bin/sh
# Builds the release ravlend (build/bench) and runs bench/ingest/ingest_bench.py
# with the given options (--help lists them).
exec python3 "$(dirname "$0")/ingest_bench.py" "$@"
