# Sourced by the test scripts: the shell side of tests/test_packages.h. A program or file of
# the test set of Debian packages is missing: under the test command (W6_TEST_PACKAGES=required,
# which installs the set) that is a failure; elsewhere the test is skipped (exit 77, which
# ctest is told means skipped) and says what is missing.
#     missing_package "no Ardour 7"
missing_package() {
    if [ "${W6_TEST_PACKAGES:-}" = required ]; then
        echo "$1: missing, run scripts/bootstrap.sh test" >&2
        exit 1
    fi
    echo "$1 (scripts/bootstrap.sh test installs it): skipped"
    exit 77
}
