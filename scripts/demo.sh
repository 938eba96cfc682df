#!/usr/bin/env bash
# The main command: installs what is missing of the build set (Debian packages only,
# scripts/bootstrap.sh build), builds the module, the example synth and the tools in build/,
# wraps the example synth with w6wrap under build/demo/, renders the bundled MIDI file
# through the wrapper with w6host, and draws a spectrogram of the result with sox.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh build
# Only what the demo runs: the tests and benchmarks need the test set (scripts/test.sh).
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DW6_BUILD_TOOLS=ON -DW6_BUILD_TESTS=OFF -DW6_BUILD_BENCH=OFF \
    >/dev/null
cmake --build build -j "$(nproc)" --target w6dssi w6synth w6host w6wrap

demo=build/demo
wav=$demo/demo.wav
png=$demo/demo.png
# A real copy of the module with its .cfg, as hosts will load it from ~/.vst.
build/tools/w6wrap make build/examples/w6synth.so --into "$demo" --module build/plugin/w6dssi.so
echo
build/tools/w6host render "$demo/w6synth.so" --midi tools/data/demo.mid -o "$wav"
# sox's title font draws a full stop at mid height ("demo•mid"): the title holds none.
sox -V1 "$wav" -n spectrogram -t "The demo piece: w6synth played through w6dssi" -o "$png"
echo
echo "WAV:         $(realpath "$wav")"
echo "spectrogram: $(realpath "$png")"
echo
echo "Next: every DSSI synth in your DAW from one shell (hosts that load VST 2 shells), or a copy each:"
echo "    build/tools/w6wrap make --shell       # into ~/.vst, which hosts scan; installing puts one in lib/vst"
echo "    build/tools/w6wrap list"
echo "    build/tools/w6wrap make --all         # a copy and .cfg per synth, for hosts without shells"
