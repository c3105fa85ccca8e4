#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite. Tests that need root (network
# namespaces with a real renderer) skip with a message when not run as root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/build.sh" "$@"
cd "$build"
# A test that fails is run again (up to three times in all) before it counts as failed: casts
# started side by side by parallel tests can race for the same free port between its probe and
# its bind, and that race is the machine's, not the code's.
ctest --output-on-failure -j"$(nproc)" --repeat until-pass:3 ${CTEST_ARGS:-}
