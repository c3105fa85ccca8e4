#!/usr/bin/env bash
# Builds the Debian package of Velza with CPack: a release build of the program alone in
# ${PACKAGE_BUILD_DIR:-build-package}, installed under /usr, with its desktop entry, icon, manual
# page, bash completion, copyright and changelog. Depends comes from the program's shared
# libraries (dpkg-shlibdeps); ffmpeg is recommended, for -tc and the desktop's Transcode.
#
#   VELZA_VERSION       the version, of the program and of the package (default 0~devel); it
#                       must start with a digit, as Debian versions do
#   PACKAGE_BUILD_DIR   where to build (default build-package/)
#   PACKAGE_JOBS        parallel compile jobs (default: the number of CPUs)
#
# The last line printed is the path of the .deb.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PACKAGE_BUILD_DIR:-$root/build-package}
version=${VELZA_VERSION:-0~devel}
jobs=${PACKAGE_JOBS:-$(nproc)}

if ! [[ $version =~ ^[0-9][A-Za-z0-9.+~-]*$ ]]; then
    echo "package: VELZA_VERSION \"$version\" is no Debian version (it must start with a digit)" >&2
    exit 2
fi

"$root/scripts/install-deps.sh"
# Debian's hardening flags (fortified functions, stack protector, full RELRO, PIE), as a package
# built by debhelper would get them.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELZA_TESTS=OFF \
    -DVELZA_BENCH=OFF -DVELZA_FUZZ=OFF -DVELZA_GUI=ON -DVELZA_SANITIZE= \
    -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    -DVELZA_VERSION="$version" >/dev/null
cmake --build "$build" -j"$jobs"
rm -f "$build"/velza_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/velza_*.deb)
echo "$deb"
