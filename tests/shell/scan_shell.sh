#!/bin/sh
# Runs one real host's plug-in scanner on a shell (a copy of the module with a .cfg that says
# shell) and checks that it found every name given, each once.
#   scan_shell.sh ardour|qtractor|muse MODULE NAME...
# Exits 77 (skipped) when the scanner is not installed.
set -u
scanner=$1 module=$2
shift 2

work=$(mktemp -d "${TMPDIR:-/tmp}/w6dssi-shell-scan-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
# Scanners write caches and settings under the home directory: keep them in the sandbox.
export HOME="$work/home" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"
export DSSI_PATH=/usr/lib/dssi:/usr/lib/x86_64-linux-gnu/dssi
mkdir -p "$HOME"
cp "$module" "$work/w6dssi-synths.so" || exit 1
printf 'shell\n' > "$work/w6dssi-synths.cfg"

fail() { echo "FAIL: $*"; exit 1; }

case $scanner in
ardour)
    bin=/usr/lib/ardour7/ardour-vst-scanner
    [ -x "$bin" ] || { echo "no $bin"; exit 77; }
    out=$(LD_LIBRARY_PATH=/usr/lib/ardour7 timeout 120 "$bin" -v -f "$work/w6dssi-synths.so" 2>&1)
    echo "$out"
    echo "$out" | grep -qF "VST Shell Plugin" || fail "ardour did not take it for a shell"
    # "Found Plugin: 'ID' NAME": the name ends the line.
    found=$(echo "$out" | grep -F "Found Plugin:" | sed 's/$/<</')
    before="' " after="<<"
    ;;
qtractor)
    bin=/usr/lib/x86_64-linux-gnu/qtractor/qtractor_plugin_scan
    [ -x "$bin" ] || { echo "no $bin"; exit 77; }
    out=$(echo "VST:$work/w6dssi-synths.so" | timeout 120 "$bin" 2>&1) || fail "qtractor scanner exited $?"
    echo "$out"
    found=$(echo "$out" | grep '^VST|')
    echo "$found" | grep -v -qF "|0:2|" && fail "qtractor saw other than 0 inputs, 2 outputs"
    before="VST|" after="|"
    ;;
muse)
    bin=$(command -v muse_plugin_scan) || { echo "no muse_plugin_scan"; exit 77; }
    : > "$work/out.xml"
    timeout 120 "$bin" -t 16 -f "$work/w6dssi-synths.so" -o "$work/out.xml" -p || fail "muse scanner exited $?"
    cat "$work/out.xml"
    found=$(grep -F "<name>" "$work/out.xml")
    before="<name>" after="</name>"
    ;;
*)
    fail "unknown scanner $scanner"
    ;;
esac
[ "$(echo "$found" | grep -c .)" -eq $# ] || fail "$scanner found $(echo "$found" | grep -c .) plug-ins, not $#"
for name in "$@"; do
    [ "$(echo "$found" | grep -cF -- "$before$name$after")" -eq 1 ] || fail "$scanner did not list '$name' once"
done
echo "PASS: $scanner listed the $# synths of the shell"
