#!/usr/bin/env bash
# Network lab for discovery and casting tests: two private network namespaces joined by a veth
# pair, a real renderer in one ("tv", 10.77.0.1), the control point in the other ("cp",
# 10.77.0.2). libupnp refuses the loopback interface, hence the pair. Needs root.
#
#   lab.sh up ID [FRIENDLY_NAME [KIND]]
#                                  build the lab, start the renderer, wait until its description
#                                  answers; prints shell assignments (eval them):
#                                  LAB_ID LAB_TV_NS LAB_CP_NS LAB_TV_ADDR LAB_CP_ADDR LAB_PORT
#                                  LAB_DESC_URL LAB_RENDERER_PID LAB_LOG LAB_KIND
#                                  KIND: gmediarender (the default; libupnp, AVTransport:1) or
#                                  rygel (rygel-playbin; GUPnP, announces AVTransport:2 only) or
#                                  rygel6 (rygel-playbin on a link of IPv6 only: ULA fd77::1 and
#                                  fd77::2, and the link-local addresses; LAB_DESC_URL then names
#                                  the renderer's link-local address with the zone cp0)
#   lab.sh down ID                 stop the renderer and delete both namespaces (always safe)
#   lab.sh cp ID CMD...            run CMD in the control point's namespace
#   lab.sh tv ID CMD...            run CMD in the renderer's namespace
#   lab.sh renderer-stop ID        stop the renderer (as a TV switched off), the lab stays
#   lab.sh renderer-start ID [PORT]
#                                  start it again with the same name, address and UDN, and wait
#                                  until its description answers (as the TV switched on again);
#                                  on PORT when given (as Kodi comes back on another port), kept
#                                  for later starts; prints LAB_PORT and LAB_DESC_URL
#
# ID makes the names unique per run (tests pass their pid); every name the lab makes carries it.
# A failed "up" cleans up after itself; callers run "down" from their own trap as well.
set -euo pipefail

die() { echo "lab.sh: $*" >&2; exit 1; }

