#!/usr/bin/env bash
# Builds MAVOLIN and runs every test: a format and a layer check, then the
# whole suite in a normal build (with clang-tidy over its sources) and again in an
# AddressSanitizer + UndefinedBehaviorSanitizer build. Capture tests run
# against a private PipeWire + WirePlumber server that this script starts and
# always stops, the stream path's tests against a private PulseAudio daemon
# with no PipeWire in sight; window tests run in a private Xvfb.
#
# Usage: scripts/test.sh [--quick]     (--quick: skip the sanitizer build)
#        scripts/test.sh --fast [REGEX]
#   --fast: the inner loop. Builds only the programs of the tests whose names
#   match REGEX (all tests when absent) in the normal build and runs those
#   tests, each with the private servers it needs (scripts/with-servers.sh);
#   no format check, no clang-tidy, no sanitizer build. The "stress" tests
#   run only when REGEX names them.
# Environment: CI=true makes warnings errors.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
quick=0
fast=0
regex=""
case "${1:-}" in
--quick) quick=1 ;;
--fast)
  fast=1
  regex="${2:-}"
  ;;
esac
jobs=2

"$root/scripts/deps.sh" test

werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON

# ccache keys on paths relative to the checkout, so a fresh clone reuses earlier builds.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# The programs (build targets) that hold the tests matching "$@" (ctest's
# selection options), one a line; "all" for a test that runs something else,
# such as the install check, which needs the whole build.
test_targets() {
  local build="$1"
  shift
  ctest --test-dir "$build" -N -V "$@" | sed -n 's/^[0-9]*: Test command: \([^ ]*\).*/\1/p' |
    while read -r command; do
      if [[ "$command" == "$build"/* ]]; then basename "$command"; else echo all; fi
    done | sort -u
}

# How many tests ctest's selection options pick.
count_tests() {
  local build="$1"
  shift
  ctest --test-dir "$build" -N "$@" | sed -n 's/^Total Tests: //p'
}

run_fast() {
  local build="$root/build" started=$SECONDS
  local select=() targets=() missing=()
  [[ -n "$regex" ]] && select=(-R "$regex")
  echo "== configure"
  cmake -S "$root" -B "$build" -DMAVOLIN_WERROR="$werror" "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

  # Tests are listed from their programs when ctest runs (discovery mode
  # PRE_TEST): a program never built shows as one "<target>_NOT_BUILT"
  # placeholder, and which tests it holds is unknown until it exists.
  mapfile -t missing < <(ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: \(.*\)_NOT_BUILT$/\1/p')
  if ((${#missing[@]} > 0)); then
    echo "== building the test programs not built yet (their tests are unknown until then): ${missing[*]}"
    cmake --build "$build" -j"$jobs" --target "${missing[@]}"
  fi
  # A test added since its program was last built shows only once it is rebuilt.
  if [[ "$(count_tests "$build" "${select[@]}")" == 0 ]]; then
    mapfile -t targets < <(test_targets "$build" | grep -vx all)
    echo "== no test matches yet; rebuilding every test program"
    cmake --build "$build" -j"$jobs" --target "${targets[@]}"
  fi
  if [[ "$(count_tests "$build" "${select[@]}")" == 0 ]]; then
    echo "== no test matches '${regex}'"
    status=1
    return
  fi

  mapfile -t targets < <(test_targets "$build" "${select[@]}")
  echo "== build: ${targets[*]}"
  cmake --build "$build" -j"$jobs" --target "${targets[@]}"

  # The stress loops take minutes: only when the expression asks for them.
  # They record through PipeWire, like the "server" tests.
  local pipewire="server|x11" pipewire_skip=(-LE "stress|pulse") pulse_skip=(-LE stress)
  if [[ -n "$regex" && "$(count_tests "$build" "${select[@]}" -L stress)" != 0 ]]; then
    pipewire="server|x11|stress"
    pipewire_skip=(-LE pulse)
    pulse_skip=()
  fi
  # Label options are expressions: a test is picked when any of its labels matches.
  local run=(ctest --test-dir "$build" --output-on-failure "${select[@]}")
  local direct=(-LE "stress|server|pulse|x11")
  if [[ "$(count_tests "$build" "${select[@]}" "${direct[@]}")" != 0 ]]; then
    echo "== tests that need no sound server"
    QT_QPA_PLATFORM=offscreen "${run[@]}" -j"$jobs" "${direct[@]}" || status=1
  fi
  if [[ "$(count_tests "$build" "${select[@]}" -L "$pipewire" "${pipewire_skip[@]}")" != 0 ]]; then
    echo "== tests on a private PipeWire server"
    "$root/scripts/with-servers.sh" --pipewire "${run[@]}" -L "$pipewire" "${pipewire_skip[@]}" || status=1
  fi
  if [[ "$(count_tests "$build" "${select[@]}" -L pulse "${pulse_skip[@]}")" != 0 ]]; then
    echo "== tests on a private PulseAudio daemon"
    "$root/scripts/with-servers.sh" --pulse "${run[@]}" -L pulse "${pulse_skip[@]}" || status=1
  fi
  echo "== done in $((SECONDS - started)) s"
}

if ((fast == 1)); then
  status=0
  run_fast
  exit "$status"
fi

echo "== format check"
"$root/scripts/format.sh" --check
echo "== layer check"
"$root/scripts/check-layers.sh"

work="$(mktemp -d /tmp/mavolin-test.XXXXXX)"
harness="$work/pw"
pulse="$work/pa"
xvfb_pid=""
# shellcheck disable=SC2317 # run by the EXIT trap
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
