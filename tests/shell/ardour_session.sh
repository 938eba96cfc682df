#!/bin/sh
# An Ardour session with two synths of the shell: saved, it reopens with their state through
# the shell, and through per-synth copies of the same synths in place of the shell (the ids
# are the same, so a project made with one opens with the other).
#   ardour_session.sh MODULE
# Exits 77 (skipped) when Ardour is not installed.
set -u
module=$1
scanner=/usr/lib/ardour7/ardour-vst-scanner
luasession=/usr/lib/ardour7/luasession
[ -x "$scanner" ] && [ -x "$luasession" ] || { echo "no Ardour 7"; exit 77; }
for synth in hexter xsynth-dssi; do
    [ -r "/usr/lib/dssi/$synth.so" ] || { echo "no /usr/lib/dssi/$synth.so"; exit 77; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/w6dssi-ardour-shell-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CACHE_HOME="$work/home/.cache" XDG_CONFIG_HOME="$work/home/.config"
export ARDOUR_CONFIG_PATH=/etc/ardour7 ARDOUR_DATA_PATH=/usr/share/ardour7 ARDOUR_DLL_PATH=/usr/lib/ardour7
export LD_LIBRARY_PATH=/usr/lib/ardour7 DSSI_PATH=/usr/lib/dssi
mkdir -p "$HOME" "$work/shell" "$work/copies"
fail() { echo "FAIL: $*"; exit 1; }

# The session takes a scanner's cache entry only when it is newer than the module by the
# second: the modules are dated a minute back.
cp "$module" "$work/shell/w6dssi-synths.so" || exit 1
printf 'shell\n' > "$work/shell/w6dssi-synths.cfg"
for synth in hexter xsynth-dssi; do
    cp "$module" "$work/copies/$synth.so" || exit 1
    printf 'filename /usr/lib/dssi/%s.so\nindex 0\n' "$synth" > "$work/copies/$synth.cfg"
done
touch -d '1 minute ago' "$work/shell/w6dssi-synths.so" "$work/copies/hexter.so" "$work/copies/xsynth-dssi.so"
for file in "$work/shell/w6dssi-synths.so" "$work/copies/hexter.so" "$work/copies/xsynth-dssi.so"; do
    timeout 120 "$scanner" -f "$file" > "$work/scan.log" 2>&1 || { cat "$work/scan.log"; fail "scanner on $file"; }
done

cat > "$work/make.lua" <<LUA
AudioEngine:set_backend ("None (Dummy)", "", "")
AudioEngine:start (false)
local s = create_session ("$work/session", "shell", 48000)
assert (s, "no session")
local track = s:new_audio_track (2, 2, nil, 1, "t", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true):front ()
local values = {0.25, 0.75}
for i, name in ipairs ({"hexter DX7 emulation (v1.1.1)", "Xsynth DSSI plugin"}) do
  local proc = ARDOUR.LuaAPI.new_plugin (s, name, ARDOUR.PluginType.LXVST, "")
  assert (not proc:isnil (), "Ardour could not load " .. name)
  assert (track:add_processor_by_index (proc, 0, nil, true) == 0, "could not add " .. name)
  ARDOUR.LuaAPI.set_processor_param (proc, 0, values[i])
end
s:save_state ("", false, false, false, false, false)
close_session ()
LUA
cat > "$work/open.lua" <<LUA
AudioEngine:set_backend ("None (Dummy)", "", "")
AudioEngine:start (false)
local s = load_session ("$work/session", "shell")
assert (s, "no session")
for r in s:get_routes ():iter () do
  local i = 0
  while not r:nth_plugin (i):isnil () do
    local proc = r:nth_plugin (i)
    print (string.format ("got|%s|%g", proc:display_name (), ARDOUR.LuaAPI.get_processor_param (proc, 0, true)))
    i = i + 1
  end
end
close_session ()
LUA

LXVST_PATH="$work/shell" VST_PATH="$work/shell" timeout 180 "$luasession" "$work/make.lua" > "$work/make.log" 2>&1
grep -E "Error|assert" "$work/make.log" && fail "Ardour could not make the session"
for side in shell copies; do
    out=$(LXVST_PATH="$work/$side" VST_PATH="$work/$side" timeout 180 "$luasession" "$work/open.lua" 2>&1)
    echo "$out" | grep -E "^got\||Error"
    for line in "got|hexter DX7 emulation (v1.1.1)|0.25" "got|Xsynth DSSI plugin|0.75"; do
        echo "$out" | grep -qxF "$line" || fail "reopened with the $side, Ardour does not show: $line"
    done
done
echo "PASS: the session reopens with both synths' state, through the shell and through copies"
