# shellcheck shell=bash
# shellcheck disable=SC2154 # harness, processes and deadline are set by the sourcing script
# What pw-harness.sh and pa-harness.sh share; sourced with the command line
# ("start|stop DIR"), never run. The helpers read $dir (the harness folder),
# $harness (the name in messages) and $processes (the names of the harness's
# processes in the order they start; the first is the server). Each process
# of a harness is kept as DIR/NAME.pid and logs to DIR/NAME.log.

usage() { echo "usage: $0 start|stop|restart DIR" >&2; exit 2; }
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
    [ -n "$pid" ] && running "$pid" "$name" && echo "$pid"
}

# Stops one of our processes by its pid: TERM, up to 5 s, then KILL.
stop_process() {
    local name=$1 pid waited=0
    pid=$(alive_pid "$name") || { rm -f "$dir/$name.pid"; return 0; }
    kill -TERM "$pid" 2>/dev/null
    while running "$pid" "$name" && [ $waited -lt 250 ]; do
        sleep 0.02
        waited=$((waited + 1))
    done
    if running "$pid" "$name"; then
        echo "$harness: $name ($pid) ignored TERM, killing it" >&2
        kill -KILL "$pid" 2>/dev/null
        sleep 0.1
    fi
    rm -f "$dir/$name.pid"
}

# The harness's processes, the server last.
stop_all() {
    local names i
    read -ra names <<<"$processes"
    for ((i = ${#names[@]} - 1; i >= 0; i--)); do
        stop_process "${names[i]}"
    done
}

fail() {
    echo "$harness: $*" >&2
    # shellcheck disable=SC2086 # a list of names
    show_logs $processes
    stop_all
    remove_runtime
    exit 1
}

# Start's first steps: each of these tools is installed, DIR exists (from
# here on as an absolute path) and runs no server of ours; $1 is what the
# server is called in the message.
begin_start() { # what tools...
    local what=$1 tool
    shift
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "$harness: $tool is not installed" >&2; exit 1; }
    done
    mkdir -p "$dir" || { echo "$harness: cannot create $dir" >&2; exit 1; }
    dir=$(cd "$dir" && pwd)
    if alive_pid "${processes%% *}" >/dev/null; then
        echo "$harness: a $what from $dir is still running; stop it first" >&2
        exit 1
    fi
}

# A private runtime folder in $runtime and the environment's runtime paths,
# short because the socket path has a length limit; its path is kept in
# DIR/runtime for stop.
use_runtime() { # prefix
    # A restart keeps the folder, so clients find the server where it was.
    if [ -f "$dir/runtime" ] && [ -d "$(cat "$dir/runtime")" ]; then
        runtime=$(cat "$dir/runtime")
        export XDG_RUNTIME_DIR=$runtime
        export PIPEWIRE_RUNTIME_DIR=$runtime
        return
    fi
    runtime=$(mktemp -d "/tmp/$1.XXXXXX") || fail "cannot create a runtime folder"
    chmod 700 "$runtime"
    echo "$runtime" >"$dir/runtime"
    export XDG_RUNTIME_DIR=$runtime
    export PIPEWIRE_RUNTIME_DIR=$runtime
}

# Starts one of the harness's processes in the background.
launch() { # name arguments...
    local name=$1
    shift
    "$name" "$@" >"$dir/$name.log" 2>&1 &
    echo $! >"$dir/$name.pid"
}

# Runs the command every 20 ms until it succeeds; fails at once when one of
# the processes named in $1 exits, and with $2 once $deadline (in $SECONDS)
# has passed.
await_start() { # names late-message command...
    local watched=$1 late=$2 name
    shift 2
    until "$@"; do
        for name in $watched; do
            alive_pid "$name" >/dev/null || fail "$name exited during start"
        done
        [ $SECONDS -lt "$deadline" ] || fail "$late"
        sleep 0.02
    done
}

# Runs a command with no output.
quietly() { "$@" >/dev/null 2>&1; }

# DIR/env: these variables as they are now, for the clients of the harness.
write_env() { # names...
    local name
    for name in "$@"; do echo "export $name=${!name}"; done >"$dir/env"
    echo "unset PIPEWIRE_REMOTE" >>"$dir/env"
}

remove_runtime() {
    if [ -f "$dir/runtime" ]; then
        rm -rf "$(cat "$dir/runtime")"
        rm -f "$dir/runtime"
    fi
}

# The last lines of each named log that has any.
show_logs() {
    local log
    for log in "$@"; do
        if [ -s "$dir/$log.log" ]; then
            echo "--- last lines of $dir/$log.log" >&2
            tail -n 15 "$dir/$log.log" >&2
        fi
    done
}

# The command: start is the harness's own start(); stop stops what it started;
# restart stops the processes and starts them again on the same sockets, as a
# desktop does after an update or a crash.
run_command() {
    case $cmd in
    start) start ;;
    restart)
        stop_all
        start
        ;;
    stop)
        [ -d "$dir" ] || exit 0
        stop_all
        remove_runtime
        rm -f "$dir/env"
        ;;
    *) usage ;;
    esac
}
