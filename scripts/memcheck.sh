#!/usr/bin/env bash
# valgrind memcheck over a host's whole life with the module wrapping each DSSI synth:
# create, open, sample rate and block size, resume, notes, parameter changes, program
# changes, state chunk save and restore, suspend, close (tests/reliability/lifecycle_driver.cpp).
# A synth passes when valgrind reports no error and no definitely lost bytes. What comes
# from inside the hosted plug-ins themselves is suppressed, by name, in
# tests/reliability/valgrind.supp.
#
#     scripts/memcheck.sh                      # every Debian DSSI synth and the example synth
#     scripts/memcheck.sh LIBRARY[:INDEX]...   # just these
#     scripts/memcheck.sh --driver D --module M LIBRARY...   # with binaries built elsewhere
#
# Without --driver and --module it builds them in build-rel. Logs go to the build folder's
# memcheck/ directory. Ends with "memcheck: N passed, M failed".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

driver=""
module=""
libraries=()
while (($# > 0)); do
    case $1 in
    --driver) driver=$2; shift 2 ;;
    --module) module=$2; shift 2 ;;
    -h | --help) sed -n '2,15p' "$0"; exit 0 ;;
    *) libraries+=("$1"); shift ;;
    esac
done

if ! command -v valgrind >/dev/null; then
    echo "memcheck: valgrind is not installed (Debian package valgrind)" >&2
    exit 1
fi

build=build-rel
if [[ -z $driver || -z $module ]]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j "$(nproc)" --target w6_lifecycle_driver w6dssi w6synth >/dev/null
    driver=$root/$build/tests/reliability/w6_lifecycle_driver
    module=$root/$build/plugin/w6dssi.so
fi
logs=$(dirname "$driver")/memcheck
mkdir -p "$logs"

if ((${#libraries[@]} == 0)); then
    libraries=(
        /usr/lib/dssi/hexter.so
        /usr/lib/dssi/xsynth-dssi.so
        /usr/lib/dssi/whysynth.so
        /usr/lib/dssi/wsynth-dssi.so
        /usr/lib/dssi/amsynth_dssi.so
        /usr/lib/dssi/fluidsynth-dssi.so
        /usr/lib/x86_64-linux-gnu/dssi/karplong.so
        /usr/lib/x86_64-linux-gnu/dssi/trivial_synth.so
        /usr/lib/x86_64-linux-gnu/dssi/less_trivial_synth.so
        /usr/lib/x86_64-linux-gnu/dssi/trivial_sampler.so
        /usr/lib/dssi/Kars-dssi.so
        /usr/lib/dssi/Nekobi-dssi.so
        /usr/lib/dssi/3BandEQ-dssi.so
        "$root/$build/examples/w6synth.so"
    )
fi

# One library under valgrind; the verdict is its exit code (99: valgrind found something).
check() {
    local entry=$1 library index name log
    library=${entry%%:*}
    index=0
    [[ $entry == *:* ]] && index=${entry##*:}
    name=$(basename "$library" .so)-$index
    log=$logs/$name.log
    if [[ ! -e $library ]]; then
        echo "memcheck $name: MISSING $library"
        return 1
    fi
    local rc=0
    valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
        --show-leak-kinds=definite --errors-for-leak-kinds=definite \
        --suppressions="$root/tests/reliability/valgrind.supp" --gen-suppressions=all \
        --num-callers=30 --log-file="$log" \
        "$driver" "$module" "$library" "$index" >"$log.out" 2>&1 || rc=$?
    if ((rc == 0)); then
        # The driver's own line; synths print lines of their own around it.
        echo "memcheck $name: clean ($(grep -m 1 ' parameters, .* programs$' "$log.out" || true))"
        return 0
    fi
    echo "memcheck $name: FAILED (exit $rc; see $log)"
    grep -E 'ERROR SUMMARY|definitely lost' "$log" | sed 's/^==[0-9]*== /    /' || true
    sed 's/^/    /' "$log.out" | head -n 5
    return 1
}

# All at once: each run is single-threaded and mostly waits on valgrind's CPU.
pids=()
outs=()
for entry in "${libraries[@]}"; do
    out=$(mktemp)
    check "$entry" >"$out" 2>&1 &
    pids+=($!)
    outs+=("$out")
done
passed=0
failed=0
for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
    cat "${outs[$i]}"
    rm -f "${outs[$i]}"
done
echo "memcheck: $passed passed, $failed failed"
((failed == 0))
