#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang under AddressSanitizer and UBSan, and runs each
# for N seconds (default 30) from its seed corpus in fuzz/corpus/<target>/. A longer run:
# `scripts/fuzz.sh 600`. Targets run FUZZ_JOBS at a time (default 4); FUZZ_TARGETS limits the run
# to some of them ("url ssdp_answer"). New inputs go to a work corpus in the build folder, never
# into the committed seeds; a finding is kept in fuzz/findings/<target>/ of the build folder and
# fails the run.
#
# Debian 12's clang 14 cannot compile libstdc++'s <expected>, which the whole code base uses;
# clang 16 can, once told that it implements the C++20 concepts that the header tests for.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${FUZZ_JOBS:-4}

"$root/scripts/install-deps.sh"
cc=${CC:-clang-16}
cxx=${CXX:-clang++-16}
if [ ! -f "$build/CMakeCache.txt" ]; then
    CC=$cc CXX=$cxx cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVELZA_FUZZ=ON -DVELZA_TESTS=OFF -DVELZA_GUI=OFF \
        -DVELZA_SANITIZE=address,undefined,fuzzer-no-link \
        "-DCMAKE_CXX_FLAGS=-D__cpp_concepts=202002L -Wno-macro-redefined" >/dev/null
fi
targets=()
for src in "$root"/fuzz/*.cpp; do
    name=$(basename "$src" .cpp)
    if [ -n "${FUZZ_TARGETS:-}" ] && ! [[ " $FUZZ_TARGETS " == *" $name "* ]]; then
        continue
    fi
    targets+=("$name")
done
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

run_one() {
    local name=$1 seconds=$2 build=$3 root=$4
    local work="$build/fuzz/work/$name" found="$build/fuzz/findings/$name"
    local log="$build/fuzz/$name.log"
    mkdir -p "$work" "$found"
    # -rss_limit_mb keeps a memory blow-up a finding rather than a dead machine; -timeout makes a
    # hang on one input a finding too.
    if "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len=16384 -print_final_stats=1 -artifact_prefix="$found/" \
        "$work" "$root/fuzz/corpus/$name" >"$log" 2>&1; then
        local runs
        runs=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" | tail -1 || true)
        echo "fuzz_$name: ok, ${runs:-no summary}"
    else
        echo "fuzz_$name: FAILED, see $log" >&2
        grep -m1 -E 'ERROR|runtime error|deadly signal' "$log" >&2 || true
        ls "$found"/* 2>/dev/null >&2 || true
        return 1
    fi
}
export -f run_one
printf '%s\n' "${targets[@]}" |
    xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$build" "$root"
