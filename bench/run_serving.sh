#!/bin/sh
# Builds the serving benchmark (optimised) and runs it: the media server against nginx on a
# 1 GiB file over loopback, loaded with wrk. Extra arguments go to the benchmark
# (--size-mib N, --seconds S, --rounds R).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-"$root/build-bench"}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELZA_BENCH=ON \
    -DVELZA_TESTS=OFF -DVELZA_GUI=OFF >/dev/null
cmake --build "$build" -j6 --target velza_serving_bench
exec "$build/bench/velza_serving_bench" "$@"
