#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite. Tests that need root (network
# namespaces with a real renderer) skip with a message when not run as root.
#
# Every test runs once: a test that fails now and then is a fault to find, not a run to repeat.
# CTEST_ARGS narrows the run (CTEST_ARGS="-R Screen"); a filter that matches no test fails the
# run rather than passing with nothing tested.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/build.sh" "$@"
cd "$build"
# The longest tests start first: by ctest's timings of earlier runs
# (Testing/Temporary/CTestCostData.txt), and on a fresh build by the high COST of the tests that
# each folder names FIRST (tests/*/CMakeLists.txt) and of the package build.
# shellcheck disable=SC2086
ctest --output-on-failure -j"$(nproc)" --no-tests=error ${CTEST_ARGS:-}
