#!/usr/bin/env bash
# scripts/package.sh end to end: the .deb's control fields (name, version, Section, Recommends,
# Depends from the program's libraries, a description), its files, lintian without errors,
# desktop-file-validate and man -l on what it installs, and the packaged program's -version.
#   package_test.sh SOURCE_DIR PACKAGE_BUILD_DIR
# The package build stays in PACKAGE_BUILD_DIR (inside the test build folder), so a second run
# only rebuilds what changed.
set -uo pipefail
src=$1
pkgbuild=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/checks.sh"
version="1.0~test"

# After a change to the program this build is the longest test of the suite, and it starts first
# (COST): it takes every CPU, since the tests that run beside it mostly wait for renderers.
out=$(VELZA_VERSION=$version PACKAGE_BUILD_DIR=$pkgbuild PACKAGE_JOBS=$(nproc) \
    "$src/scripts/package.sh" 2>&1)
rc=$?
deb=$(tail -n 1 <<<"$out")
if [ $rc -ne 0 ] || [ ! -f "$deb" ]; then
    echo "FAIL scripts/package.sh (status $rc):"
    sed 's/^/    /' <<<"$out" | tail -n 40
    exit 1
fi
pass "built $deb"
[ "$(basename "$deb")" == "velza_${version}_$(dpkg --print-architecture).deb" ] &&
    pass "file name" || fail "file name $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" == velza ] && pass "Package: velza" || fail "Package: $(field Package)"
[ "$(field Version)" == "$version" ] && pass "Version: $version" || fail "Version: $(field Version)"
[ "$(field Section)" == video ] && pass "Section: video" || fail "Section: $(field Section)"
[ "$(field Recommends)" == ffmpeg ] && pass "Recommends: ffmpeg" ||
    fail "Recommends: $(field Recommends)"
depends=$(field Depends)
for lib in libc6 libstdc++6 libcurl4 libpugixml1v5 libncursesw6 libqt6widgets6 libuchardet0; do
    [[ $depends == *"$lib "* || $depends == *"$lib," || $depends == *"$lib" ]] &&
        pass "Depends names $lib" || fail "Depends lacks $lib: $depends"
done
description=$(field Description)
[[ $description == *UPnP/DLNA* && $(wc -l <<<"$description") -gt 3 ]] &&
    pass "description" || fail "description: $description"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir "$root" "$work/tmp"
dpkg-deb -x "$deb" "$root"
files=$(cd "$root" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')
want="usr/bin/velza usr/share/applications/com.norvane.velza.desktop usr/share/bash-completion/completions/velza usr/share/doc/velza/changelog.gz usr/share/doc/velza/copyright usr/share/icons/hicolor/scalable/apps/com.norvane.velza.svg usr/share/man/man1/velza.1.gz "
[ "$files" == "$want" ] && pass "files in the package" || fail "files in the package: $files"
out=$("$root/usr/bin/velza" -version 2>&1)
[ "$out" == "Velza Version: $version" ] && pass "packaged velza -version" ||
    fail "packaged velza -version: $out"
check_desktop "$root/usr/share/applications/com.norvane.velza.desktop" \
    "$root/usr/share/icons/hicolor/scalable/apps"
check_man "$root/usr/share/man/man1/velza.1.gz" "$root/usr/bin/velza"

if command -v lintian >/dev/null; then
    # lintian refuses to run as root without this; it only reads the package. Its temporary
    # files (some of which it leaves behind) go in this test's folder.
    report=$(TMPDIR=$work/tmp lintian --allow-root --tag-display-limit 0 "$deb" 2>&1)
    [ -n "$report" ] && printf '%s\n' "$report" | sed 's/^/    lintian: /'
    if grep -q '^E: ' <<<"$report"; then
        fail "lintian reports errors"
    else
        pass "lintian: no errors"
    fi
else
    echo "note lintian is not installed: not run"
fi

[ "$fails" -eq 0 ]
