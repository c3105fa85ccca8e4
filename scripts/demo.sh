#!/usr/bin/env bash
# The built-in demo: Velza's main job for real on a machine with no TV. It installs and builds
# what it needs, puts the real gmediarender renderer ("Velza Demo TV") in a private network
# namespace, generates a clip with ffmpeg, and casts it with `velza -v clip.mp4` from a second
# namespace in the terminal UI, which shows "Playing" once the renderer reports it; the keys work
# ("p", "m", Page Up/Down, Escape). Everything it made is removed when it ends, however it ends.
#
# Needs root for the namespaces (it re-runs itself with sudo otherwise). Without a terminal (CI)
# it runs the UI in a tmux session of its own and prints what the screen shows.
#
#   DEMO_SECONDS   length of the clip in seconds (default 60: time to try every key)
#   BUILD_DIR      where to build (default build/)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
seconds=${DEMO_SECONDS:-60}

if [[ -z ${VELZA_DEMO_BUILT:-} ]]; then
    # Install and build as the calling user; only the lab needs root.
    BUILD_TARGET=velza "$root/scripts/build.sh"
fi
if [[ $(id -u) -ne 0 ]]; then
    exec sudo --preserve-env=TERM,LANG,LC_ALL,DEMO_SECONDS,BUILD_DIR \
        env VELZA_DEMO_BUILT=1 BUILD_DIR="$build" "$0" "$@"
fi

velza="$build/velza"
[[ -x $velza ]] || { echo "demo: $velza was not built" >&2; exit 1; }

id="demo$$"
work=$(mktemp -d "${TMPDIR:-/tmp}/velza-demo.XXXXXX")
tmux_sock="velza-demo-$$"
cleanup() {
    local rc=$?
    local sock
    sock=$(tmux -L "$tmux_sock" display-message -p '#{socket_path}' 2>/dev/null || true)
    tmux -L "$tmux_sock" kill-server 2>/dev/null || true
    [[ -n $sock ]] && rm -f "$sock"
    "$root/scripts/lab.sh" down "$id" || true
    rm -rf "$work"
    exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

echo "demo: generating a ${seconds}s sample clip with ffmpeg..."
ffmpeg -loglevel error -nostdin \
    -f lavfi -i "testsrc=duration=$seconds:size=640x360:rate=25" \
    -f lavfi -i "sine=frequency=440:duration=$seconds" \
    -c:v libx264 -pix_fmt yuv420p -preset veryfast -c:a aac -b:a 96k -shortest \
    "$work/clip.mp4"
printf '1\n00:00:00,000 --> %02d:%02d:%02d,000\nVelza demo clip\n' \
    "$((seconds / 3600))" "$((seconds / 60 % 60))" "$((seconds % 60))" >"$work/clip.srt"
chmod -R a+rX "$work"

echo "demo: starting the renderer in its own network namespace..."
eval "$("$root/scripts/lab.sh" up "$id" "Velza Demo TV")"
echo "demo: renderer up at $LAB_DESC_URL"

cd "$work"
if [[ -t 0 && -t 1 ]]; then
    echo "demo: casting; press Escape to stop"
    sleep 1
    # Discovery from the control point's namespace finds the demo renderer, as it would a TV.
    set +e
    ip netns exec "$LAB_CP_NS" env TERM="${TERM:-xterm-256color}" "$velza" -v clip.mp4
    rc=$?
    set -e
    echo "demo: velza ended with status $rc"
    exit $rc
fi

# No terminal: the UI runs in a tmux session started inside the namespace (a tmux server of its
# own, so the program really runs in the namespace), and its screen is printed.
ip netns exec "$LAB_CP_NS" tmux -L "$tmux_sock" -f /dev/null new-session -d -x 80 -y 24 \
    "env LANG=C.UTF-8 TERM=tmux-256color '$velza' -v clip.mp4; echo \$? > '$work/status'; sleep 600"
screen() { tmux -L "$tmux_sock" capture-pane -p; }
shown=""
for _ in $(seq 1 $((seconds * 10 + 300))); do
    sleep 0.1
    [[ -f $work/status ]] && break
    s=$(screen 2>/dev/null || true)
    if [[ $shown != *Waiting* && $s == *"Waiting for status..."* ]]; then
        shown+=Waiting
        printf 'demo: the screen now shows:\n%s\n' "$s"
    fi
    if [[ $shown != *Playing* && $s == *Playing* ]]; then
        shown+=Playing
        printf 'demo: the screen now shows:\n%s\n' "$s"
    fi
done
rc=$(cat "$work/status" 2>/dev/null || echo 1)
echo "demo: velza ended with status $rc after the clip ended"
[[ $shown == *Playing* ]] || { echo "demo: the renderer never reported Playing" >&2; exit 1; }
exit "$rc"
