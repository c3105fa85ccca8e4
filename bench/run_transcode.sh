#!/bin/sh
# Builds the transcoding benchmark (optimised) and runs it: on clips generated for the run, the
# CPU of Velza's chosen path against the same ffmpeg command run bare, a remux against a full
# encode, the real-time factor of the software encode on two cores (taskset), the first bytes of
# a transcoded answer, and, as root with gmediarender, the start and seek latency of transcoded
# casts against a plain file cast on the same renderer in a lab of its own. Ends with the goals.
#
#   sudo bench/run_transcode.sh            # 20 s clips, 3 rounds: about 5 minutes
#   sudo bench/run_transcode.sh --quick    # 10 s clips, 1 round, rougher
#
# Extra arguments go to the benchmark (--quick, --seconds S).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-"$root/build-bench"}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELZA_BENCH=ON \
    -DVELZA_TESTS=OFF -DVELZA_GUI=OFF >/dev/null
cmake --build "$build" -j6 --target velza_transcode_bench
bench="$build/bench/velza_transcode_bench"
if [ "$(id -u)" -ne 0 ] || ! command -v gmediarender >/dev/null; then
    exec "$bench" "$@"
fi
id="tcbench$$"
trap '"$root/scripts/lab.sh" down "$id" >/dev/null 2>&1 || true' EXIT INT TERM
eval "$("$root/scripts/lab.sh" up "$id" "Bench TV")"
"$bench" "$@" --lab "$LAB_CP_NS" "$LAB_DESC_URL"
