#!/bin/sh
# An Ardour session with two MIDI tracks, exported by Ardour's headless exporter: one plays a
# copy whose synth runs in a helper process and crashes in run_synth at its first call (the
# fault fixture's segv_run, "After" 0), the other a copy of hexter in Ardour's own process.
# The exporter lives (exits 0), the file holds the whole session range, hexter is heard, the
# crashing track is silent (had its synth played, its steady level would be there), and no
# helper is left once the exporter has ended.
#   ardour_crash.sh MODULE HELPER FAULTS
# Skipped (77) where Ardour, its exporter, sox or hexter are missing.
set -u
. "$(dirname "$0")/../shell/ardour_common.sh"
exporter=/usr/bin/ardour7-export
[ -x "$exporter" ] || missing_package "no $exporter"
command -v sox > /dev/null || missing_package "no sox"
ardour_sandbox "$1" hexter
# segv_run's descriptor index: its place in the fixture's enum of faults.
index=$(awk '/enum Fault/ { on = 1; next }
    on { sub(/\/\/.*/, ""); n = split($0, w, /[ ,]+/)
         for (i = 1; i <= n; i++) if (w[i] != "") { if (w[i] == "SEGV_RUN") { print k; exit } k++ } }' \
    "$(dirname "$0")/../fixtures/separate/w6fx_faults.h")
[ -n "$index" ] || fail "no SEGV_RUN in w6fx_faults.h"
# The helper is a copy of this test's own, so that a left one is told apart from the helpers
# of tests running beside it.
copies="$work/copies"
mkdir -p "$copies" "$work/bin" || exit 1
cp "$2" "$work/bin/w6dssi-helper" || exit 1
helper="$work/bin/w6dssi-helper"
cp "$1" "$copies/crashing.so" && cp "$1" "$copies/hexter.so" || exit 1
printf 'filename "%s"\nindex %s\nprocess separate\nhelper "%s"\n' "$3" "$index" "$helper" > "$copies/crashing.cfg"
printf 'filename "/usr/lib/dssi/hexter.so"\nindex 0\n' > "$copies/hexter.cfg"
ardour_scan "$copies/crashing.so" "$copies/hexter.so"

left_helpers() {
    for exe in /proc/[0-9]*/exe; do
        [ "$(readlink "$exe" 2> /dev/null)" = "$helper" ] && echo "${exe%/exe}"
    done
}

# A new session plays 120 beats a minute: both tracks' notes sound in the first two seconds.
# The notes fill a region made by bouncing the empty track before its synth, as in the shell's
# export test. "After" (the crashing synth's second parameter) at 0 makes every helper crash
# at its first block, so that the restart the module tries fails again and the track stays
# silent wherever the crash comes (here, as the session plays, or in the exporter).
cat > "$work/make.lua" <<LUA
AudioEngine:set_backend ("None (Dummy)", "", "")
AudioEngine:start (false)
local s = create_session ("$work/session", "crash", 48000)
assert (s, "no session")
local rate = s:nominal_sample_rate ()
for i, name in ipairs ({"segv_run", "hexter DX7 emulation (v1.1.1)"}) do
  local info = ARDOUR.LuaAPI.new_plugin_info (name, ARDOUR.PluginType.LXVST)
  assert (not info:isnil (), "Ardour does not list " .. name)
  local track = s:new_midi_track (ARDOUR.ChanCount (ARDOUR.DataType ("midi"), 1), ARDOUR.ChanCount (ARDOUR.DataType ("audio"), 2),
    false, info, nil, nil, 1, "synth" .. i, ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false):front ()
  assert (not track:isnil (), "no track for " .. name)
  local synth = track:nth_plugin (0)
  assert (synth:display_name () == name, "track " .. i .. " does not hold " .. name)
  if i == 1 then
    assert (ARDOUR.LuaAPI.set_processor_param (synth, 1, 0), "no After on " .. name)
  end
  local region = track:bounce_range (0, 4 * rate, ARDOUR.InterThreadInfo (), ARDOUR.LuaAPI.nil_proc (), false, "notes" .. i, false)
  assert (not region:isnil (), "no MIDI region for " .. name)
  local model = region:to_midiregion ():midi_source (0):model ()
  local notes = model:new_note_diff_command ("notes")
  for k = 0, 3 do
    notes:add (ARDOUR.LuaAPI.new_noteptr (1, Temporal.Beats (k // 2, 0), Temporal.Beats (1, 0), 60 + 4 * k, 100))
  end
  model:apply_command (s, notes)
  assert (ARDOUR.LuaAPI.note_list (model):size () == 4, "the notes did not reach the region of " .. name)
  track:playlist ():add_region (region, Temporal.timepos_t (0), 1, false, 0, 0, false)
end
-- Controls change in the process callback.
ARDOUR.LuaAPI.wait_for_process_callback (4, 1000)
s:save_state ("", false, false, false, false, false)
close_session ()
LUA
LXVST_PATH="$copies" VST_PATH="$copies" timeout 120 "$luasession" "$work/make.lua" > "$work/make.log" 2>&1 ||
    { cat "$work/make.log"; fail "Ardour could not make the session"; }
grep -E "Error|assert" "$work/make.log" && fail "Ardour could not make the session"
[ -z "$(left_helpers)" ] || fail "a helper is left after luasession: $(left_helpers)"

# Four seconds of session range (282240000 ticks a second), which Lua cannot set.
grep -q '<Locations/>' "$work/session/crash.ardour" || fail "no empty Locations in crash.ardour"
sed -i 's#<Locations/>#<Locations><Location id="999999" name="session" start="a0" end="a1128960000" flags="IsSessionRange" locked="0" timestamp="0" cue="0"/></Locations>#' \
    "$work/session/crash.ardour"
# Ardour 7.3's exporter now and then aborts as it ends, also with no plug-in at all (see the
# shell's export test): tried again for that abort only.
for try in 1 2 3 4 5; do
    rm -f "$work/crash.wav"
    LXVST_PATH="$copies" VST_PATH="$copies" timeout 120 "$exporter" -o "$work/crash.wav" "$work/session" crash \
        > "$work/export.log" 2>&1
    code=$?
    [ $code -eq 134 ] || break
    echo "ardour7-export aborted (try $try)"
done
[ "$code" -eq 0 ] || { cat "$work/export.log"; fail "ardour7-export exited $code"; }
[ -z "$(left_helpers)" ] || fail "a helper is left after the export: $(left_helpers)"

samples=$(soxi -s "$work/crash.wav") || fail "no WAV exported"
[ "$samples" -eq $((4 * 48000)) ] || fail "the export holds $samples samples, not the session's $((4 * 48000))"
# Hexter's part without the steady level a playing fault synth adds (Level 0.5 times one more
# than its note-ons so far, on every sample); that level over the whole export, where hexter's own
# offset stays below 0.02.
hexter=$(sox "$work/crash.wav" -n trim 0.05 0.9 highpass 20 stat 2>&1 | awk '/^RMS +amplitude/ { print $3 }')
level=$(sox "$work/crash.wav" -n stat 2>&1 | awk '/^Mean +amplitude/ { print $3 }')
echo "hexter: RMS $hexter; mean of the whole export: $level"
awk -v l="$hexter" 'BEGIN { exit !(l > 0.01) }' || fail "hexter not heard (RMS $hexter)"
awk -v l="$level" 'BEGIN { exit !(l < 0.1 && l > -0.1) }' || fail "the crashing synth was heard (mean $level)"
echo "PASS: Ardour exports a session with a crashing synth whole, hexter heard, no helper left"
