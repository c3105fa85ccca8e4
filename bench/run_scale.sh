#!/bin/sh
# Builds the scale benchmark and the program (optimised) and runs it: the media server against
# nginx (worker_processes auto and 1) at 1, 16, 256 and 1024 connections, the idle lock-out case
# and `velza -l` against a plain M-SEARCH, then the goals with the figures measured and whether
# each is met. As root it runs across a veth pair between two network namespaces (made and
# removed by the benchmark); otherwise on loopback, without the -l part.
#
#   sudo bench/run_scale.sh            # 3 rounds of 5 s per load: about 6 minutes
#   sudo bench/run_scale.sh --quick    # 1 round of 3 s per load: about 2 minutes, rougher
#
# Extra arguments go to the benchmark (--quick, --size-mib N, --seconds S, --rounds R). It needs
# nginx, wrk, curl and (for -l) gmediarender; servers run on cores 0-3, wrk on 4-7.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-"$root/build-bench"}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELZA_BENCH=ON \
    -DVELZA_TESTS=OFF -DVELZA_GUI=OFF >/dev/null
cmake --build "$build" -j6 --target velza_scale_bench velza
exec "$build/bench/velza_scale_bench" --velza "$build/velza" "$@"
