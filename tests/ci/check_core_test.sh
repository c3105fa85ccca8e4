#!/usr/bin/env bash
# scripts/check-core.sh on trees of stand-in files: a tree whose includes all point down passes;
# an include that points up, and Qt or ncurses in the core, fail with the offending line named;
# includes inside a folder, to a folder of the same layer, from tests/, and in comments pass.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
check="$root/scripts/check-core.sh"
fails=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A tree where every include points down, with the sideways and own-folder ones allowed.
clean_tree() {
    local t=$1
    rm -rf "$t"
    mkdir -p "$t"/{base,utils,soapcalls,devices,httphandlers,cast,internal/interactive,internal/gui,cmd/velza,tests/support}
    printf '#include <string>\n#include "base/error.h"\n' >"$t/base/text.cpp"
    printf '#include "base/error.h"\n' >"$t/utils/dlna.cpp"
    printf '#include "utils/dlna.h"\n#include "base/url.h"\n' >"$t/soapcalls/soap.cpp"
    printf '#include "soapcalls/description.h"\n' >"$t/devices/devices.cpp"
    printf '#include "soapcalls/cast_record.h"\n#include "httphandlers/http_server.h"\n' \
        >"$t/httphandlers/media_server.cpp"
    printf '#include "httphandlers/media_server.h"\n#include "cast/observer.h"\n' >"$t/cast/session.h"
    printf '#include "cast/session.h"\n#include <ncursesw/curses.h>\n' \
        >"$t/internal/interactive/view.cpp"
    printf '#include <QWidget>\n#include "internal/gui/state.h"\n#include "cast/queue.h"\n' \
        >"$t/internal/gui/window.cpp"
    printf '#include "internal/gui/start.h"\n#include "internal/interactive/view.h"\n' \
        >"$t/cmd/velza/main.cpp"
    printf '#include "cmd/velza/flags.h"\n#include "tests/support/rig.h"\n' >"$t/tests/support/rig.cpp"
    printf '// #include "cast/session.h" is what a front end would write\n' >>"$t/utils/dlna.cpp"
}

# expect NAME WANT_STATUS WANT_TEXT... : runs the check on $work/tree.
expect() {
    local name=$1 want_rc=$2
    shift 2
    local out rc
    out=$("$check" "$work/tree" 2>&1)
    rc=$?
    local bad=0
    [ "$rc" -eq "$want_rc" ] || bad=1
    for want in "$@"; do
        [[ $out == *"$want"* ]] || bad=1
    done
    if [ "$bad" -ne 0 ]; then
        echo "FAIL $name: status $rc (want $want_rc)"
        printf '%s\n' "$out" | sed 's/^/    /'
        fails=$((fails + 1))
    else
        echo "ok   $name"
    fi
}

clean_tree "$work/tree"
expect "includes that point down, sideways or inside a folder" 0 \
    "core is free of Qt and ncurses" "every include points down the layers"

# Each upward include alone, named with its file and line.
while IFS='|' read -r file line; do
    clean_tree "$work/tree"
    printf '%s\n' "$line" >>"$work/tree/$file"
    n=$(wc -l <"$work/tree/$file")
    expect "$file: $line" 1 "$file:$n:$line" "includes must point down the layers"
done <<'EOF'
base/text.cpp|#include "utils/dlna.h"
utils/dlna.cpp|#include "soapcalls/cast_record.h"
soapcalls/soap.cpp|#include "httphandlers/media_server.h"
devices/devices.cpp|#include "cast/session.h"
httphandlers/media_server.cpp|#include "cast/session.h"
cast/session.h|#include "internal/interactive/view.h"
cast/session.h|  #  include "cmd/velza/flags.h"
internal/gui/window.cpp|#include "tests/support/rig.h"
EOF

# The headless rule still holds beside the new one.
for inc in '#include <QString>' '#include <ncursesw/curses.h>' '#include "curses.h"'; do
    clean_tree "$work/tree"
    printf '%s\n' "$inc" >>"$work/tree/cast/session.h"
    expect "the core including $inc" 1 "cast/session.h:3:$inc" \
        "core folders must not include Qt or ncurses" "every include points down the layers"
done

# The repository as it stands keeps both rules.
out=$("$check" 2>&1)
if [ $? -ne 0 ]; then
    echo "FAIL the repository itself:"
    printf '%s\n' "$out" | sed 's/^/    /'
    fails=$((fails + 1))
else
    echo "ok   the repository itself"
fi

[ "$fails" -eq 0 ]