[[ $# -ge 2 ]] || die "usage: lab.sh up|down|cp|tv|renderer-stop|renderer-start ID ..."
cmd=$1 id=$2
shift 2
[[ $id =~ ^[A-Za-z0-9_-]{1,40}$ ]] || die "bad lab id: $id"

tv_ns="velza-$id-tv"
cp_ns="velza-$id-cp"
state="${TMPDIR:-/tmp}/velza-lab-$id"
tv_addr=10.77.0.1
cp_addr=10.77.0.2
port=49494
desc_url="http://$tv_addr:$port/description.xml"
rygel_port=49600
ipv6_only=0
if [[ $cmd == up && ${2:-} == rygel6 ]] || [[ -f "$state/renderer.kind" && $(<"$state/renderer.kind") == rygel6 ]]; then
    ipv6_only=1
    tv_addr=fd77::1
    cp_addr=fd77::2
fi

# Stops only the renderer this lab started, by its own pid.
stop_renderer() {
    if [[ -f $state/renderer.pid ]]; then
        local pid
        pid=$(<"$state/renderer.pid")
        if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
            kill "$pid" 2>/dev/null || true
            for _ in $(seq 1 30); do
                kill -0 "$pid" 2>/dev/null || break
                sleep 0.1
            done
            kill -9 "$pid" 2>/dev/null || true
        fi
        rm -f "$state/renderer.pid"
    fi
}

down() {
    stop_renderer
    ip netns del "$tv_ns" 2>/dev/null || true
    ip netns del "$cp_ns" 2>/dev/null || true
    rm -rf "$state"
}

# rygel-playbin with a configuration of its own: only the Playbin renderer, on the lab's veth, at
# a fixed port. rygel 0.42 takes these keys from the user configuration whatever -c names, so the
# same file is both, under a HOME of its own (where rygel also keeps the device's UUID, so a
# restart keeps its description URL).
start_rygel() {
    local name=$1 home="$state/rygel-home" plugin
    mkdir -p "$home/.config"
    {
        printf '[general]\ninterface=tv0\nport=%s\nipv6=%s\n' "$rygel_port" \
            "$([[ $ipv6_only == 1 ]] && echo true || echo false)"
        printf 'enable-transcoding=false\nacl-fallback-policy=true\nlog-level=*:4\n'
        printf '[Playbin]\nenabled=true\ntitle=%s\n' "$name"
        for plugin in MediaExport Tracker Tracker3 LMS GstLaunch MPRIS External Ruih; do
            printf '[%s]\nenabled=false\n' "$plugin"
        done
    } >"$state/rygel.conf"
    cp "$state/rygel.conf" "$home/.config/rygel.conf"
    # playbin picks its sinks by rank; without a display or a sound card the pick is a DirectFB
    # sink that crashes the renderer. The fake sinks keep the clock, so a clip plays for as long
    # as it lasts, as with gmediarender.
    GST_PLUGIN_FEATURE_RANK=fakevideosink:MAX,fakeaudiosink:MAX HOME=$home \
        XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
        XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home" DBUS_SESSION_BUS_ADDRESS= \
        ip netns exec "$tv_ns" rygel -c "$state/rygel.conf" </dev/null >>"$state/renderer.log" 2>&1 &
    echo $! >"$state/renderer.pid"
}

# The description URL of the running rygel: its path is the device's UUID, which rygel writes into
# its own copy of the device template once it has made one.
rygel_desc_url() {
    local udn
    udn=$(grep -o '<UDN>uuid:[^<]*</UDN>' "$state/rygel-home/.config/Rygel/Playbin.xml" \
        2>/dev/null | head -n 1 | sed -e 's/^<UDN>uuid://' -e 's/<.*$//')
    [[ -n $udn ]] || return 1
    if [[ $ipv6_only == 1 ]]; then
        local ll
        ll=$(ip -n "$tv_ns" -6 addr show dev tv0 scope link | awk '/inet6/ {print $2}' |
            cut -d/ -f1 | head -n 1)
        echo "http://[$ll%25cp0]:$rygel_port/$udn.xml"
    else
        echo "http://$tv_addr:$rygel_port/$udn.xml"
    fi
}

# Starts the renderer of the lab's kind in the renderer's namespace and waits until its
# description answers; false (the renderer's last lines on standard error) when it does not come
# up.
start_renderer() {
    local name=$1 kind=$2
    local log="$state/renderer.log" pid
    echo "$name" >"$state/renderer.name"
    echo "$kind" >"$state/renderer.kind"
    if [[ $kind == rygel || $kind == rygel6 ]]; then
        port=$rygel_port
        desc_url=
        start_rygel "$name"
    else
        # GStreamer 1.20's libsoup 3 source now and then dies on a NULL pointer as the player
        # takes a new URI (the kernel logs a segfault in libsoup-3.0); its curl source fetches
        # the same way without that fault.
        ip netns exec "$tv_ns" env GST_PLUGIN_FEATURE_RANK=curlhttpsrc:MAX \
            gmediarender -I tv0 -p "$port" -f "$name" -o gst \
            --gstout-videosink=fakevideosink --gstout-audiosink=fakeaudiosink \
            --logfile "$log" </dev/null >>"$state/renderer.out" 2>&1 &
        echo $! >"$state/renderer.pid"
    fi
    pid=$(<"$state/renderer.pid")

    # It takes a few seconds to come up; give it 20 before calling the lab broken.
    for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || break
        if [[ $kind != gmediarender && -z $desc_url ]]; then
            desc_url=$(rygel_desc_url) || true
            if [[ -z $desc_url ]]; then
                sleep 0.2
                continue
            fi
        fi
        if ip netns exec "$cp_ns" curl -fsS --max-time 1 -o /dev/null "$desc_url" 2>/dev/null; then
            return 0
        fi
        sleep 0.2
    done
    echo "lab.sh: the renderer ($kind) did not answer at ${desc_url:-its description}" >&2
    tail -n 20 "$state/renderer.out" "$state/renderer.log" >&2 2>/dev/null || true
    return 1
}

up() {
    local name=${1:-Lab TV} kind=${2:-gmediarender}
    [[ $(id -u) -eq 0 ]] || die "needs root"
    case $kind in
        gmediarender) command -v gmediarender >/dev/null || die "gmediarender is not installed" ;;
        rygel | rygel6)
            command -v rygel >/dev/null || die "rygel is not installed"
            dpkg-query -W -f='${Status}' rygel-playbin 2>/dev/null | grep -q "install ok installed" ||
                die "rygel-playbin is not installed"
            ;;
        *) die "unknown renderer kind: $kind" ;;
    esac
    trap 'down' ERR
    mkdir -p "$state"
    ip netns add "$tv_ns"
    ip netns add "$cp_ns"
    # Created straight inside the namespaces, so the short names never meet the host's own.
    ip link add tv0 netns "$tv_ns" type veth peer name cp0 netns "$cp_ns"
    if [[ $ipv6_only == 1 ]]; then
        # Without duplicate address detection the addresses are usable the moment the links are
        # up, link-local ones included.
        ip netns exec "$tv_ns" sysctl -qw net.ipv6.conf.tv0.accept_dad=0
        ip netns exec "$cp_ns" sysctl -qw net.ipv6.conf.cp0.accept_dad=0
        ip -n "$tv_ns" addr add "$tv_addr/64" dev tv0 nodad
        ip -n "$cp_ns" addr add "$cp_addr/64" dev cp0 nodad
    else
        ip -n "$tv_ns" addr add "$tv_addr/24" dev tv0
        ip -n "$cp_ns" addr add "$cp_addr/24" dev cp0
    fi
    for n in "$tv_ns" "$cp_ns"; do ip -n "$n" link set lo up; done
    ip -n "$tv_ns" link set tv0 up
    ip -n "$cp_ns" link set cp0 up
    if [[ $ipv6_only != 1 ]]; then
        ip -n "$tv_ns" route add 239.0.0.0/8 dev tv0
        ip -n "$cp_ns" route add 239.0.0.0/8 dev cp0
    fi

    if ! start_renderer "$name" "$kind"; then
        down
        exit 1
    fi
    trap - ERR
    printf 'LAB_ID=%q\nLAB_TV_NS=%q\nLAB_CP_NS=%q\nLAB_TV_ADDR=%q\nLAB_CP_ADDR=%q\n' \
        "$id" "$tv_ns" "$cp_ns" "$tv_addr" "$cp_addr"
    printf 'LAB_PORT=%q\nLAB_DESC_URL=%q\nLAB_RENDERER_PID=%q\nLAB_LOG=%q\nLAB_KIND=%q\n' \
        "$port" "$desc_url" "$(<"$state/renderer.pid")" "$state/renderer.log" "$kind"
}

case $cmd in
    up) up "$@" ;;
    down) down ;;
    renderer-stop) stop_renderer ;;
    renderer-start)
        [[ -f $state/renderer.name ]] || die "no lab $id"
        if [[ $# -ge 1 ]]; then
            [[ $1 =~ ^[0-9]{4,5}$ ]] || die "bad port: $1"
            echo "$1" >"$state/renderer.port"
        fi
        if [[ -f $state/renderer.port ]]; then
            port=$(<"$state/renderer.port")
            rygel_port=$port
            desc_url="http://$tv_addr:$port/description.xml"
        fi
        start_renderer "$(<"$state/renderer.name")" "$(cat "$state/renderer.kind" 2>/dev/null ||
            echo gmediarender)"
        printf 'LAB_PORT=%q\nLAB_DESC_URL=%q\n' "$port" "$desc_url"
        ;;
    cp) [[ $# -ge 1 ]] || die "cp needs a command"; exec ip netns exec "$cp_ns" "$@" ;;
    tv) [[ $# -ge 1 ]] || die "tv needs a command"; exec ip netns exec "$tv_ns" "$@" ;;
    *) die "unknown command: $cmd" ;;
esac
