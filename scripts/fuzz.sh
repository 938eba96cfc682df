#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) in
# build-fuzz and runs each of them, all at once, for SECONDS (default 600), starting from the
# seed corpora in fuzz/corpus/<name>/. New inputs go to build-fuzz/corpus/<name>/, findings
# to build-fuzz/findings/<name>-*, each fuzzer's log to build-fuzz/logs/<name>.log.
#
#     scripts/fuzz.sh            # ten minutes per fuzzer
#     scripts/fuzz.sh 3600       # an hour
#     scripts/fuzz.sh --smoke    # about 20 seconds each: the test command's run
#
# Ends with one line "fuzz: N passed, M failed" and a non-zero exit on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
if [[ ${1:-} == --smoke ]]; then
    seconds=20
elif [[ -n ${1:-} ]]; then
    if ! [[ $1 =~ ^[0-9]+$ ]] || ((10#$1 == 0)); then
        echo "usage: scripts/fuzz.sh [SECONDS | --smoke]" >&2
        exit 2
    fi
    seconds=$((10#$1))
fi

fuzzers=(config dispatch events chunk convert midi)
dir=build-fuzz
jobs=$(nproc)
jobs=$((jobs > 8 ? 8 : jobs))

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# W6_WERROR=ON in the environment (the test command sets it) makes warnings errors here too.
if ! CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DW6_SANITIZE=address -DW6_FUZZ=ON -DW6_WERROR="${W6_WERROR:-OFF}" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "fuzz: 0 passed, ${#fuzzers[@]} failed"
    exit 1
fi
if ! cmake --build "$dir" -j "$jobs" --target w6_fuzz_all >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "fuzz: 0 passed, ${#fuzzers[@]} failed"
    exit 1
fi

mkdir -p "$dir/corpus" "$dir/findings" "$dir/logs"
rm -rf "$dir/fuzz/run"   # module copies an earlier run left behind
# A leak inside one input is a finding; a slow input (10 s) too.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
# Known faults, reported and waiting for their fix, are listed in fuzz/known-faults.supp.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$PWD/fuzz/known-faults.supp}

pids=()
for name in "${fuzzers[@]}"; do
    mkdir -p "$dir/corpus/$name"
    "$dir/fuzz/w6_fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 \
        -print_final_stats=1 -artifact_prefix="$dir/findings/$name-" \
        "$dir/corpus/$name" "fuzz/corpus/$name" >"$dir/logs/$name.log" 2>&1 &
    pids+=($!)
done

passed=0
failed=0
for i in "${!fuzzers[@]}"; do
    name=${fuzzers[$i]}
    if wait "${pids[$i]}"; then
        runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$dir/logs/$name.log" | grep -Eo '[0-9]+$' || echo "?")
        echo "fuzz $name: ${seconds}s, $runs inputs, no finding"
        passed=$((passed + 1))
    else
        echo "fuzz $name: FINDING (see $dir/logs/$name.log and $dir/findings/$name-*)" >&2
        grep -E 'w6fuzz:|ERROR: |SUMMARY: |runtime error' "$dir/logs/$name.log" | head -n 5 >&2 || true
        failed=$((failed + 1))
    fi
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
