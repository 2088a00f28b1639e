# shellcheck shell=bash
# shellcheck disable=SC2154 # dir and harness are set by the sourcing script
# Helpers shared by pw-harness.sh and pa-harness.sh; sourced, never run.
# They read $dir (the harness folder) and $harness (the name in messages).
# Each process of a harness is kept as DIR/NAME.pid and logs to DIR/NAME.log.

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

# A private runtime folder, short because the socket path has a length
# limit; its path is kept in DIR/runtime for stop.
make_runtime() {
    local runtime
    runtime=$(mktemp -d "/tmp/$1.XXXXXX") || return 1
    chmod 700 "$runtime"
    echo "$runtime" >"$dir/runtime"
    echo "$runtime"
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
