#!/usr/bin/env bash
# Start latency of takes and monitors through the real recorder
# (bench_start_latency) on a private PipeWire server with a test application
# playing 440 Hz and a feeder of the virtual microphone.
#
#   bench/start-latency.sh BUILD_DIR [STARTS] [BENCHMARK OPTIONS...]   (default 20 starts per case)
set -euo pipefail
build="$(cd "${1:?usage: $0 BUILD_DIR [STARTS] [BENCHMARK OPTIONS...]}" && pwd)"
starts="${2:-20}"
shift $(($# < 2 ? $# : 2))
# shellcheck source=bench/bench-common.sh
. "$(dirname "${BASH_SOURCE[0]}")/bench-common.sh"
require_built bench/bench_start_latency tests/support/mavolin_tone_player

start_server mavolin-latency
keep_recorder_files_in_work
start_sources --name Bench
"$build/bench/bench_start_latency" --app "$app_id" --starts "$starts" "$@"
