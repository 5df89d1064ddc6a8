#!/bin/sh
# Builds the column database benchmark (release) and runs it:
#   bench/run.sh [--rows N] [--runs N] [--rounds N] [--dir D] [--no-duckdb]
#                [--peer-dir D] (rvldb_bench's options; see bench/README.md)
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/bench}
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRVL_TESTS=OFF -DRVL_BENCH=ON
fi
cmake --build "$build" --target rvldb_bench
duck="$build/duckdb"
if [ ! -d "$duck/node_modules/@duckdb/node-api" ] && command -v npm >/dev/null 2>&1; then
    mkdir -p "$duck"
    npm install --prefix "$duck" --no-audit --no-fund @duckdb/node-api >/dev/null 2>&1 ||
        echo "DuckDB (@duckdb/node-api) could not be installed; comparing with SQLite only"
fi
exec "$build/bench/rvldb_bench" --duckdb "$duck" "$@"
