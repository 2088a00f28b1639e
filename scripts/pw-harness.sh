#!/usr/bin/env bash
# Private PipeWire + WirePlumber + pipewire-pulse for the tests that need a
# real audio server (most desktop applications play through the PulseAudio
# API, so the tests do too).
#
#   pw-harness.sh start DIR   start the pair, wait until ready, write DIR/env
#   pw-harness.sh stop DIR    stop what "start DIR" started, by pid
#
# The graph has a null sink ("Audio/Sink", FL FR) and a virtual microphone
# ("Audio/Source/Virtual", MONO). Both are drivers, so it runs in real time
# without a sound card, and WirePlumber makes them the defaults.
set -u

usage() { echo "usage: $0 start|stop DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
cmd=$1
dir=$2

# Is this pid still the running process of that name? A zombie counts as
# gone: our children are reparented once start exits, and the reaper may be slow.
running() {
    local pid=$1 name=$2 state
    [ -r "/proc/$pid/stat" ] || return 1
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ] || return 1
    state=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1)
    [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# pid of one of our processes (DIR/NAME.pid), if it is still running
alive_pid() {
    local name=$1 pid
    [ -f "$dir/$name.pid" ] || return 1
    pid=$(cat "$dir/$name.pid")
    [ -n "$pid" ] && running "$pid" "$2" && echo "$pid"
}

stop_all() {
    local name pid waited
    # The clients of PipeWire first, the server last.
    for name in pipewire-pulse wireplumber pipewire; do
        pid=$(alive_pid $name $name) || { rm -f "$dir/$name.pid"; continue; }
        kill -TERM "$pid" 2>/dev/null
        waited=0
        while running "$pid" $name && [ $waited -lt 250 ]; do
            sleep 0.02
            waited=$((waited + 1))
        done
        if running "$pid" $name; then
            echo "pw-harness: $name ($pid) ignored TERM, killing it" >&2
            kill -KILL "$pid" 2>/dev/null
            sleep 0.1
        fi
        rm -f "$dir/$name.pid"
    done
}

fail() {
    echo "pw-harness: $*" >&2
    for log in pipewire wireplumber pipewire-pulse; do
        if [ -s "$dir/$log.log" ]; then
            echo "--- last lines of $dir/$log.log" >&2
            tail -n 15 "$dir/$log.log" >&2
        fi
    done
    stop_all
    if [ -f "$dir/runtime" ]; then
        rm -rf "$(cat "$dir/runtime")"
        rm -f "$dir/runtime"
    fi
    exit 1
}

write_config() {
    local conf=$dir/config
    mkdir -p "$conf/pipewire/pipewire.conf.d" "$conf/wireplumber/main.lua.d" \
        "$conf/wireplumber/bluetooth.lua.d" "$dir/state"
    cat >"$conf/pipewire/pipewire.conf.d/50-test-devices.conf" <<'CONF'
context.objects = [
    { factory = adapter
      args = {
          factory.name     = support.null-audio-sink
          node.name        = "test.sink"
          node.description = "Test Sink"
          media.class      = "Audio/Sink"
          audio.position   = [ FL FR ]
          object.linger    = true
          monitor.channel-volumes = true
      }
    }
    { factory = adapter
      args = {
          factory.name     = support.null-audio-sink
          node.name        = "test.mic"
          node.description = "Test Microphone"
          media.class      = "Audio/Source/Virtual"
          audio.position   = [ MONO ]
          object.linger    = true
      }
    }
]
CONF
    # Without these WirePlumber needs a session bus (device monitors and the
    # portal access module talk D-Bus) and exits at once when it has none.
    cat >"$conf/wireplumber/main.lua.d/60-test-no-devices.lua" <<'CONF'
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
CONF
    cat >"$conf/wireplumber/bluetooth.lua.d/60-test-no-bluetooth.lua" <<'CONF'
bluez_monitor.enabled = false
CONF
}

# The "default" metadata names both defaults and the two devices have ports.
ready() {
    local meta ports
    # pw-metadata waits for the metadata object when it does not exist yet.
    meta=$(timeout 0.5 pw-metadata -n default 0 2>/dev/null) || return 1
    grep -q 'default.audio.sink' <<<"$meta" || return 1
    grep -q 'default.audio.source' <<<"$meta" || return 1
    ports=$(timeout 2 pw-cli ls Port 2>/dev/null) || return 1
    grep -q '"Test Sink:playback_FL"' <<<"$ports" || return 1
    grep -q '"Test Microphone:input_MONO"' <<<"$ports" || return 1
}

start() {
    for tool in pipewire wireplumber pipewire-pulse pactl pw-cli pw-metadata timeout; do
        command -v $tool >/dev/null || { echo "pw-harness: $tool is not installed" >&2; exit 1; }
    done
    mkdir -p "$dir" || { echo "pw-harness: cannot create $dir" >&2; exit 1; }
    dir=$(cd "$dir" && pwd)
    if alive_pid pipewire pipewire >/dev/null; then
        echo "pw-harness: a server from $dir is still running; stop it first" >&2
        exit 1
    fi
    # WirePlumber keeps per-stream choices in its state folder: a fresh one
    # per run keeps runs independent.
    rm -rf "$dir/state" "$dir/config"
    write_config

    # The socket path has a length limit, so the runtime folder is short.
    local runtime
    runtime=$(mktemp -d /tmp/pwh.XXXXXX) || fail "cannot create a runtime folder"
    chmod 700 "$runtime"
    echo "$runtime" >"$dir/runtime"

    export XDG_RUNTIME_DIR=$runtime
    export PIPEWIRE_RUNTIME_DIR=$runtime
    export XDG_CONFIG_HOME=$dir/config
    export XDG_STATE_HOME=$dir/state
    unset PIPEWIRE_REMOTE PULSE_SERVER DBUS_SESSION_BUS_ADDRESS
    # Wireplumber's D-Bus clients stay quiet without a bus; keep the journal out.
    export PIPEWIRE_LOG_SYSTEMD=false

    pipewire >"$dir/pipewire.log" 2>&1 &
    echo $! >"$dir/pipewire.pid"

    # Both waits share one 10 s deadline.
    local deadline=$((SECONDS + 10))
    until timeout 1 pw-cli info 0 >/dev/null 2>&1; do
        alive_pid pipewire pipewire >/dev/null || fail "pipewire exited during start"
        [ $SECONDS -lt $deadline ] || fail "pipewire did not answer within 10 s"
        sleep 0.02
    done

    wireplumber >"$dir/wireplumber.log" 2>&1 &
    echo $! >"$dir/wireplumber.pid"

    until ready; do
        alive_pid wireplumber wireplumber >/dev/null || fail "wireplumber exited during start"
        alive_pid pipewire pipewire >/dev/null || fail "pipewire exited during start"
        [ $SECONDS -lt $deadline ] || fail "the server was not ready within 10 s"
        sleep 0.02
    done

    # The PulseAudio server listens on $PULSE_RUNTIME_PATH/native.
    export PULSE_RUNTIME_PATH=$runtime/pulse
    export PULSE_SERVER=unix:$runtime/pulse/native
    pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 &
    echo $! >"$dir/pipewire-pulse.pid"
    until timeout 1 pactl info >/dev/null 2>&1; do
        alive_pid pipewire-pulse pipewire-pulse >/dev/null || fail "pipewire-pulse exited during start"
        [ $SECONDS -lt $deadline ] || fail "pipewire-pulse did not answer within 10 s"
        sleep 0.02
    done

    cat >"$dir/env" <<ENV
export XDG_RUNTIME_DIR=$runtime
export PIPEWIRE_RUNTIME_DIR=$runtime
export XDG_CONFIG_HOME=$dir/config
export XDG_STATE_HOME=$dir/state
export PULSE_RUNTIME_PATH=$runtime/pulse
export PULSE_SERVER=unix:$runtime/pulse/native
unset PIPEWIRE_REMOTE
ENV
    echo "pw-harness: ready (pipewire $(cat "$dir/pipewire.pid"), wireplumber $(cat "$dir/wireplumber.pid"), pipewire-pulse $(cat "$dir/pipewire-pulse.pid"))"
}

case $cmd in
start) start ;;
stop)
    [ -d "$dir" ] || exit 0
    stop_all
    if [ -f "$dir/runtime" ]; then
        rm -rf "$(cat "$dir/runtime")"
        rm -f "$dir/runtime"
    fi
    rm -f "$dir/env"
    ;;
*) usage ;;
esac
