#!/usr/bin/env bash
# Installs the Debian packages that are missing, nothing from anywhere else. As root it runs
# apt-get; otherwise it prints the exact line to run and stops.
#
#     scripts/bootstrap.sh build    # what the build needs, and what the demo uses (scripts/demo.sh)
#     scripts/bootstrap.sh test     # the build set and what the tests load and run (scripts/test.sh)
#
# Without an argument: the test set.
set -euo pipefail

# The module, the example synth and the tools; the demo plays the example synth it builds
# and draws its spectrogram with sox.
build_packages=(
    cmake g++ make pkg-config
    ladspa-sdk dssi-dev libasound2-dev
    libcli11-dev libsndfile1-dev nlohmann-json3-dev
    liblo-dev libx11-dev libxcb1-dev help2man
    sox
)
# The test and benchmark frameworks, real plug-ins and hosts the tests load, the sanitizer
# and fuzzer toolchain, a virtual display for the editor tests and screenshots, a soundfont
# for fluidsynth-dssi, and what builds and checks the Debian package (lintian judges it as
# Debian's archive would).
test_packages=(
    libgtest-dev libgmock-dev libbenchmark-dev
    hexter xsynth-dssi whysynth wsynth-dssi amsynth fluidsynth-dssi
    dssi-example-plugins dssi-utils dpf-plugins-dssi
    ardour qtractor muse
    clang clang-format libclang-rt-14-dev valgrind
    xvfb x11-utils x11-apps imagemagick xdotool
    timgm6mb-soundfont
    dpkg-dev file lintian
)

set_name=${1:-test}
case $set_name in
build) wanted=("${build_packages[@]}") ;;
test) wanted=("${build_packages[@]}" "${test_packages[@]}") ;;
*)
    echo "usage: scripts/bootstrap.sh [build | test]" >&2
    exit 2
    ;;
esac

missing=()
for pkg in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

if ((${#missing[@]} == 0)); then
    exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
    echo "bootstrap: the $set_name set misses these Debian packages: ${missing[*]}" >&2
    echo "bootstrap: install them with:" >&2
    echo "    sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
fi

echo "bootstrap: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -q >&2
apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
