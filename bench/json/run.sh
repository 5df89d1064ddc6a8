#!/bin/sh
# The JSON reader and skimmer against the JSON library's tokener, this tree
# and an earlier one (--before REV) side by side in one run, pinned:
#
#     bench/json/run.sh [--before REV] [--cpu N] [--smoke]
#
# Builds bench/json/json_bench.cc twice with the same flags, once with this
# tree's reader and skimmer and once with REV's (taken with git show into a
# temporary folder), and runs each on cpu N (taskset): json_bench's tables
# of rates and allocations (see there). Then, when valgrind is there, the
# instructions a document of each way costs, counted by callgrind (a run
# of 11 documents less a run of 1, over 10): the same figures on a quiet or
# a loaded machine.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
before=""
cpu=2
smoke=""
while [ $# -gt 0 ]; do
	case "$1" in
	--before) before=$2; shift 2 ;;
	--cpu) cpu=$2; shift 2 ;;
	--smoke) smoke=--smoke; shift ;;
	*) echo "usage: $0 [--before REV] [--cpu N] [--smoke]" >&2; exit 2 ;;
	esac
done
work=$(mktemp -d /tmp/json-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
flags="-std=c++20 -O3 -g0 -DNDEBUG"
files="server/src/base/json_reader.cc server/src/adapters/json/json_skim.cc"

build() { # SOURCE-ROOT OUTPUT
	# shellcheck disable=SC2086
	g++ $flags -I"$1/server/src" -I"$top/server/src" -I"$top/lib/qf/include" \
	    -o "$2" "$here/json_bench.cc" "$top/server/tests/base/cbuf_alone.cc" $(for f in $files; do echo "$1/$f"; done) \
	    -ljson-c -ldl
}

build "$top" "$work/after.bin"
if [ -n "$before" ]; then
	mkdir -p "$work/before"
	for f in $files server/src/base/json_reader.h \
	    server/src/adapters/json/json_skim.h; do
		mkdir -p "$work/before/$(dirname "$f")"
		git -C "$top" show "$before:$f" >"$work/before/$f"
	done
	build "$work/before" "$work/before.bin"
	taskset -c "$cpu" "$work/before.bin" ${smoke:-run} "before ($before)"
	echo
fi
taskset -c "$cpu" "$work/after.bin" ${smoke:-run} "after ($(git -C "$top" rev-parse --short HEAD))"

command -v valgrind >/dev/null 2>&1 || exit 0
instr() { # BINARY WAY SIZE N
	valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" once "$2" "$3" "$4" 2>&1 |
	    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
per_doc() { # BINARY WAY SIZE
	one=$(instr "$1" "$2" "$3" 1)
	eleven=$(instr "$1" "$2" "$3" 11)
	echo $(((eleven - one) / 10))
}
echo
echo "instructions a document (callgrind)"
if [ -n "$before" ]; then
	echo "| report | tokener | before: reader | before: skim | after: reader | after: skim | after: reader / tokener |"
	echo "|---|---|---|---|---|---|---|"
else
	echo "| report | tokener | reader | skim | reader / tokener |"
	echo "|---|---|---|---|---|"
fi
sizes="4096 32768 100000"
[ -n "$smoke" ] && sizes=4096
for size in $sizes; do
	t=$(per_doc "$work/after.bin" tokener "$size")
	r=$(per_doc "$work/after.bin" reader "$size")
	k=$(per_doc "$work/after.bin" skim "$size")
	ratio=$(awk "BEGIN { printf \"%.2fx\", $t / $r }")
	if [ -n "$before" ]; then
		rb=$(per_doc "$work/before.bin" reader "$size")
		kb=$(per_doc "$work/before.bin" skim "$size")
		echo "| $size B | $t | $rb | $kb | $r | $k | $ratio |"
	else
		echo "| $size B | $t | $r | $k | $ratio |"
	fi
done
