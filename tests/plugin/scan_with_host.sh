#!/bin/sh
# Runs one real host's plug-in scanner on a copy of the module that wraps LIBRARY (or
# nothing, for an empty LIBRARY) and checks that the scanner found the plug-in.
#   scan_with_host.sh ardour|qtractor|muse MODULE LIBRARY NAME_PART [CFG_LINE]
# NAME_PART is a part of the effect name the scanner must report (names carry versions);
# CFG_LINE, when given, is one more line of the configuration (a configure entry).
# A scanner missing: skipped, or a failure under the test command (tests/test_packages.sh).
set -u
. "$(dirname "$0")/../test_packages.sh"
scanner=$1 module=$2 library=$3 expected=$4 more=${5:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/w6dssi-scan-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
# Scanners write caches and settings under the home directory: keep them in the sandbox.
export HOME="$work/home" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"
mkdir -p "$HOME"
cp "$module" "$work/wrapped.so" || exit 1
if [ -n "$library" ]; then
    printf 'filename "%s"\nindex 0\n' "$library" > "$work/wrapped.cfg"
    [ -z "$more" ] || printf '%s\n' "$more" >> "$work/wrapped.cfg"
fi

fail() { echo "FAIL: $*"; exit 1; }

case $scanner in
ardour)
    bin=/usr/lib/ardour7/ardour-vst-scanner
    [ -x "$bin" ] || missing_package "no $bin"
    # It answers 0 whatever happened: what it printed is the verdict.
    out=$(LD_LIBRARY_PATH=/usr/lib/ardour7 timeout 120 "$bin" -v -f "$work/wrapped.so" 2>&1)
    echo "$out"
    echo "$out" | grep -F "Found Plugin:" | grep -qF "$expected" || fail "ardour found no '$expected'"
    ;;
qtractor)
    bin=/usr/lib/x86_64-linux-gnu/qtractor/qtractor_plugin_scan
    [ -x "$bin" ] || missing_package "no $bin"
    out=$(echo "VST:$work/wrapped.so" | timeout 120 "$bin" 2>&1) || fail "qtractor scanner exited $?"
    echo "$out"
    [ "$(echo "$out" | grep -c '^VST|')" -eq 1 ] || fail "qtractor listed no single VST line"
    echo "$out" | grep '^VST|' | grep -qF "$expected" || fail "qtractor did not name '$expected'"
    echo "$out" | grep '^VST|' | grep -qF "|0:2|" || fail "qtractor saw other than 0 inputs, 2 outputs"
    ;;
muse)
    bin=$(command -v muse_plugin_scan) || missing_package "no muse_plugin_scan"
    # It writes into an existing file only.
    : > "$work/out.xml"
    timeout 120 "$bin" -t 16 -f "$work/wrapped.so" -o "$work/out.xml" -p || fail "muse scanner exited $?"
    cat "$work/out.xml"
    grep -qF "<plugin file=\"$work/wrapped.so\"" "$work/out.xml" || fail "muse listed no plug-in"
    grep -F "<name>" "$work/out.xml" | grep -qF "$expected" || fail "muse did not name '$expected'"
    ;;
*)
    fail "unknown scanner $scanner"
    ;;
esac
echo "PASS: $scanner found '$expected'"
