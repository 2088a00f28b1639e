#!/usr/bin/env bash
# Private PipeWire + WirePlumber + pipewire-pulse for the tests that need a
# real audio server (most desktop applications play through the PulseAudio
# API, so the tests do too).
#
#   pw-harness.sh start DIR   start the pair, wait until ready, write DIR/env
#   pw-harness.sh stop DIR    stop what "start DIR" started, by pid
#   pw-harness.sh restart DIR stop the processes and start them again on the same sockets
#
# The graph has a null sink ("Audio/Sink", FL FR) and a virtual microphone
# ("Audio/Source/Virtual", MONO). Both are drivers, so it runs in real time
# without a sound card, and WirePlumber makes them the defaults.
set -u

harness=pw-harness
processes="pipewire wireplumber pipewire-pulse"
# shellcheck source=scripts/harness-common.sh
. "$(dirname "${BASH_SOURCE[0]}")/harness-common.sh" "$@"

# One device of the graph: a null sink that drives itself.
null_device() { # name description media-class positions [property]
    cat <<CONF
    { factory = adapter
      args = {
          factory.name     = support.null-audio-sink
          node.name        = "$1"
          node.description = "$2"
          media.class      = "$3"
          audio.position   = [ $4 ]
          object.linger    = true${5:+
          $5}
      }
    }
CONF
}

write_config() {
    local conf=$dir/config
    mkdir -p "$conf/pipewire/pipewire.conf.d" "$conf/wireplumber/main.lua.d" \
        "$conf/wireplumber/bluetooth.lua.d" "$dir/state"
    {
        echo "context.objects = ["
        null_device test.sink "Test Sink" Audio/Sink "FL FR" "monitor.channel-volumes = true"
        null_device test.mic "Test Microphone" Audio/Source/Virtual MONO
        echo "]"
    } >"$conf/pipewire/pipewire.conf.d/50-test-devices.conf"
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
    begin_start server pipewire wireplumber pipewire-pulse pactl pw-cli pw-metadata timeout
    # WirePlumber keeps per-stream choices in its state folder: a fresh one
    # per run keeps runs independent.
    rm -rf "$dir/state" "$dir/config"
    write_config

    local runtime
    use_runtime pwh
    export XDG_CONFIG_HOME=$dir/config
    export XDG_STATE_HOME=$dir/state
    unset PIPEWIRE_REMOTE PULSE_SERVER DBUS_SESSION_BUS_ADDRESS
    # Wireplumber's D-Bus clients stay quiet without a bus; keep the journal out.
    export PIPEWIRE_LOG_SYSTEMD=false

    launch pipewire

    # All the waits share one 10 s deadline.
    local deadline=$((SECONDS + 10))
    await_start pipewire "pipewire did not answer within 10 s" quietly timeout 1 pw-cli info 0

    launch wireplumber
    await_start "wireplumber pipewire" "the server was not ready within 10 s" ready

    # The PulseAudio server listens on $PULSE_RUNTIME_PATH/native.
    export PULSE_RUNTIME_PATH=$runtime/pulse
    export PULSE_SERVER=unix:$runtime/pulse/native
    launch pipewire-pulse
    await_start pipewire-pulse "pipewire-pulse did not answer within 10 s" quietly timeout 1 pactl info

    write_env XDG_RUNTIME_DIR PIPEWIRE_RUNTIME_DIR XDG_CONFIG_HOME XDG_STATE_HOME PULSE_RUNTIME_PATH PULSE_SERVER
    echo "pw-harness: ready (pipewire $(cat "$dir/pipewire.pid"), wireplumber $(cat "$dir/wireplumber.pid"), pipewire-pulse $(cat "$dir/pipewire-pulse.pid"))"
}

run_command
