#!/usr/bin/env bash
# Two rules of the layout, checked on the tree (the repository's own, or the one named by the
# first argument):
# - the core builds and tests headless: no core folder (nor the doctor's report) includes Qt or
#   ncurses;
# - includes point down the layers only: front ends (internal/gui, internal/interactive, doctor,
#   cmd) -> cast -> httphandlers -> soapcalls, devices -> utils -> base. A folder includes its own
#   headers and those of folders below it, and of folders of its own layer (cmd starts both front
#   ends, devices reads descriptions with soapcalls); never one above it, nor tests/, bench/ or
#   fuzz/.
# Every offending line is listed as file:line: text, then the rule it breaks; the exit status is 1
# when there is any.
set -uo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root" || exit 2
status=0

core=(base utils devices soapcalls httphandlers cast doctor)
existing=()
for d in "${core[@]}"; do
    [ -d "$d" ] && existing+=("$d")
done
if [ ${#existing[@]} -gt 0 ] &&
    grep -rnE '^\s*#\s*include\s*[<"](Q[A-Za-z]+|Qt[A-Za-z/]*|n?curses[a-z]*\.h|ncursesw/[a-z.]+)[>"]' \
        "${existing[@]}"; then
    echo "core folders must not include Qt or ncurses" >&2
    status=1
else
    echo "core is free of Qt and ncurses"
fi

# The layer of each folder; a folder of the project not named here (tests, bench, fuzz) is above
# all of them.
layers="base=0 utils=1 soapcalls=2 devices=2 httphandlers=3 cast=4 internal/interactive=5
internal/gui=5 doctor=5 cmd=5"
folders=()
for entry in $layers; do
    [ -d "${entry%=*}" ] && folders+=("${entry%=*}")
done
upward=0
if [ ${#folders[@]} -gt 0 ]; then
    others=$(find . -mindepth 1 -maxdepth 1 -type d ! -name '.*' -printf '%P ')
    hits=$(grep -rnE '^\s*#\s*include\s*"[^"]+/' --include='*.h' --include='*.cpp' "${folders[@]}" |
        awk -v layers="$layers" -v others="$others" '
            BEGIN {
                n = split(layers, l, /[ \n]+/)
                for (i = 1; i <= n; i++) { split(l[i], kv, "="); rank[kv[1]] = kv[2] }
                n = split(others, o, " ")
                for (i = 1; i <= n; i++) if (!(o[i] in rank) && o[i] != "internal") rank[o[i]] = 9
            }
            # The folder of a path: its first part, or its first two below internal/.
            function folder(p,   parts) {
                split(p, parts, "/")
                return parts[1] == "internal" ? parts[1] "/" parts[2] : parts[1]
            }
            {
                file = $0; sub(/:.*/, "", file)
                target = $0; sub(/^[^"]*"/, "", target); sub(/".*/, "", target)
                from = folder(file); to = folder(target)
                if ((to in rank) && rank[to] > rank[from]) print
            }')
    if [ -n "$hits" ]; then
        printf '%s\n' "$hits"
        upward=1
    fi
fi
if [ "$upward" -ne 0 ]; then
    echo "includes must point down the layers: front ends (internal/gui, internal/interactive," \
        "cmd) -> cast -> httphandlers -> soapcalls, devices -> utils -> base" >&2
    status=1
else
    echo "every include points down the layers"
fi
exit $status
