#!/usr/bin/env bash
# Builds and runs every test: once as a plain build, once under AddressSanitizer and
# UndefinedBehaviorSanitizer; the tests that race threads on purpose also run under
# ThreadSanitizer; then each fuzzer runs for about 20 seconds so none of them can rot.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
jobs=$(nproc)
passed=0
failed=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT

run_suite() {
    local dir=$1 sanitize=$2; shift 2
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DW6_SANITIZE="$sanitize" >/dev/null
    cmake --build "$dir" -j "$jobs"
    local rc=0
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 "$@" | tee "$log" || rc=$?
    # ctest's own summary: "NN% tests passed, F tests failed out of T"
    local line total fails
    line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
    if [[ -z "$line" ]]; then
        echo "test: no tests ran in $dir" >&2
        exit 1
    fi
    fails=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + total - fails))
    failed=$((failed + fails))
    if ((rc != 0 || fails != 0)); then
        echo "total: $passed passed, $failed failed"
        exit 1
    fi
}

echo "== plain build"
run_suite build ""
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
run_suite build-asan address
echo "== ThreadSanitizer build: concurrency tests"
run_suite build-tsan thread -L concurrency
echo "== fuzzers, short run"
rc=0
scripts/fuzz.sh --smoke | tee "$log" || rc=$?
line=$(grep -E '^fuzz: [0-9]+ passed, [0-9]+ failed' "$log" | tail -n 1 || true)
if [[ -z "$line" ]]; then
    echo "test: the fuzzers did not report" >&2
    failed=$((failed + 1))
else
    passed=$((passed + $(sed -E 's/^fuzz: ([0-9]+) passed.*/\1/' <<<"$line")))
    failed=$((failed + $(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")))
fi
if ((rc != 0 || failed != 0)); then
    echo "total: $passed passed, $failed failed"
    exit 1
fi

echo "total: $passed passed, $failed failed"
