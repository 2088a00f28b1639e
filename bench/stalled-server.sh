#!/usr/bin/env bash
# The main thread's answer time while the sound server is stopped
# (bench_stalled_server) on a private PipeWire server with a test application
# playing 440 Hz and a feeder of the virtual microphone.
#
#   bench/stalled-server.sh BUILD_DIR [BENCHMARK OPTIONS...]
set -euo pipefail
build="$(cd "${1:?usage: $0 BUILD_DIR [BENCHMARK OPTIONS...]}" && pwd)"
shift
# shellcheck source=bench/bench-common.sh
. "$(dirname "${BASH_SOURCE[0]}")/bench-common.sh"
require_built bench/bench_stalled_server tests/support/mavolin_tone_player

start_server mavolin-stall
keep_recorder_files_in_work
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
start_sources --name Bench
"$build/bench/bench_stalled_server" --app "$app_id" --mic test.mic --server-pid "$server_pid" "$@"
# What the recorder logged, for the refresh lines.
log="$(find "$work/state" -name '*.log' 2>/dev/null | head -n 1)"
if [[ -n "$log" ]]; then
    echo "log lines \"sources refresh\": $(grep -c 'sources refresh' "$log" || true)"
fi
