#!/bin/sh
# An Ardour session with two synths of the shell: saved, it reopens with their state through
# the shell, and through per-synth copies of the same synths in place of the shell (the ids
# are the same, so a project made with one opens with the other).
#   ardour_session.sh MODULE
# Skipped (77) where Ardour or the synths are missing.
set -u
. "$(dirname "$0")/ardour_common.sh"
ardour_sandbox "$1" hexter xsynth-dssi
mkdir -p "$work/copies"
for synth in hexter xsynth-dssi; do
    cp "$module" "$work/copies/$synth.so" || exit 1
    printf 'filename /usr/lib/dssi/%s.so\nindex 0\n' "$synth" > "$work/copies/$synth.cfg"
done
ardour_scan "$work/shell/w6dssi-synths.so" "$work/copies/hexter.so" "$work/copies/xsynth-dssi.so"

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
