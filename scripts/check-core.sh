#!/usr/bin/env bash
# The core builds and tests headless: no core folder may include Qt or ncurses.
set -euo pipefail
cd "$(dirname "$0")/.."
if grep -rnE '#\s*include\s*[<"](Q[A-Za-z]+|Qt[A-Za-z/]*|n?curses[a-z]*\.h|ncursesw/[a-z.]+)[>"]' \
        base utils devices soapcalls httphandlers cast; then
    echo "core folders must not include Qt or ncurses" >&2
    exit 1
fi
echo "core is free of Qt and ncurses"
