#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench/), runs every case and prints one table:
# time per block wrapped against direct, the module's own instructions per block (counted
# by callgrind, so stable on a busy machine) against their target, the scan, the native
# VST2 build of amsynth against the wrapped DSSI one, and memory. The raw results are
# left in build-bench/bench/results/.
#
#   scripts/bench.sh [--quick]      --quick: short runs, for trying the script itself
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-bench
min_time=0.5
repetitions=5
if [[ "${1:-}" == "--quick" ]]; then
    min_time=0.02
    repetitions=1
fi
jobs=$(nproc)
((jobs > 8)) && jobs=8

scripts/bootstrap.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DW6_SANITIZE= >/dev/null
cmake --build "$build" -j "$jobs" --target w6bench w6bench_probe w6bench_table >/dev/null

bench="$build/bench"
# The raw results stay for a look afterwards: the JSON report, the instruction counts.
work="$bench/results"
rm -rf "$work"
mkdir -p "$work"
frames=64
blocks=2000

# Instructions per block inside the module (the entry processReplacing and all it calls,
# less what the hosted null synth spends), and onParameterChange calls per block.
count_case() {
    local params=$1 changed=$2
    local synth
    synth="$(realpath "$bench/synths/w6bench_null_$params.so")"
    rm -f "$work"/cg.*
    if ! valgrind --tool=callgrind --toggle-collect='W6_Plugin_Vst::vstProcessReplacing*' \
        --compress-strings=no --callgrind-out-file="$work/cg.%p" \
        "$bench/w6bench_probe" count "$synth" "$frames" "$blocks" "$changed" >"$work/cg.log" 2>&1; then
        echo "bench: callgrind run failed ($params params, changed $changed):" >&2
        tail -n 20 "$work/cg.log" >&2
        exit 1
    fi
    local dump
    dump=$(ls "$work"/cg.*.1)
    # Self costs per object; a cost line right after calls= is the call's inclusive cost.
    awk -v synth="$synth" -v blocks="$blocks" -v params="$params" -v changed="$changed" -v frames="$frames" '
        /^summary:/ { total = $2 }
        /^ob=/ { ob = substr($0, 4) }
        /^cfn=/ { callee = substr($0, 5) }
        /^calls=/ { split(substr($0, 7), c, " "); if (callee ~ /^myPlugin::onParameterChange/) hooks += c[1]; skip = 1; next }
        /^[0-9+-]/ { if (skip) { skip = 0; next } if (ob == synth) inSynth += $2 }
        END { printf "%d %d %d %.1f %.2f\n", params, changed, frames, (total - inSynth) / blocks, hooks / blocks }
    ' "$dump" >>"$work/counts.txt"
}

if command -v valgrind >/dev/null; then
    echo "bench: counting instructions with callgrind" >&2
    for c in "0 0" "16 0" "16 1" "256 0" "256 1"; do
        # shellcheck disable=SC2086
        count_case $c
    done
else
    echo "bench: valgrind not found, no instruction counts" >&2
    : >"$work/counts.txt"
fi

echo "bench: timing (repetitions $repetitions, at least ${min_time}s each)" >&2
if ! "$bench/w6bench" --benchmark_min_time="$min_time" --benchmark_repetitions="$repetitions" \
    --benchmark_report_aggregates_only=true --benchmark_out="$work/bench.json" \
    --benchmark_out_format=json >"$work/bench.log" 2>&1; then
    echo "bench: w6bench failed:" >&2
    grep -v "^\s*$" "$work/bench.log" | tail -n 30 >&2
    exit 1
fi

"$bench/w6bench_table" "$work/bench.json" "$work/counts.txt"
