#!/usr/bin/env bash
# Builds the core and its test folders with ThreadSanitizer into ${TSAN_BUILD_DIR:-build-tsan}
# and runs the concurrency tests: those labelled "tsan" where they are declared (the TSAN filter of
# each tests/*/CMakeLists.txt): the races of one cast, the notification/renewal/Stop storm on the
# cast record, the media server's concurrent ranges and stops, the transcoder replaced and killed,
# the timers and tickers, streams closed from another thread, the HTTP server's own threads, and
# the like. TSAN_TESTS narrows the run to the labelled tests that match a ctest regex.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TSAN_BUILD_DIR:-$root/build-tsan}

"$root/scripts/install-deps.sh"
if [ ! -f "$build/CMakeCache.txt" ]; then
    # The desktop is left out: Qt is not built with ThreadSanitizer, so its own synchronisation
    # would show up as races that are none.
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELZA_SANITIZE=thread \
        -DVELZA_GUI=OFF >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target velza_reliability_tests velza_soapcalls_tests \
    velza_httphandlers_tests velza_base_tests velza_utils_tests velza_cast_tests
cd "$build"
# halt_on_error: the first race fails its test with the report, rather than a summary at exit.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
    ctest --output-on-failure -j"$(nproc)" -L '^tsan$' ${TSAN_TESTS:+-R "$TSAN_TESTS"} --no-tests=error
