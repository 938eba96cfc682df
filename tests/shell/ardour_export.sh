#!/bin/sh
# An Ardour session with two MIDI tracks, each with another synth of the shell and a MIDI
# region of notes of its own, exported by Ardour's headless exporter: both synths are heard,
# each in its own seconds of the session; and exported alone (the other track muted), a track
# is heard in its seconds only, so that each part is that track's synth.
#   ardour_export.sh MODULE
# Skipped (77) where Ardour, its exporter, sox or the synths are missing.
set -u
. "$(dirname "$0")/ardour_common.sh"
exporter=/usr/bin/ardour7-export
[ -x "$exporter" ] || missing_package "no $exporter"
command -v sox > /dev/null || missing_package "no sox"
ardour_sandbox "$1" hexter amsynth_dssi
ardour_scan "$work/shell/w6dssi-synths.so"

# A new session plays 120 beats a minute: track i's notes (beats 4(i-1) to 4(i-1)+2) sound from
# second 2(i-1) to 2(i-1)+1. Lua cannot make a MIDI region from nothing: bouncing the empty
# track before its synth (nil_proc: no processing) gives one, which the notes then fill.
cat > "$work/make.lua" <<LUA
AudioEngine:set_backend ("None (Dummy)", "", "")
AudioEngine:start (false)
local s = create_session ("$work/session", "both", 48000)
assert (s, "no session")
local rate = s:nominal_sample_rate ()
local tracks = {}
for i, name in ipairs ({"hexter DX7 emulation (v1.1.1)", "amsynth DSSI plugin"}) do
  local info = ARDOUR.LuaAPI.new_plugin_info (name, ARDOUR.PluginType.LXVST)
  assert (not info:isnil (), "Ardour does not list " .. name)
  local track = s:new_midi_track (ARDOUR.ChanCount (ARDOUR.DataType ("midi"), 1), ARDOUR.ChanCount (ARDOUR.DataType ("audio"), 2),
    false, info, nil, nil, 1, "synth" .. i, ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false):front ()
  assert (not track:isnil (), "no track for " .. name)
  assert (track:nth_plugin (0):display_name () == name, "track " .. i .. " does not hold " .. name)
  local region = track:bounce_range (0, 4 * rate, ARDOUR.InterThreadInfo (), ARDOUR.LuaAPI.nil_proc (), false, "notes" .. i, false)
  assert (not region:isnil (), "no MIDI region for " .. name)
  local model = region:to_midiregion ():midi_source (0):model ()
  local notes = model:new_note_diff_command ("notes")
  for k = 0, 3 do
    notes:add (ARDOUR.LuaAPI.new_noteptr (1, Temporal.Beats (4 * (i - 1) + k // 2, 0), Temporal.Beats (1, 0), 60 + 4 * k, 100))
  end
  model:apply_command (s, notes)
  assert (ARDOUR.LuaAPI.note_list (model):size () == 4, "the notes did not reach the region of " .. name)
  track:playlist ():add_region (region, Temporal.timepos_t (0), 1, false, 0, 0, false)
  tracks[i] = track
end
s:save_state ("", false, false, false, false, false)
for i, alone in ipairs (tracks) do
  for _, track in ipairs (tracks) do
    track:mute_control ():set_value (track == alone and 0 or 1, PBD.GroupControlDisposition.NoGroup)
  end
  -- Controls change in the process callback.
  ARDOUR.LuaAPI.wait_for_process_callback (4, 1000)
  s:save_state ("alone" .. i, false, false, false, false, false)
end
close_session ()
LUA
LXVST_PATH="$work/shell" VST_PATH="$work/shell" timeout 180 "$luasession" "$work/make.lua" > "$work/make.log" 2>&1 ||
    { cat "$work/make.log"; fail "Ardour could not make the session"; }
grep -E "Error|assert" "$work/make.log" && fail "Ardour could not make the session"

# ardour7-export exports the session range, which Lua cannot set: four seconds (a new session
# counts 282240000 ticks a second), written into each snapshot.
range='<Locations><Location id="999999" name="session" start="a0" end="a1128960000" flags="IsSessionRange" locked="0" timestamp="0" cue="0"/></Locations>'
rms() { sox "$1" -n trim "$2" 0.9 stat 2>&1 | awk '/^RMS +amplitude/ { print $3 }'; }
check() {   # FILE SECONDS heard|quiet WHAT
    level=$(rms "$1" "$2")
    echo "$(basename "$1") from second $2: RMS $level ($4)"
    case $3 in
    heard) awk -v l="$level" 'BEGIN { exit !(l > 0.01) }' || fail "$4 not heard in $(basename "$1") (RMS $level)" ;;
    quiet) awk -v l="$level" 'BEGIN { exit !(l < 0.001) }' || fail "$4 heard in $(basename "$1") (RMS $level)" ;;
    esac
}
for snapshot in both alone1 alone2; do
    grep -q '<Locations/>' "$work/session/$snapshot.ardour" || fail "no empty Locations in $snapshot.ardour"
    sed -i "s#<Locations/>#$range#" "$work/session/$snapshot.ardour"
    # Ardour 7.3's exporter now and then aborts as it ends, freeing its export channels twice
    # (ARDOUR::PortExportChannel's destructor, seen as often with an empty session and no
    # plug-in at all): tried again, a few times, for that abort only.
    for try in 1 2 3 4 5; do
        LXVST_PATH="$work/shell" VST_PATH="$work/shell" timeout 180 "$exporter" -o "$work/$snapshot.wav" "$work/session" \
            "$snapshot" > "$work/export.log" 2>&1
        code=$?
        [ $code -eq 134 ] || break
        echo "ardour7-export of $snapshot aborted (try $try)"
    done
    [ "$code" -eq 0 ] || { cat "$work/export.log"; fail "ardour7-export of $snapshot exited $code"; }
done
check "$work/both.wav" 0.05 heard "hexter"
check "$work/both.wav" 2.05 heard "amsynth"
check "$work/alone1.wav" 0.05 heard "hexter alone"
check "$work/alone1.wav" 2.05 quiet "amsynth muted"
check "$work/alone2.wav" 0.05 quiet "hexter muted"
check "$work/alone2.wav" 2.05 heard "amsynth alone"
echo "PASS: Ardour exports both synths of the shell, each in its own track's part"
