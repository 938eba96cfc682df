#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need. Nothing is fetched
# from anywhere but Debian. As root it runs apt-get; otherwise it prints the line to run.
set -euo pipefail

build_packages=(
    cmake g++ make pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev
    ladspa-sdk dssi-dev libasound2-dev
    libcli11-dev libsndfile1-dev libsmf-dev nlohmann-json3-dev
)
# Real plug-ins and hosts the tests load, and the tools the checks and the demo run.
test_packages=(
    hexter xsynth-dssi whysynth wsynth-dssi amsynth fluidsynth-dssi
    dssi-example-plugins dssi-utils dpf-plugins-dssi
    ardour qtractor muse
    clang libclang-rt-14-dev valgrind sox
)

missing=()
for pkg in "${build_packages[@]}" "${test_packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

if ((${#missing[@]} == 0)); then
    exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
    echo "bootstrap: these Debian packages are missing: ${missing[*]}" >&2
    echo "bootstrap: install them with:" >&2
    echo "    sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
fi

echo "bootstrap: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -q >&2
apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
