#!/bin/bash
# Takes every deciding figure of the column database and ingestion goals in
# one go on a quiet machine, each engine or server pinned to the given
# cores, and prints the tables as bench/README.md shows them.
#
#   bench/quiet.sh --prepare [options]   # any time before: builds, installs
#                                        # DuckDB, makes the peer databases
#   bench/quiet.sh [options]             # the quiet run itself
#
# Options:
#   --rvldb-cores LIST   cores of rvldb_bench (rvldb, SQLite, DuckDB with as
#                        many threads as cores); default 4-7
#   --server-cpus LIST   cores of ravlend and nginx (the first for one unit
#                        or worker, the first two for two); default 4,5
#   --wrk-cpus LIST      cores of wrk; default 6,7
#   --sizes N,N          rvldb row counts; default 10000000,20000000 (add
#                        50000000 with ~16 GB of memory free and its peers
#                        prepared: about 25 GB of disk)
#   --duckdb-modes M     DuckDB on its file and in memory ("file,memory",
#                        the default), or one of them
#   --duckdb-memory-max N  the largest row count DuckDB also runs in memory
#                        at (its uncompressed table wants about 5 GB every
#                        10M rows); above it, on its file only; default
#                        20000000
#   --peer-dir D         where the SQLite and DuckDB databases are kept and
#                        reused; default /var/tmp/ravlen-bench-peers
#   --only LIST          parts: rvldb, syscalls, ingest, sync, e2e, memory,
#                        profile, query (syscalls: the system calls of a
#                        4 KiB report, ravlend with "sync" off and on and
#                        nginx storing it, under strace -c; profile: where
#                        each report's processor time goes, ravlend and
#                        nginx side by side, every case of the goal, about
#                        5 minutes; query: api/query against SQLite and
#                        DuckDB, not in the default set); default
#                        rvldb,syscalls,ingest,sync,e2e,memory,profile
#   --seconds S          length of each submission run; default 3
#   --runs N             runs of each submission matrix; default 3
#   --rounds N           rounds of rvldb_bench; default 3 (of 3 warm runs)
#   --memory-reports N   reports of the memory row; default 1000000
#   --memory-idle-s S    idle time after them; default 60
#   --max-load L         the highest 1-minute load average a quiet run
#                        starts at; default 1.0
#   --allow-load         run anyway when the machine is busy, every table
#                        labelled "UNDER LOAD" (figures that decide nothing)
#   --out D              where each part's full output goes; default
#                        build/bench/quiet-<time>
#
# Before each part the machine's processors are sampled for 3 seconds: if
# more than half a processor was busy (other work), the part is refused (or
# labelled with --allow-load). Exit status: 0, or 1 when a part failed its
# answers or bounds, 3 when refused.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}/bench
rvldb_cores=4-7
server_cpus=4,5
wrk_cpus=6,7
sizes=10000000,20000000
peer_dir=/var/tmp/ravlen-bench-peers
duckdb_modes=file,memory
duckdb_memory_max=20000000
only=rvldb,syscalls,ingest,sync,e2e,memory,profile
seconds=3
runs=3
rounds=3
memory_reports=1000000
memory_idle=60
max_load=1.0
allow_load=0
prepare=0
out=
while [ $# -gt 0 ]; do
    case $1 in
    --rvldb-cores) rvldb_cores=$2; shift ;;
    --server-cpus) server_cpus=$2; shift ;;
    --wrk-cpus) wrk_cpus=$2; shift ;;
    --sizes) sizes=$2; shift ;;
    --peer-dir) peer_dir=$2; shift ;;
    --duckdb-modes) duckdb_modes=$2; shift ;;
    --duckdb-memory-max) duckdb_memory_max=$2; shift ;;
    --only) only=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --runs) runs=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --memory-reports) memory_reports=$2; shift ;;
    --memory-idle-s) memory_idle=$2; shift ;;
    --max-load) max_load=$2; shift ;;
    --allow-load) allow_load=1 ;;
    --prepare) prepare=1 ;;
    --out) out=$2; shift ;;
    *) sed -n '2,/^set -u/p' "$0" | sed '$d'; exit 2 ;;
    esac
    shift
