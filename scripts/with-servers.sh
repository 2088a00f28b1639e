#!/usr/bin/env bash
# Runs one command against a private sound server: PipeWire + WirePlumber +
# pipewire-pulse (scripts/pw-harness.sh, the default) or a PulseAudio daemon
# with no PipeWire in sight (scripts/pa-harness.sh, --pulse). The command
# gets the harness's environment; when MAVOLIN_TEST_DISPLAY is not set, it
# also gets a private Xvfb for the window tests. Everything started here is
# stopped when the command ends, and its exit status is passed on.
#
# Usage: scripts/with-servers.sh [--pipewire|--pulse] COMMAND...
#   e.g. scripts/with-servers.sh ctest --test-dir build -L server --output-on-failure
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

usage() {
  echo "usage: $0 [--pipewire|--pulse] COMMAND..." >&2
  exit 2
}
harness_script="$root/scripts/pw-harness.sh"
case "${1:-}" in
--pipewire) shift ;;
--pulse)
  harness_script="$root/scripts/pa-harness.sh"
  shift
  ;;
-*) usage ;;
esac
(($# > 0)) || usage

work="$(mktemp -d /tmp/mavolin-servers.XXXXXX)"
harness="$work/server"
xvfb_pid=""
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
  "$harness_script" stop "$harness" >/dev/null || true
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
# EXIT alone does not run on a signal; exit here so that it does.
trap 'exit 130' INT
trap 'exit 143' TERM

# Is an X server answering on this display?
answers() { DISPLAY="$1" xdotool getdisplaygeometry >/dev/null 2>&1; }

# A private Xvfb on the first free display from :90, as scripts/test.sh starts
# it. Another run may take the same number at the same moment: then ours exits
# at once and the next number is tried.
start_xvfb() {
  local n display
  for n in $(seq 90 120); do
    [[ ! -e "/tmp/.X11-unix/X$n" && ! -e "/tmp/.X$n-lock" ]] || continue
    display=":$n"
    # -noreset: Xvfb otherwise resets whenever its last client leaves and
    # refuses a window that connects meanwhile; window tests come and go.
    Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 300); do
      kill -0 "$xvfb_pid" 2>/dev/null || break
      answers "$display" && break
      sleep 0.1
    done
    if kill -0 "$xvfb_pid" 2>/dev/null && answers "$display"; then
      export MAVOLIN_TEST_DISPLAY="$display"
      export QT_QPA_PLATFORM=offscreen
      return 0
    fi
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
    xvfb_pid=""
  done
  echo "with-servers: no Xvfb started on :90 to :120; the last log:" >&2
  cat "$work/xvfb.log" >&2
  return 1
}

# The harness's "ready" line goes to stderr: the command's output stays its own.
"$harness_script" start "$harness" >&2 || exit 1
# shellcheck disable=SC1091
. "$harness/env"
if [[ -z "${MAVOLIN_TEST_DISPLAY:-}" ]]; then
  start_xvfb || exit 1
fi

"$@"
exit $?
