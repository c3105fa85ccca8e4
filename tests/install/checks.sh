# Shared by the install and package tests: checks on an installed tree. Each check prints
# "ok   ..." or "FAIL ..." and counts failures in $fails.
fails=0
pass() { echo "ok   $*"; }
fail() {
    echo "FAIL $*"
    fails=$((fails + 1))
}

# check_desktop FILE ICON_DIR: the entry is valid and names an icon that is installed.
check_desktop() {
    local entry=$1 icons=$2
    grep -qx 'Categories=AudioVideo;Video;Player;' "$entry" && pass "desktop entry categories" ||
        fail "desktop entry: no Categories=AudioVideo;Video;Player; in $entry"
    grep -qx 'Exec=velza' "$entry" && pass "desktop entry runs velza" || fail "desktop entry: Exec"
    local icon
    icon=$(sed -n 's/^Icon=//p' "$entry")
    [ -f "$icons/$icon.svg" ] && pass "desktop entry's icon $icon.svg is installed" ||
        fail "desktop entry names icon \"$icon\", not in $icons"
    if command -v desktop-file-validate >/dev/null; then
        local out
        if out=$(desktop-file-validate "$entry" 2>&1) && [ -z "$out" ]; then
            pass "desktop-file-validate"
        else
            fail "desktop-file-validate: $out"
        fi
    else
        echo "note desktop-file-validate is not installed: not run"
    fi
}

# check_icon FILE: well-formed SVG.
check_icon() {
    if python3 -c 'import sys, xml.etree.ElementTree as E
r = E.parse(sys.argv[1]).getroot()
sys.exit(0 if r.tag == "{http://www.w3.org/2000/svg}svg" and len(r) > 0 else 1)' "$1"; then
        pass "icon is an SVG drawing"
    else
        fail "icon $1 is no SVG drawing"
    fi
}

# check_man FILE VELZA: renders without warnings, and documents every option the program's
# own usage text lists, the keys, the exit statuses and examples.
check_man() {
    local page=$1 velza=$2 text warnings
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] && pass "man page renders without warnings" ||
        fail "man page warnings: $warnings"
    # Words hyphenated at a line end are joined again.
    text=$(MANWIDTH=200 man -l "$page" 2>/dev/null | col -b | sed -e ':a' -e '/‐$/{N;s/‐\n *//;ba' -e '}')
    [ -n "$text" ] || fail "man -l rendered nothing"
    local opt
    for opt in $("$velza" -h 2>&1 | sed -n 's/^  \(-[a-z]*\).*/\1/p') -h -help; do
        if grep -qE "^ +(-[a-z]+, )*$opt( |,|$)" <<<"$text"; then
            pass "man page documents $opt"
        else
            fail "man page lacks an entry for $opt (from velza -h)"
        fi
    done
    local want
    for want in "OPTIONS" "TERMINAL USER INTERFACE" "EXIT STATUS" "EXAMPLES" "Page Up" \
        "Escape" "Ctrl-C" "Waiting for status..." "MUTED" "--version opens the desktop"; do
        grep -qF -- "$want" <<<"$text" && pass "man page has \"$want\"" ||
            fail "man page lacks \"$want\""
    done
    # Every option's usage text, word for word (the man page may break it across lines).
    local flat
    flat=$(tr -s ' \n' '  ' <<<"$text")
    while IFS= read -r line; do
        line=$(sed 's/^[[:space:]]*//' <<<"$line")
        [ -n "$line" ] || continue
        grep -qF -- "$line" <<<"$flat" && pass "man page says \"$line\"" ||
            fail "man page lacks the usage text \"$line\""
    done < <("$velza" -h 2>&1 | sed -n 's/^  -l\t//p; s/^    \t//p')
}

# check_completion FILE: completes the options, file names after -v/-s, charsets after -se,
# nothing after -t/-u/-st.
check_completion() {
    local out
    out=$(
        cd "$(mktemp -d)" || exit 1
        trap 'rm -rf "$PWD"' EXIT
        touch clip.mp4 clip.srt
        bash -c '
            source "$1"
            c() {
                COMP_WORDS=("${@:2}"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()
                _velza
                # File names come in the order of the folder; options in their own order.
                [[ $1 == files* || $1 == after-v* ]] &&
                    mapfile -t COMPREPLY < <(printf "%s\n" "${COMPREPLY[@]}" | sort)
                echo "$1: ${COMPREPLY[*]}"
            }
            c options velza -
            c files-v velza -v cl
            c files-s velza -s clip.s
            c after-v= velza -v = clip.m
            c after-t velza -t ""
            c after-u velza -u cl
            c after-tc velza -tc -
            c after-se velza -se windows-125
            c after-st velza -st ""
        ' _ "$1"
    )
    local want
    local options="-v -u -s -se -st -sl -sb -slide -t -tc -l -doctor -version -h -help"
    for want in "options: $options" "files-v: clip.mp4 clip.srt" \
        "files-s: clip.srt" "after-v=: clip.mp4" "after-t: " "after-u: " \
        "after-tc: $options" "after-se: WINDOWS-1250 WINDOWS-1251 WINDOWS-1252 WINDOWS-1253 \
WINDOWS-1254 WINDOWS-1255 WINDOWS-1256" "after-st: "; do
        grep -qxF -- "$want" <<<"$out" && pass "completion $want" ||
            fail "completion: want \"$want\", got: $(tr '\n' '|' <<<"$out")"
    done
}
