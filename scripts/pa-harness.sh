#!/usr/bin/env bash
# A private PulseAudio daemon, with no PipeWire in sight, for the tests of the
# stream path (desktops that run PulseAudio instead of PipeWire).
#
#   pa-harness.sh start DIR   start the daemon, wait until ready, write DIR/env
#   pa-harness.sh stop DIR    stop what "start DIR" started, by pid
#   pa-harness.sh restart DIR stop the daemon and start it again on the same socket
#
# Devices: two null sinks, "test.sink" (the default output, where the test
# applications play) and "test.micfeed", and a virtual microphone "test.mic"
# (module-remap-source, mono, the default input) that hears whatever plays
# into test.micfeed. The null sinks' monitors are sources too, as on every
# PulseAudio desktop. Everything runs at 48 kHz so no resampler colours the
# tones the tests check. The null sinks do not rewind: the server holds back
# what a per-stream monitor records by the sink's rewind window (seconds on
# a null sink), which would only delay every test by that much.
#
# The runtime folder is private: no PipeWire socket is visible in it, so a
# client that looks for PipeWire first finds none.
set -u

harness=pa-harness
processes=pulseaudio
# shellcheck source=scripts/harness-common.sh
. "$(dirname "${BASH_SOURCE[0]}")/harness-common.sh" "$@"

write_config() {
    cat >"$dir/test.pa" <<'CONF'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=test.sink norewinds=1 format=float32le rate=48000 channels=2 channel_map=front-left,front-right sink_properties=device.description=Test_Sink
load-module module-null-sink sink_name=test.micfeed norewinds=1 format=float32le rate=48000 channels=1 channel_map=mono sink_properties=device.description=Microphone_Feed
load-module module-remap-source source_name=test.mic master=test.micfeed.monitor format=float32le rate=48000 channels=1 channel_map=mono source_properties=device.description=Test_Microphone
set-default-sink test.sink
set-default-source test.mic
CONF
    # The daemon reads this one (PULSE_CONFIG) instead of the system's.
    cat >"$dir/config/pulse/daemon.conf" <<'CONF'
default-sample-format = float32le
default-sample-rate = 48000
alternate-sample-rate = 48000
CONF
}

ready() {
    local sources
    sources=$(timeout 2 pactl list short sources 2>/dev/null) || return 1
    grep -q 'test\.mic[[:space:]]' <<<"$sources" || return 1
    timeout 2 pactl info 2>/dev/null | grep -q '^Default Source: test.mic$'
}

start() {
    begin_start daemon pulseaudio pactl timeout
    rm -rf "$dir/config"
    mkdir -p "$dir/config/pulse"
    write_config

    local runtime
    use_runtime pah
    export PULSE_RUNTIME_PATH=$runtime/pulse
    export PULSE_SERVER=unix:$runtime/pulse/native
    export XDG_CONFIG_HOME=$dir/config
    unset PIPEWIRE_REMOTE DBUS_SESSION_BUS_ADDRESS

    export PULSE_CONFIG=$dir/config/pulse/daemon.conf
    # As root it warns that it is not meant to run as root, and runs.
    launch pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disallow-exit=yes \
        --high-priority=no --realtime=no --log-target=stderr ${PA_HARNESS_LOG_LEVEL:+--log-level=$PA_HARNESS_LOG_LEVEL} \
        -F "$dir/test.pa"

    local deadline=$((SECONDS + 10))
    await_start pulseaudio "pulseaudio was not ready within 10 s" ready

    write_env XDG_RUNTIME_DIR PIPEWIRE_RUNTIME_DIR PULSE_RUNTIME_PATH PULSE_SERVER XDG_CONFIG_HOME
    echo "pa-harness: ready (pulseaudio $(cat "$dir/pulseaudio.pid"))"
}

run_command
