#!/usr/bin/env bash
# Builds MAVOLIN and runs every test: a format check, then the whole suite in a
# normal build (with clang-tidy over its sources) and again in an
# AddressSanitizer + UndefinedBehaviorSanitizer build. Capture tests run
# against a private PipeWire + WirePlumber server that this script starts and
# always stops, the stream path's tests against a private PulseAudio daemon
# with no PipeWire in sight; window tests run in a private Xvfb.
#
# Usage: scripts/test.sh [--quick]     (--quick: skip the sanitizer build)
# Environment: CI=true makes warnings errors.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
quick=0
[[ "${1:-}" == "--quick" ]] && quick=1
jobs=2

"$root/scripts/deps.sh" test

werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON

echo "== format check"
"$root/scripts/format.sh" --check

work="$(mktemp -d /tmp/mavolin-test.XXXXXX)"
harness="$work/pw"
pulse="$work/pa"
xvfb_pid=""
cleanup() {
  "$root/scripts/pw-harness.sh" stop "$harness" || true
  "$root/scripts/pa-harness.sh" stop "$pulse" || true
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# ccache keys on paths relative to the checkout, so a fresh clone reuses earlier builds.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

configure_and_build() { # dir, extra cmake args...
  local dir="$1"
  shift
  cmake -S "$root" -B "$dir" -DMAVOLIN_WERROR="$werror" "${launcher[@]}" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

status=0
echo "== build"
configure_and_build "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Static checks on the normal build's flags only: once is enough, and it keeps CI short.
echo "== clang-tidy"
"$root/scripts/tidy.sh" "$root/build" || status=1
if ((quick == 0)); then
  echo "== sanitizer build"
  configure_and_build "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DMAVOLIN_SANITIZE=ON -DMAVOLIN_BUILD_BENCH=OFF
fi

echo "== starting private PipeWire server"
mkdir -p "$harness"
"$root/scripts/pw-harness.sh" start "$harness"
# shellcheck disable=SC1091
. "$harness/env"

echo "== starting private PulseAudio daemon"
mkdir -p "$pulse"
"$root/scripts/pa-harness.sh" start "$pulse"

echo "== starting Xvfb"
display=""
for n in $(seq 90 120); do
  if [[ ! -e "/tmp/.X11-unix/X$n" && ! -e "/tmp/.X$n-lock" ]]; then
    display=":$n"
    break
  fi
done
# -noreset: by default Xvfb resets itself whenever its last client leaves, and
# a window that connects during the reset is refused ("could not connect to
# display"). Window tests come and go one after another, so that race is real.
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
# Window tests start at once: wait until the server answers (slow on a loaded machine).
for _ in $(seq 300); do
  DISPLAY="$display" xdotool getdisplaygeometry >/dev/null 2>&1 && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
if ! DISPLAY="$display" xdotool getdisplaygeometry >/dev/null 2>&1; then
  echo "Xvfb did not start on $display:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export MAVOLIN_TEST_DISPLAY="$display"
export QT_QPA_PLATFORM=offscreen

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp"

# After a failed suite: whether each shared server still runs, and the end of its
# log, since the harness folders go with this run.
show_servers() { # harness folders...
  local folder pidfile name pid
  for folder in "$@"; do
    for pidfile in "$folder"/*.pid; do
      [[ -f "$pidfile" ]] || continue
      name=$(basename "$pidfile" .pid)
      pid=$(cat "$pidfile")
      if [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" == "$name" ]]; then
        echo "--- $name ($pid) is running"
      else
        echo "--- $name ($pid) is gone"
      fi
      if [[ -s "$folder/$name.log" ]]; then tail -n 20 "$folder/$name.log"; fi
    done
  done
}

run_suite() { # build dir
  local dir="$1"
  echo "== tests in ${dir#"$root"/}"
  # Unit and rendering tests in parallel; tests that share the sound server one at a time.
  # The "stress" loops run for minutes: only on purpose (ctest -L stress).
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" -LE 'server|pulse|stress' || status=1
  ctest --test-dir "$dir" --output-on-failure -L server || { status=1; show_servers "$harness"; }
  # The stream path: only the PulseAudio daemon is reachable from here.
  # shellcheck disable=SC1091
  (. "$pulse/env" && ctest --test-dir "$dir" --output-on-failure -L pulse) || { status=1; show_servers "$pulse"; }
}
run_suite "$root/build"
if ((quick == 0)); then
  run_suite "$root/build-asan"
fi

if ((status == 0)); then
  echo "== all tests passed"
else
  echo "== some tests FAILED"
fi
exit "$status"
