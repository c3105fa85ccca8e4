#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite. Tests that need root (network
# namespaces with a real renderer) skip with a message when not run as root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/build.sh" "$@"
cd "$build"
ctest --output-on-failure -j"$(nproc)" ${CTEST_ARGS:-}
