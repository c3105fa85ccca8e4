#!/usr/bin/env bash
# The version text holds for one configure: -DVELZA_VERSION=x builds x, and the next configure
# without the option builds "devel" again instead of keeping x in the cache.
#   version_test.sh SOURCE_DIR
set -uo pipefail
src=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/checks.sh"

build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
configure() {
    cmake -S "$src" -B "$build" -G Ninja -DVELZA_TESTS=OFF -DVELZA_GUI=OFF "$@" >/dev/null ||
        fail "configure $*"
}
# The version the program would report, from the compile definition of base/version.cpp.
built_version() {
    # Ninja writes it as VELZA_VERSION=\"x\" or, with characters it quotes, "\"x\"".
    grep -o 'VELZA_VERSION=[^ ]*' "$build/build.ninja" | head -1 | sed 's/^VELZA_VERSION=//; s/[\\"]//g'
}

for step in "9.8.7 -DVELZA_VERSION=9.8.7" "devel" "1.0~rc1 -DVELZA_VERSION=1.0~rc1" "devel"; do
    want=${step%% *}
    args=()
    [[ $step == *" "* ]] && args=("${step#* }")
    configure "${args[@]}"
    got=$(built_version)
    [ "$got" == "$want" ] && pass "configure ${args[*]:-without -DVELZA_VERSION}: $got" ||
        fail "configure ${args[*]:-without -DVELZA_VERSION}: version \"$got\", want \"$want\""
    head -1 "$build/data/changelog" | grep -qF "velza ($want)" && pass "changelog says $want" ||
        fail "changelog: $(head -1 "$build/data/changelog")"
done
grep -q '^VELZA_VERSION:' "$build/CMakeCache.txt" && fail "VELZA_VERSION stays in the cache" ||
    pass "VELZA_VERSION is not in the cache"

[ "$fails" -eq 0 ]
