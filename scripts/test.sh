#!/usr/bin/env bash
# Builds and runs every test: once as a plain build, once under AddressSanitizer and
# UndefinedBehaviorSanitizer; the tests that race threads on purpose (label concurrency) also
# run under ThreadSanitizer, built alone; then each fuzzer runs for about 20 seconds so none
# of them can rot. Every stage runs even when an earlier one fails; the closing lines name
# the stages that failed or could not run, and the exit code is non-zero if any did.
#
# HOME and the XDG folders point at a fresh temporary folder for the whole run: synths read
# and write their own files there (amsynth: ~/.local/share/amsynth), so the caller's files
# neither change a result nor get written.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

jobs=$(nproc)
# Everything on, whatever an earlier configure (the demo's) left in the cache.
configure_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DW6_WERROR=ON -DW6_BUILD_TOOLS=ON -DW6_BUILD_TESTS=ON
    -DW6_BUILD_BENCH=ON)
log=$(mktemp)
run_home=$(mktemp -d)
trap 'rm -rf "$log" "$run_home"' EXIT
# The XDG folders are named but not made, as in a home nothing has run in yet: amsynth only
# keeps a bank of its own (which reorders its programs) where its data folder can be made.
mkdir -m 700 "$run_home/runtime"
export HOME=$run_home XDG_CONFIG_HOME=$run_home/.config XDG_DATA_HOME=$run_home/.local/share \
    XDG_CACHE_HOME=$run_home/.cache XDG_STATE_HOME=$run_home/.local/state XDG_RUNTIME_DIR=$run_home/runtime
export W6_WERROR=ON   # scripts/fuzz.sh configures with it too
# This command installs every Debian package the tests load (the packages stage), so a test
# that finds one missing fails here; a plain ctest elsewhere skips it and says so.
export W6_TEST_PACKAGES=required
echo "test: HOME and XDG_* point at $run_home for this run"

passed=0
failed=0
skipped=0
failed_stages=()
skipped_stages=()

# stage NAME COMMAND...: runs it, records it.
stage() {
    local name=$1
    shift
    echo "== $name"
    if "$@"; then
        return 0
    fi
    failed_stages+=("$name")
    return 1
}
not_run() {
    echo "== $1: not run ($2)"
    skipped_stages+=("$1")
}

configure_and_build() {
    local dir=$1 sanitize=$2
    shift 2
    cmake -S . -B "$dir" "${configure_flags[@]}" -DW6_SANITIZE="$sanitize" >/dev/null &&
        cmake --build "$dir" -j "$jobs" "$@"
}

# ctest's summary "NN% tests passed, F tests failed out of T" is added to the tally, less the
# tests it lists as skipped (it counts them among the passed); a run with no test fails.
run_ctest() {
    local dir=$1
    shift
    local rc=0
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 "$@" | tee "$log" || rc=$?
    local line
    line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
    if [[ -z "$line" ]]; then
        echo "test: no tests ran in $dir" >&2
        return 1
    fi
    local fails total skips
    fails=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    skips=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log" || true)
    passed=$((passed + total - fails - skips))
    failed=$((failed + fails))
    skipped=$((skipped + skips))
    ((rc == 0 && fails == 0))
}

# The test executables that carry the label concurrency, read from the tests' CMake files,
# so the ThreadSanitizer build makes only those (and what they depend on).
concurrency_targets() {
    local text
    text=$(find tests -name CMakeLists.txt -print0 | xargs -0 cat | tr '\n' ' ')
    {
        grep -oE '(gtest_discover_tests|add_test)\([^)]*\)' <<<"$text" | grep -E 'LABELS[^)]*concurrency' |
            sed -E 's/^(gtest_discover_tests|add_test)\( *(NAME +)?([A-Za-z0-9_.-]+).*/\3/'
        # The editor tests are declared through a helper that takes the label second.
        grep -oE 'w6_add_gui_tests\( *[A-Za-z0-9_]+ +"?[A-Za-z-]*concurrency' <<<"$text" |
            sed -E 's/^w6_add_gui_tests\( *([A-Za-z0-9_]+).*/\1/'
    } | sort -u
}

run_fuzz() {
    local rc=0
    scripts/fuzz.sh --smoke | tee "$log" || rc=$?
    local line
    line=$(grep -E '^fuzz: [0-9]+ passed, [0-9]+ failed' "$log" | tail -n 1 || true)
    if [[ -z "$line" ]]; then
        echo "test: the fuzzers did not report" >&2
        failed=$((failed + 1))
        return 1
    fi
    passed=$((passed + $(sed -E 's/^fuzz: ([0-9]+) passed.*/\1/' <<<"$line")))
    failed=$((failed + $(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")))
    ((rc == 0))
}

if ! stage "packages" scripts/bootstrap.sh test; then
    echo "test: going on with what is installed" >&2
fi

if stage "plain build" configure_and_build build ""; then
    stage "plain tests" run_ctest build
else
    not_run "plain tests" "the plain build failed"
fi

if stage "AddressSanitizer + UndefinedBehaviorSanitizer build" configure_and_build build-asan address; then
    stage "AddressSanitizer + UndefinedBehaviorSanitizer tests" run_ctest build-asan
else
    not_run "AddressSanitizer + UndefinedBehaviorSanitizer tests" "their build failed"
fi

mapfile -t tsan_targets < <(concurrency_targets)
if ((${#tsan_targets[@]} == 0)); then
    not_run "ThreadSanitizer build" "no test carries the label concurrency"
    not_run "ThreadSanitizer concurrency tests" "nothing to run"
elif stage "ThreadSanitizer build: ${tsan_targets[*]}" configure_and_build build-tsan thread --target "${tsan_targets[@]}"; then
    stage "ThreadSanitizer concurrency tests" run_ctest build-tsan -L concurrency
else
    not_run "ThreadSanitizer concurrency tests" "their build failed"
fi

stage "fuzzers, short run" run_fuzz

echo
if ((${#failed_stages[@]} > 0)); then
    echo "test: stages that failed: $(printf '%s; ' "${failed_stages[@]}" | sed 's/; $//')"
fi
if ((${#skipped_stages[@]} > 0)); then
    echo "test: stages that did not run: $(printf '%s; ' "${skipped_stages[@]}" | sed 's/; $//')"
fi
if ((${#failed_stages[@]} == 0 && ${#skipped_stages[@]} == 0)); then
    echo "test: every stage ran and passed"
fi
echo "total: $passed passed, $failed failed, $skipped skipped"
((${#failed_stages[@]} == 0 && ${#skipped_stages[@]} == 0))
