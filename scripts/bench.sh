#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench/), runs every case and prints one table.
# Instruction counts come from callgrind (exact, and the same on a busy machine): the
# audio path as a host drives it (effProcessEvents with the block's events, setParameter
# for changed values, processReplacing), also with the synth's own GUI open (under a private
# Xvfb when no display is named), a scan, the native VST2 build of amsynth. Times
# come from w6bench: both sides in one process, batch by batch in alternating order, each
# figure the median of the per-batch ratios with their spread (min–max). The raw results
# are left in build-bench/bench/results/.
#
#   scripts/bench.sh [--quick]      --quick: short runs, for trying the script itself
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-bench
min_time=1
if [[ "${1:-}" == "--quick" ]]; then
    min_time=0.05
fi
jobs=$(nproc)
((jobs > 8)) && jobs=8

scripts/bootstrap.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DW6_SANITIZE= >/dev/null
cmake --build "$build" -j "$jobs" --target w6bench w6bench_probe w6bench_table >/dev/null

bench="$build/bench"
# The raw results stay for a look afterwards: the JSON report, the instruction counts.
work="$(realpath "$bench")/results"
rm -rf "$work"
mkdir -p "$work/home/.local/share" "$work/home/data" "$work/home/config"
# amsynth writes its banks under HOME: never the user's.
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config"
# The editor cases open the synth's own GUI, which needs an X display: a private Xvfb when
# none is named (and the cases say "not measured" without either).
if [[ -z "${DISPLAY:-}" ]] && command -v Xvfb >/dev/null; then
    # -displayfd: the server picks a free display and writes its number once it listens.
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
    xvfb=$!
    trap 'kill "$xvfb" 2>/dev/null || true' EXIT
    for _ in $(seq 100); do
        [[ -s "$work/display" ]] && break
        sleep 0.1
    done
    if [[ -s "$work/display" ]]; then
        export DISPLAY=":$(head -n 1 "$work/display")"
    else
        echo "bench: Xvfb did not start: the editor cases are not measured" >&2
    fi
fi
counts="$work/counts.txt"
: >"$counts"
: >"$work/cache.txt"
dssi=/usr/lib/dssi

# count KEY MODE ARGS...: runs the probe under callgrind, counting only inside the calls a
# host makes into a plug-in, and appends "KEY TOTAL SYNTH CHANGES": all instructions
# counted, those inside the synth's own calls (everything it does when called, less its
# connect_port, which a direct host calls once and the module per block) and the number of
# parameters written per block.
count() {
    local key=$1
    shift
    rm -f "$work"/cg.*
    if ! valgrind --tool=callgrind --toggle-collect='w6bench_call_*' --compress-strings=no --compress-pos=no \
        --callgrind-out-file="$work/cg.%p" "$bench/w6bench_probe" "$@" >"$work/probe.out" 2>"$work/cg.log"; then
        echo "bench: callgrind run failed ($key: $*):" >&2
        tail -n 20 "$work/cg.log" >&2
        exit 1
    fi
    local synth changes dump
    synth=$(awk '$1 == "synth" { print $2 }' "$work/probe.out")
    changes=$(awk '$1 == "changes" { print $2 }' "$work/probe.out")
    dump=$(ls "$work"/cg.*.1)
    # A cost line right after calls= is the call's inclusive cost; cob= names the callee's
    # object when it differs from the caller's.
    awk -v synth="$synth" -v key="$key" -v changes="${changes:-0}" '
        /^summary:/ { total = $2 }
        /^ob=/ { ob = substr($0, 4) }
        /^fn=/ { fn = substr($0, 4) }
        /^cob=/ { cob = substr($0, 5) }
        /^cfn=/ { callee = (cob != "" ? cob : ob); cob = ""; next }
        /^calls=/ { pending = 1; next }
        /^[0-9+-]/ {
            if (pending && callee == synth && ob != synth && fn !~ /connectPort/) inSynth += $2
            pending = 0
        }
        END { printf "%s %d %d %d\n", key, total, inSynth, changes }
    ' "$dump" >>"$counts"
}

