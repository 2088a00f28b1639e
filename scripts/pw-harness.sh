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

harness=pw-harness
# shellcheck source=scripts/harness-common.sh
. "$(dirname "${BASH_SOURCE[0]}")/harness-common.sh"

stop_all() {
    local name
    # The clients of PipeWire first, the server last.
    for name in pipewire-pulse wireplumber pipewire; do
        stop_process $name
    done
}

fail() {
    echo "pw-harness: $*" >&2
    show_logs pipewire wireplumber pipewire-pulse
    stop_all
    remove_runtime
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
    if alive_pid pipewire >/dev/null; then
        echo "pw-harness: a server from $dir is still running; stop it first" >&2
        exit 1
    fi
    # WirePlumber keeps per-stream choices in its state folder: a fresh one
    # per run keeps runs independent.
    rm -rf "$dir/state" "$dir/config"
    write_config

    local runtime
    runtime=$(make_runtime pwh) || fail "cannot create a runtime folder"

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
        alive_pid pipewire >/dev/null || fail "pipewire exited during start"
        [ $SECONDS -lt $deadline ] || fail "pipewire did not answer within 10 s"
        sleep 0.02
    done

    wireplumber >"$dir/wireplumber.log" 2>&1 &
    echo $! >"$dir/wireplumber.pid"

    until ready; do
        alive_pid wireplumber >/dev/null || fail "wireplumber exited during start"
        alive_pid pipewire >/dev/null || fail "pipewire exited during start"
        [ $SECONDS -lt $deadline ] || fail "the server was not ready within 10 s"
        sleep 0.02
    done

    # The PulseAudio server listens on $PULSE_RUNTIME_PATH/native.
    export PULSE_RUNTIME_PATH=$runtime/pulse
    export PULSE_SERVER=unix:$runtime/pulse/native
    pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 &
    echo $! >"$dir/pipewire-pulse.pid"
    until timeout 1 pactl info >/dev/null 2>&1; do
        alive_pid pipewire-pulse >/dev/null || fail "pipewire-pulse exited during start"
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
    remove_runtime
    rm -f "$dir/env"
    ;;
*) usage ;;
esac