done
want() { case ",$only," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }

# The release programs and DuckDB's package (nothing here when they are
# already built and installed).
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DRVL_TESTS=OFF -DRVL_BENCH=ON >/dev/null || exit 1
fi
cmake --build "$build" -j "${JOBS:-3}" --target rvldb_bench ravlend e2e_dump \
    >/dev/null || exit 1
duck=$build/duckdb
if [ ! -d "$duck/node_modules/@duckdb/node-api" ] && command -v npm >/dev/null; then
    mkdir -p "$duck"
    npm install --prefix "$duck" --no-audit --no-fund @duckdb/node-api >/dev/null 2>&1 ||
        echo "DuckDB (@duckdb/node-api) could not be installed"
fi
bench=$build/bench/rvldb_bench
ravlend=$build/server/ravlend
helper=$build/bench/e2e/e2e_dump

if [ $prepare = 1 ]; then
    # The peers' databases, made once (minutes each; the machine need not
    # be quiet): the quiet run then only loads rvldb.
    for n in ${sizes//,/ }; do
        "$bench" --rows "$n" --peer-dir "$peer_dir" --duckdb "$duck" \
            --csv-dir "$peer_dir" --prepare || exit 1
    done
    exit 0
fi

out=${out:-$build/quiet-$(date -u +%Y%m%dT%H%M%SZ)}
mkdir -p "$out"
label=
status=0

# Busy processors over 3 seconds, from /proc/stat.
busy() {
    read -r _ a b c idle1 iow1 rest1 < /proc/stat
    t1=$((a + b + c + idle1 + iow1))
    for x in $rest1; do t1=$((t1 + x)); done
    sleep 3
    read -r _ a b c idle2 iow2 rest2 < /proc/stat
    t2=$((a + b + c + idle2 + iow2))
    for x in $rest2; do t2=$((t2 + x)); done
    awk -v t=$((t2 - t1)) -v i=$((idle2 + iow2 - idle1 - iow1)) \
        -v n="$(nproc)" 'BEGIN { printf "%.2f", t ? (t - i) / t * n : 0 }'
}
loadavg() { cut -d' ' -f1 /proc/loadavg; }
above() { awk -v x="$1" -v y="$2" 'BEGIN { exit !(x > y) }'; }

# The start: wait up to two minutes for the load average to fall.
for _ in $(seq 24); do
    above "$(loadavg)" "$max_load" || break
    sleep 5
done
if above "$(loadavg)" "$max_load"; then
    if [ $allow_load = 0 ]; then
        echo "quiet.sh: load average $(loadavg) is above $max_load: other work is" \
             "running; refused (--allow-load labels the figures instead)"
        exit 3
    fi
    label="UNDER LOAD (load average $(loadavg) at the start): these figures decide nothing"
fi

# Before each part: refused, or labelled, when other work is running.
part() {
    local b
    b=$(busy)
    echo
    echo "## $1 ($(date -u +%H:%M:%S) UTC, load average $(loadavg)," \
         "$b processors busy before it)"
    if above "$b" 0.5; then
        if [ $allow_load = 0 ]; then
            echo "quiet.sh: $b processors were busy with other work; refused"
            exit 3
        fi
        label="UNDER LOAD ($b processors busy before $1): these figures decide nothing"
    fi
    [ -z "$label" ] || echo "**$label**"
}
# Runs a part's command, its output kept in $out/<name>.txt; the tables
# (and the lines around them that state load, answers and bounds) shown.
run() {
    local name=$1
    shift
    echo "\$ $*"
    "$@" >"$out/$name.txt" 2>"$out/$name.err"
    local rc=$?
    grep -E '^\||^(###|- |Top of|load|peak|rows|resident|rvldb CPU|worst|flood|Over|The goal|all engines|ANSWERS|OUTSIDE|SQLite plan|ingest:|e2e:|profile:|median|system calls)|^  [a-z_0-9]+ +[0-9.]+$|^  all ' \
        "$out/$name.txt"
    if [ $rc != 0 ]; then
        echo "FAILED (status $rc): see $out/$name.txt and $out/$name.err"
        status=1
    fi
}

echo "# Quiet run of $(date -u '+%Y-%m-%d %H:%M') UTC, commit" \
     "$(git -C "$root" rev-parse --short HEAD), $(nproc) processors"
echo "rvldb_bench on cores $rvldb_cores; ravlend and nginx on $server_cpus, wrk" \
     "on $wrk_cpus; outputs in $out"
[ -z "$label" ] || echo "**$label**"

if want rvldb; then
    first=1
    for n in ${sizes//,/ }; do
        part "rvldb at $n rows"
        worst=--no-worst
        [ $first = 1 ] && worst=
        first=0
        modes=$duckdb_modes
        if [ "$n" -gt "$duckdb_memory_max" ] && [ "$modes" != memory ]; then
            modes=file
        fi
        run "rvldb-$n" taskset -c "$rvldb_cores" "$bench" --rows "$n" \
            --rounds "$rounds" --runs 3 --peer-dir "$peer_dir" \
            --csv-dir "$peer_dir" --duckdb "$duck" --duckdb-modes "$modes" $worst
    done
fi
# Each server's data, removed after its run, is written out and dropped
# from the caches before the next run (bench/lib/ravlend_bench.py).
export RVL_BENCH_SETTLE_DISK=1
sub=(--binary "$ravlend" --server-cpus "$server_cpus" --wrk-cpus "$wrk_cpus"
     --seconds "$seconds" --runs "$runs" --peers store)
if want syscalls; then
    # Counts, not times: strace slows every call, not what each costs.
    part "system calls per 4 KiB report: ravlend (\"sync\" off and on) and nginx storing it"
    first=${server_cpus%%,*}
    for s in off on; do
        run "syscalls-$s" python3 "$root/bench/ingest/per_report.py" \
            --binary "$ravlend" --what syscalls --sync $s --cpus "$first" \
            --wrk-cpus "${wrk_cpus%%,*}" --connections 2
    done
    run syscalls-nginx python3 "$root/bench/ingest/per_report.py" \
        --binary "$ravlend" --server nginx --cpus "$first" \
        --wrk-cpus "${wrk_cpus%%,*}" --connections 2
fi
if want ingest; then
    part "JSON reports against nginx storing them (1 and 2 units, both connection modes)"
    run ingest python3 "$root/bench/ingest/ingest_bench.py" "${sub[@]}" \
        --sizes 4096,32768 --units 1,2 --modes keepalive,close --sync off --no-flood
fi
if want sync; then
    part "\"sync\" on against off, 8 clients (then the flood, the worst case)"
    run sync python3 "$root/bench/ingest/ingest_bench.py" "${sub[@]}" \
        --sizes 4096 --units 1 --modes keepalive --sync off,on --connections 8
fi
if want e2e; then
    part "minidumps against nginx storing them and the in-process walk"
    run e2e python3 "$root/bench/e2e/e2e_bench.py" "${sub[@]}" --helper "$helper" \
        --dumps 64k,1m --units 1,2 --modes keepalive,close --sync off
fi
if want memory; then
    part "resident memory per stored report"
    run memory python3 "$root/bench/ingest/ingest_bench.py" "${sub[@]}" \
        --sizes= --units 1 --runs 1 --memory-reports "$memory_reports" \
        --memory-idle-s "$memory_idle" --no-flood
fi
if want profile; then
    part "profile: processor time per report by category, ravlend against nginx"
    run profile python3 "$root/bench/ingest/profile.py" --binary "$ravlend" \
        --helper "$helper" --server-cpus "$server_cpus" --wrk-cpus "$wrk_cpus"
fi
if want query; then
    part "api/query against SQLite and DuckDB"
    run query taskset -c "$rvldb_cores" python3 "$root/bench/query/query_bench.py" \
        --binary "$ravlend" --rows 1000000 --runs 3
fi
echo
echo "load average at the end: $(loadavg)"
[ -z "$label" ] || echo "**$label**"
exit $status
