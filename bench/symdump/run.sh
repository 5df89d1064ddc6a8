#!/bin/sh
# symdump against readelf on a large generated C++ program, then the
# worst-case inputs with their bounds:
#
#   bench/symdump/run.sh [--units N] [--classes C] [--methods M] [--runs R]
#                        [--no-worst] [--smoke --symdump P --bench P --input D]
#
# --smoke (the test run, bench.symdump.smoke) compiles a one-unit program
# into D and runs the given symdump and symdump_bench (--smoke) once.
# The program (gen_source.py: N units of C classes with M methods, by
# default 192, 4 and 8, about 80 MB of .debug_info: small units, since
# most of each unit's debug information is the standard library's types,
# which cost each unit the same compile time) is compiled with the local
# g++ -O2 -g, JOBS (4) at a time,
# under build/bench/symdump-input and reused while the generator and N are
# unchanged. Each run times `symdump -b` (SYMB to a file) and
# `readelf --debug-dump=info,line` (to /dev/null) one after the other with
# /usr/bin/time: wall seconds and peak resident memory. The medians of R
# runs (3) are printed with the ratios symdump / readelf.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
units=192
classes=4
methods=8
runs=3
worst=1
smoke=0
symdump=""
bench=""
input=""
while [ $# -gt 0 ]; do
    case $1 in
    --smoke) smoke=1; units=1; classes=1; methods=1; runs=1; shift ;;
    --symdump) symdump=$2; shift 2 ;;
    --bench) bench=$2; shift 2 ;;
    --input) input=$2; shift 2 ;;
    --units) units=$2; shift 2 ;;
    --classes) classes=$2; shift 2 ;;
    --methods) methods=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --no-worst) worst=0; shift ;;
    *) echo "usage: $0 [--units N] [--classes C] [--methods M] [--runs R] [--no-worst]" >&2
       exit 2 ;;
    esac
done
jobs=${JOBS:-4}
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (package time)" >&2; exit 1; }
command -v readelf >/dev/null || { echo "readelf is missing (package binutils)" >&2; exit 1; }

build=${BUILD:-$root/build}/bench
if [ -z "$symdump" ] || [ -z "$bench" ]; then
    [ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release -DRVL_TESTS=OFF -DRVL_BENCH=ON >/dev/null
    cmake --build "$build" --target symdump symdump_bench -j "$jobs" >/dev/null
    symdump="$build/lib/dumpkit/symdump"
    bench="$build/bench/symdump/symdump_bench"
fi
[ -n "$input" ] || input="$build/symdump-input"
program="$input/bigprogram"
stamp="units=$units classes=$classes methods=$methods $(cksum < "$here/gen_source.py") $(g++ --version | head -n 1)"
if [ ! -x "$program" ] || [ "$(cat "$input/stamp" 2>/dev/null)" != "$stamp" ]; then
    rm -rf "$input"
    mkdir -p "$input"
    echo "generating $units units and compiling them with g++ -O2 -g ($jobs jobs)..." >&2
    start=$(date +%s)
    python3 "$here/gen_source.py" "$input" --units "$units" --classes "$classes" \
        --methods "$methods"
    (cd "$input" && ls unit*.cc main.cc | xargs -P "$jobs" -I{} sh -c \
        'g++ -std=c++17 -O2 -g -c "$1" -o "${1%.cc}.o"' _ {})
    g++ -o "$program" "$input"/*.o
    rm -f "$input"/*.o "$input"/*.cc
    echo "$stamp" > "$input/stamp"
    echo "generated in $(( $(date +%s) - start )) s" >&2
fi
section_size() {
    printf '%d' "0x$(readelf -S -W "$program" | sed 's/^ *\[ *[0-9]*\] *//' |
        awk -v n="$1" '$1 == n {print $5}')"
}
info_bytes=$(section_size .debug_info)
line_bytes=$(section_size .debug_line)
echo "input: $program, $(stat -c %s "$program") bytes; .debug_info $info_bytes," \
    ".debug_line $line_bytes bytes; load average $(cut -d' ' -f1-3 /proc/loadavg)"

sd_t=""; sd_m=""; re_t=""; re_m=""
i=0
while [ "$i" -lt "$runs" ]; do
    rm -rf "$input/out"
    mkdir "$input/out"
    /usr/bin/time -f "%e %M" -o "$input/time" "$symdump" -b -o "$input/out" "$program" \
        2>/dev/null || { echo "symdump failed" >&2; exit 1; }
    set -- $(tail -n 1 "$input/time")
    sd_t="$sd_t $1"; sd_m="$sd_m $2"
    /usr/bin/time -f "%e %M" -o "$input/time" readelf --debug-dump=info,line "$program" \
        > /dev/null 2>&1 || true
    set -- $(tail -n 1 "$input/time")
    re_t="$re_t $1"; re_m="$re_m $2"
    i=$((i + 1))
done
median() { echo "$@" | tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
st=$(median $sd_t); sm=$(median $sd_m); rt=$(median $re_t); rm_=$(median $re_m)
echo "symdump runs (s): $sd_t; readelf runs (s): $re_t"
symb=$(find "$input/out" -name '*.symb')
echo "SYMB output: $(stat -c %s "$symb") bytes, sha256 $(sha256sum < "$symb" | cut -c1-16)"
echo
echo "| program | wall s | peak MiB | time / readelf | memory / readelf |"
echo "|---|---|---|---|---|"
awk -v st="$st" -v sm="$sm" -v rt="$rt" -v rm="$rm_" 'BEGIN {
    printf "| symdump -b | %.2f | %.1f | %.2f | %.2f |\n", st, sm / 1024, st / rt, sm / rm
    printf "| readelf --debug-dump=info,line | %.2f | %.1f | 1 | 1 |\n", rt, rm / 1024
    goal = (st <= rt / 2 && sm <= rm) ? "met" : "not met"
    printf "\ngoal (at most half the time, no more memory): %s\n", goal
}'

[ "$worst" = 1 ] || exit 0
echo
echo "worst cases:"
if [ "$smoke" = 1 ]; then
    exec "$bench" --symdump "$symdump" --dir "$input" --smoke
fi
"$bench" --symdump "$symdump" --dir "$input"