# cache KEY ARGS...: the same under callgrind's cache simulation; appends "KEY MISSES SYNTH"
# to cache.txt: L1 data misses (reads and writes) counted, and those inside the synth's calls.
cache() {
    local key=$1
    shift
    rm -f "$work"/cg.*
    if ! valgrind --tool=callgrind --cache-sim=yes --toggle-collect='w6bench_call_*' --compress-strings=no \
        --compress-pos=no --callgrind-out-file="$work/cg.%p" "$bench/w6bench_probe" "$@" >"$work/probe.out" \
        2>"$work/cg.log"; then
        echo "bench: callgrind run failed ($key: $*):" >&2
        tail -n 20 "$work/cg.log" >&2
        exit 1
    fi
    local synth dump
    synth=$(awk '$1 == "synth" { print $2 }' "$work/probe.out")
    dump=$(ls "$work"/cg.*.1)
    # Cost columns: position, Ir, Dr, Dw, I1mr, D1mr, D1mw, ...
    awk -v synth="$synth" -v key="$key" '
        /^summary:/ { total = $6 + $7 }
        /^ob=/ { ob = substr($0, 4) }
        /^fn=/ { fn = substr($0, 4) }
        /^cob=/ { cob = substr($0, 5) }
        /^cfn=/ { callee = (cob != "" ? cob : ob); cob = ""; next }
        /^calls=/ { pending = 1; next }
        /^[0-9+-]/ {
            if (pending && callee == synth && ob != synth && fn !~ /connectPort/) inSynth += $6 + $7
            pending = 0
        }
        END { printf "%s %d %d\n", key, total, inSynth }
    ' "$dump" >>"$work/cache.txt"
}

if command -v valgrind >/dev/null; then
    echo "bench: counting instructions with callgrind" >&2
    hexter=$dssi/hexter.so
    count hexter/wrapped/64 calls wrapped "$hexter" 64 1000 0 0
    count hexter/wrapped/64/events8 calls wrapped "$hexter" 64 1000 8 0
    count hexter/wrapped/64/changes8 calls wrapped "$hexter" 64 1000 0 8
    count hexter/direct/64 calls direct "$hexter" 64 1000 0 0
    count hexter/wrapped/16 calls wrapped "$hexter" 16 4000 0 0
    count hexter/direct/16 calls direct "$hexter" 16 4000 0 0
    count hexter/gui/64 calls gui "$hexter" 64 1000 0 0
    count hexter/nogui/64 calls nogui "$hexter" 64 1000 0 0
    if [[ -n "${DISPLAY:-}" ]]; then
        count hexter/editor/64/changes8 calls editor "$hexter" 64 1000 0 8
    else
        echo "bench: no display and no Xvfb: the editor is not measured" >&2
    fi
    for params in 16 256; do
        null="$(realpath "$bench/synths/w6bench_null_$params.so")"
        count "null$params/wrapped/64" calls wrapped "$null" 64 1000 0 0
        count "null$params/wrapped/64/changes1" calls wrapped "$null" 64 1000 0 1
    done
    amsynth=$dssi/amsynth_dssi.so
    if [[ -f /usr/lib/vst/amsynth_vst.so && -f $amsynth ]]; then
        count amsynth/native/64 calls native /usr/lib/vst/amsynth_vst.so 64 1000 0 0
        count amsynth/wrapped/64 calls wrapped "$amsynth" 64 1000 0 0
        count amsynth/direct/64 calls direct "$amsynth" 64 1000 0 0
    fi
    cache instances/hexter/wrapped many wrapped "$hexter" 128 10
    cache instances/hexter/direct many direct "$hexter" 128 10
    count scan/hexter/wrapped scan wrapped "$hexter" 20
    count scan/hexter/direct scan direct "$hexter" 20
    count scan/hexter/gui scan gui "$hexter" 20
    count scan/hexter/nogui scan nogui "$hexter" 20
else
    echo "bench: valgrind not found, no instruction counts" >&2
fi

echo "bench: timing (at least ${min_time}s per case, the many-instance cases and amsynth's scan 4 times that)" >&2
many_min_time=$(awk -v t="$min_time" 'BEGIN { print 4 * t }')
if ! W6BENCH_MANY_MIN_TIME="$many_min_time" "$bench/w6bench" --benchmark_min_time="$min_time" --benchmark_repetitions=1 \
    --benchmark_out="$work/bench.json" --benchmark_out_format=json >"$work/bench.log" 2>&1; then
    echo "bench: w6bench failed:" >&2
    grep -v "^\s*$" "$work/bench.log" | tail -n 30 >&2
    exit 1
fi

"$bench/w6bench_table" "$work/bench.json" "$counts" "$work/cache.txt"
