#!/bin/sh
# Ardour's VST scanner on a copy of the module that wraps LIBRARY: its has_editor must be
# EXPECTED (1 where the synth has its own GUI, 0 where it has none).
#   scan_has_editor.sh MODULE LIBRARY EXPECTED
# The scanner or the synth missing: skipped, or a failure under the test command
# (tests/test_packages.sh).
set -u
. "$(dirname "$0")/../test_packages.sh"
module=$1 library=$2 expected=$3
bin=/usr/lib/ardour7/ardour-vst-scanner
[ -x "$bin" ] || missing_package "no $bin"
[ -e "$library" ] || missing_package "no $library"
work=$(mktemp -d "${TMPDIR:-/tmp}/w6dssi-editor-scan-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"
mkdir -p "$HOME"
cp "$module" "$work/wrapped.so" || exit 1
printf 'filename "%s"\nindex 0\n' "$library" > "$work/wrapped.cfg"
out=$(LD_LIBRARY_PATH=/usr/lib/ardour7 timeout 120 "$bin" -v -f "$work/wrapped.so" 2>&1)
echo "$out"
echo "$out" | grep -q "<VST2Info .*has_editor=\"$expected\"" || { echo "FAIL: has_editor is not $expected"; exit 1; }
echo "PASS: has_editor=\"$expected\""
