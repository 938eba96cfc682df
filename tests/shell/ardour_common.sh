# Sourced by the Ardour tests of the shell. ardour_sandbox MODULE SYNTH... skips the test
# when Ardour 7 or a synth's library is missing, makes $work (removed at exit) with a home of
# its own (Ardour keeps its caches and settings there), and the module as a shell in
# $work/shell; ardour_scan FILE... has Ardour's scanner list modules for the sessions.
. "$(dirname "$0")/../test_packages.sh"
scanner=/usr/lib/ardour7/ardour-vst-scanner
luasession=/usr/lib/ardour7/luasession
fail() {
    echo "FAIL: $*"
    exit 1
}

ardour_sandbox() {
    module=$1
    shift
    [ -x "$scanner" ] && [ -x "$luasession" ] || missing_package "no Ardour 7 ($scanner, $luasession)"
    for synth in "$@"; do
        [ -r "/usr/lib/dssi/$synth.so" ] || missing_package "no /usr/lib/dssi/$synth.so"
    done
    work=$(mktemp -d "${TMPDIR:-/tmp}/w6dssi-ardour-shell-XXXXXX") || exit 1
    trap 'rm -rf "$work"' EXIT
    export HOME="$work/home" XDG_CACHE_HOME="$work/home/.cache" XDG_CONFIG_HOME="$work/home/.config" \
        XDG_DATA_HOME="$work/home/.local/share" XDG_STATE_HOME="$work/home/.local/state"
    export ARDOUR_CONFIG_PATH=/etc/ardour7 ARDOUR_DATA_PATH=/usr/share/ardour7 ARDOUR_DLL_PATH=/usr/lib/ardour7
    export LD_LIBRARY_PATH=/usr/lib/ardour7 DSSI_PATH=/usr/lib/dssi
    # amsynth keeps its banks under the data home, and says so as an error when it cannot.
    mkdir -p "$HOME/.local/share" "$work/shell" || exit 1
    cp "$module" "$work/shell/w6dssi-synths.so" || exit 1
    printf 'shell\n' > "$work/shell/w6dssi-synths.cfg"
}

# A session takes a scanner's cache entry only when it is newer than the module by the
# second: the modules are dated a minute back.
ardour_scan() {
    touch -d '1 minute ago' "$@" || exit 1
    for file in "$@"; do
        timeout 120 "$scanner" -f "$file" > "$work/scan.log" 2>&1 || { cat "$work/scan.log"; fail "scanner on $file"; }
    done
}
