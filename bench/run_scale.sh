#!/bin/sh
# Builds the scale benchmark and the program (optimised) and runs it: the media server against
# nginx (worker_processes auto and 1) at 1, 16, 256 and 1024 connections, the idle lock-out case
# and `velza -l` against a plain M-SEARCH. As root it runs across a veth pair between two network
# namespaces (made and removed by the benchmark); otherwise on loopback, without the -l part.
# Extra arguments go to the benchmark (--size-mib N, --seconds S, --rounds R).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-"$root/build-bench"}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELZA_BENCH=ON \
    -DVELZA_TESTS=OFF -DVELZA_GUI=OFF >/dev/null
cmake --build "$build" -j6 --target velza_scale_bench velza
exec "$build/bench/velza_scale_bench" --velza "$build/velza" "$@"
