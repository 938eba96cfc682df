#!/bin/sh
# What Ardour's generic editor is told of a wrapped synth's parameters: its Lua session
# loads a copy of the module wrapping LIBRARY and prints each parameter's label, range and
# kind, which must hold every line of EXPECTED (a file of fixed strings).
#   ardour_view.sh MODULE LIBRARY EXPECTED
# Ardour missing: skipped, or a failure under the test command (tests/test_packages.sh).
set -u
. "$(dirname "$0")/../test_packages.sh"
module=$1 library=$2 expected=$3
scanner=/usr/lib/ardour7/ardour-vst-scanner
session=/usr/lib/ardour7/luasession
[ -x "$scanner" ] && [ -x "$session" ] || missing_package "no Ardour 7"

work=$(mktemp -d "${TMPDIR:-/tmp}/w6dssi-ardour-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
# The defaults under HOME: the scanner and the session must agree on the cache folder.
export HOME="$work/home" XDG_CACHE_HOME="$work/home/.cache" XDG_CONFIG_HOME="$work/home/.config"
export LXVST_PATH="$work/vst" VST_PATH="$work/vst"
export ARDOUR_CONFIG_PATH=/etc/ardour7 ARDOUR_DATA_PATH=/usr/share/ardour7 ARDOUR_DLL_PATH=/usr/lib/ardour7
export LD_LIBRARY_PATH=/usr/lib/ardour7
mkdir -p "$HOME" "$work/vst"
cp "$module" "$work/vst/wrapped.so" || exit 1
printf 'filename "%s"\nindex 0\n' "$library" > "$work/vst/wrapped.cfg"
# The session finds VST plug-ins only through the scanner's cache, and takes a cache entry
# only when it is newer than the module by the second: the copy is dated a minute back.
touch -d '1 minute ago' "$work/vst/wrapped.so"
timeout 120 "$scanner" -f "$work/vst/wrapped.so" > "$work/scan.log" 2>&1
name=$(sed -n "s/.*Found Plugin: '[^']*' //p" "$work/scan.log" | head -n 1)
[ -n "$name" ] || { cat "$work/scan.log"; echo "FAIL: the scanner named no plug-in"; exit 1; }
cat > "$work/view.lua" <<LUA
AudioEngine:set_backend ("None (Dummy)", "", "")
AudioEngine:start (false)
local s = create_session ("$work/session", "view", 48000)
local proc = ARDOUR.LuaAPI.new_plugin (s, "$name", ARDOUR.PluginType.LXVST, "")
assert (not proc:isnil (), "Ardour could not load $name")
local plug = proc:to_insert ():plugin (0)
for i = 0, plug:parameter_count () - 1 do
  local _, t = plug:get_parameter_descriptor (i, ARDOUR.ParameterDescriptor ())
  local d = t[2]
  print (string.format ("param %d|%s|%g..%g|toggled=%s", i, d.label, d.lower, d.upper, tostring (d.toggled)))
end
close_session ()
LUA
out=$(timeout 180 "$session" "$work/view.lua" 2>&1)
echo "$out" | grep -E "Error|assert" | head -n 5
echo "$out" | grep '^param '
status=0
while IFS= read -r line; do
    [ -z "$line" ] && continue
    echo "$out" | grep -qxF "$line" || { echo "FAIL: Ardour does not show: $line"; status=1; }
done < "$expected"
[ $status -eq 0 ] && echo "PASS: Ardour shows every expected parameter of $name"
exit $status
