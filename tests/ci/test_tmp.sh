#!/usr/bin/env bash
# The private TMPDIR of the test run (cmake/velza.cmake): "start" empties it before the first
# test, "check" runs after the last one and fails, naming them, when tests left files or folders
# in it. A test that leaves its temporary folders behind fills the machine's /tmp run after run.
set -uo pipefail
mode=$1 dir=$2
case $mode in
start)
    rm -rf "$dir" && mkdir -p "$dir"
    ;;
check)
    left=$(cd "$dir" 2>/dev/null && find . -mindepth 1 -maxdepth 1 -printf '%P\n' | sort)
    if [ -n "$left" ]; then
        echo "tests left these behind in their TMPDIR ($dir):"
        while IFS= read -r name; do
            printf '  %s' "$name"
            # The creation time tells which test it was, next to Testing/Temporary/LastTest.log.
            stat -c ' (%y)' "$dir/$name" 2>/dev/null || echo
        done <<<"$left"
        rm -rf "$dir"
        exit 1
    fi
    echo "nothing left in $dir"
    ;;
*)
    echo "usage: $0 start|check DIR" >&2
    exit 2
    ;;
esac
