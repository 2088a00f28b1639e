#!/usr/bin/env bash
# CPU cost of a VoIP take, per second of recording, beside the sound server's
# own recorder (pw-record of the same application into a WAV) in the same run.
#
#   bench/capture-cpu.sh BUILD_DIR [SECONDS]     (default 10 s)
#
# Starts a private PipeWire server (scripts/pw-harness.sh), a test application
# playing 440 Hz and a feeder of the virtual microphone, then measures
# utime + stime from /proc over the steady part of each run (the first second
# is left out: start-up is not recording). Both recorders run at the same time.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:?usage: $0 BUILD_DIR [SECONDS]}" && pwd)"
seconds="${2:-10}"
mavolin="$build/app/mavolin"
player="$build/tests/support/mavolin_tone_player"
[[ -x "$mavolin" && -x "$player" ]] || { echo "build mavolin and mavolin_tone_player in $build first" >&2; exit 1; }

work="$(mktemp -d /tmp/mavolin-bench.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$root/scripts/pw-harness.sh" stop "$work/pw" >/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$root/scripts/pw-harness.sh" start "$work/pw" >/dev/null
# shellcheck disable=SC1091
. "$work/pw/env"

"$player" --app-id org.mavolin.Bench --frequency 440 >"$work/app.out" &
pids+=($!)
"$player" --mic test.mic --channels 1 --frequency 660 >"$work/mic.out" &
pids+=($!)
for _ in $(seq 100); do
  grep -q ready "$work/app.out" && grep -q ready "$work/mic.out" && break
  sleep 0.05
done
app_node=$(sed -n 's/^ready node=//p' "$work/app.out")

ticks() { # utime + stime of a process, in clock ticks
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}
hz=$(getconf CLK_TCK)

"$mavolin" --sessiontest org.mavolin.Bench --voip --seconds "$((seconds + 2))" --out "$work/take" &
ours=$!
pids+=($ours)
pw-record --target "$app_node" "$work/server.wav" &
theirs=$!
pids+=($theirs)

sleep 1
start_ours=$(ticks $ours)
start_theirs=$(ticks $theirs)
t0=$(date +%s.%N)
sleep "$seconds"
end_ours=$(ticks $ours)
end_theirs=$(ticks $theirs)
t1=$(date +%s.%N)
wait $ours || true

awk -v a="$start_ours" -v b="$end_ours" -v c="$start_theirs" -v d="$end_theirs" \
    -v t0="$t0" -v t1="$t1" -v hz="$hz" 'BEGIN {
  span = t1 - t0
  ours = (b - a) / hz / span * 1000
  theirs = (d - c) / hz / span * 1000
  printf "recorded %.1f s\n", span
  printf "mavolin voip take (voice preset, AAC 128 kb/s): %.1f ms CPU per s = %.2f %% of one core\n", ours, ours / 10
  printf "pw-record of the same application (WAV):      %.1f ms CPU per s = %.2f %% of one core\n", theirs, theirs / 10
}'
cat "$work/take.log"; echo
