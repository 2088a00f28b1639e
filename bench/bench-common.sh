# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # app_id, server_pid and app_pid are the sourcing script's; it sets build
# What the benchmark scripts share; sourced, never run. The sourcing script
# sets $build (the build folder) before it calls these.
#
# start_server NAME makes the scratch folder $work (/tmp/NAME.XXXXXX) and a
# private PipeWire server in $work/pw (scripts/pw-harness.sh), whose
# environment it takes; on exit every process of start_player ends, the
# server stops and the folder goes.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
player="$build/tests/support/mavolin_tone_player"
app_id=org.mavolin.Bench
pids=()

# Exits unless each of these programs of $build (paths under it) is built.
require_built() {
    local path names=""
    for path in "$@"; do names+="${names:+ and }${path##*/}"; done
    for path in "$@"; do
        [[ -x "$build/$path" ]] || { echo "build $names in $build first" >&2; exit 1; }
    done
}

cleanup() {
    # A stopped server would ignore the harness's TERM.
    if [[ -f "$work/pw/pipewire.pid" ]]; then kill -CONT "$(cat "$work/pw/pipewire.pid")" 2>/dev/null || true; fi
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    "$root/scripts/pw-harness.sh" stop "$work/pw" >/dev/null || true
    rm -rf "$work"
}

start_server() { # name of the scratch folder
    work="$(mktemp -d "/tmp/$1.XXXXXX")"
    trap cleanup EXIT
    "$root/scripts/pw-harness.sh" start "$work/pw" >/dev/null
    # shellcheck disable=SC1091
    . "$work/pw/env"
    server_pid=$(cat "$work/pw/pipewire.pid")
}

# The recorder's settings, log and desktop entries stay in the scratch folder.
keep_recorder_files_in_work() {
    export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_DATA_DIRS="$work/data"
    export XDG_STATE_HOME="$work/state" XDG_CACHE_HOME="$work/cache"
}

# Starts the tone player with these options, its output into $work/NAME.out;
# its pid is $! afterwards.
start_player() { # name options...
    local name=$1
    shift
    "$player" "$@" >"$work/$name.out" &
    pids+=($!)
}

# Waits for a line starting with $2 in file $1 (10 s at most).
await_line() {
    for _ in $(seq 200); do
        grep -q "^$2" "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "no \"$2\" in $1:" >&2
    cat "$1" >&2
    return 1
}

# The test application ($app_id, 440 Hz; its pid in $app_pid), with these
# further options, and the feeder of the virtual microphone test.mic (660 Hz),
# both playing once this returns.
start_sources() { # options of the application...
    start_player app --app-id "$app_id" "$@" --frequency 440
    app_pid=$!
    start_player mic --mic test.mic --channels 1 --frequency 660
    await_line "$work/app.out" ready
    await_line "$work/mic.out" ready
}
