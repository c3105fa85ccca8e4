#!/usr/bin/env bash
# `cmake --install` into a fresh prefix: exactly the program, its desktop entry and icon, the
# manual page, the bash completion and the copyright/changelog are installed, each of them is
# right, and the installed program runs.
#   install_test.sh BUILD_DIR
set -uo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/checks.sh"

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
if ! cmake --install "$build" --prefix "$prefix" >/dev/null; then
    echo "FAIL cmake --install"
    exit 1
fi

want="bin/velza
share/applications/com.norvane.velza.desktop
share/bash-completion/completions/velza
share/doc/velza/changelog.gz
share/doc/velza/copyright
share/icons/hicolor/scalable/apps/com.norvane.velza.svg
share/man/man1/velza.1.gz"
got=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)
[ "$got" == "$want" ] && pass "installed files" ||
    fail "installed files differ:$(diff <(echo "$want") <(echo "$got") | sed 's/^/ /')"

[ -x "$prefix/bin/velza" ] && pass "bin/velza is executable" || fail "bin/velza not executable"
out=$("$prefix/bin/velza" -version 2>&1)
want_version=$("$build/velza" -version 2>&1)
[[ $out == "Velza Version: "* && $out == "$want_version" ]] &&
    pass "installed velza -version: $out" || fail "installed velza -version printed \"$out\""

check_desktop "$prefix/share/applications/com.norvane.velza.desktop" \
    "$prefix/share/icons/hicolor/scalable/apps"
check_icon "$prefix/share/icons/hicolor/scalable/apps/com.norvane.velza.svg"
check_man "$prefix/share/man/man1/velza.1.gz" "$prefix/bin/velza"
check_completion "$prefix/share/bash-completion/completions/velza"
zcat "$prefix/share/doc/velza/changelog.gz" | head -1 | grep -q "^velza (" &&
    pass "changelog" || fail "changelog.gz is no Debian changelog"
grep -q "^License: Expat" "$prefix/share/doc/velza/copyright" && pass "copyright" ||
    fail "copyright names no licence"

[ "$fails" -eq 0 ]
