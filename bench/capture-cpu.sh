#!/usr/bin/env bash
# CPU of our capture beside what it is compared with, measured side by side in
# every run so that the load of a shared machine weighs on both sides alike.
#
#   bench/capture-cpu.sh BUILD_DIR [SECONDS] [RUNS] [PRESETS]
#       SECONDS  measured span of each run (default 10)
#       RUNS     runs per case; the medians are printed (default 5)
#       PRESETS  space-separated presets for the takes (default "voice";
#                "voice music lossless" for all)
#
# Starts a private PipeWire server (scripts/pw-harness.sh), a test application
# playing 440 Hz and a feeder of the virtual microphone at 660 Hz, and then:
#
# 1. Takes (application, microphone, voip) at each preset. Beside our take run,
#    in the same span, pw-record of each captured source and the ffmpeg tool
#    encoding a minute of the same kind of signal to the same preset on one
#    thread, as fast as it can (its CPU per second of audio, start-up
#    included). ratio = take / (pw-record(s) + encode).
# 2. Monitors (application, microphone): our process metering, no take,
#    against pw-record of the same source.
# 3. The pipewire daemon with the application paused: idle (nothing of ours)
#    against our application monitor running.
#
# CPU is utime + stime of each process (all threads) from /proc over the
# steady part of a run: the first second is left out, start-up is not capture.
set -euo pipefail
build="$(cd "${1:?usage: $0 BUILD_DIR [SECONDS] [RUNS] [PRESETS]}" && pwd)"
seconds="${2:-10}"
runs="${3:-5}"
presets="${4:-voice}"
# shellcheck source=bench/bench-common.sh
. "$(dirname "${BASH_SOURCE[0]}")/bench-common.sh"
require_built bench/bench_capture_run tests/support/mavolin_tone_player
capture="$build/bench/bench_capture_run"
for tool in pw-record ffmpeg; do
    command -v $tool >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

start_server mavolin-bench
daemon=$server_pid
hz=$(getconf CLK_TCK)

ticks() { # utime + stime of a process and all its threads, in clock ticks
    awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}

# Median of the numbers on stdin.
median() {
    sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2];
                                        else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Measures the processes named by pid in "$@" over $seconds after a second of
# start-up; prints ms of CPU per second for each, in order ("gone" for a
# process that ended within the span). With $during set, runs that command
# beside them once the span has begun.
measure() {
    sleep 1
    local before=() after=() t0 t1 pid i
    for pid in "$@"; do before+=("$(ticks "$pid" 2>/dev/null || echo gone)"); done
    t0=$(date +%s.%N)
    local beside=
    if [[ -n ${during:-} ]]; then
        $during &
        beside=$!
    fi
    sleep "$seconds"
    for pid in "$@"; do after+=("$(ticks "$pid" 2>/dev/null || echo gone)"); done
    t1=$(date +%s.%N)
    if [[ -n $beside ]]; then wait "$beside"; fi
    for i in "${!before[@]}"; do
        if [[ ${before[$i]} == gone || ${after[$i]} == gone ]]; then
            echo gone
            continue
        fi
        awk -v a="${before[$i]}" -v b="${after[$i]}" -v t0="$t0" -v t1="$t1" -v hz="$hz" \
            'BEGIN { printf "%.2f\n", (b - a) / hz / (t1 - t0) * 1000 }'
    done
}

# CPU of the ffmpeg tool encoding the minute of signal of mode $1 to preset
# $2 on one thread, in ms per second of audio, into $work/encode.cpu.
encode_cpu() {
    local used
    # shellcheck disable=SC2046
    used=$(bash -c 'ffmpeg "$@" >/dev/null 2>&1; times' encode -nostdin -hide_banner -loglevel error \
        -threads 1 -f f32le -ar 48000 -ac 2 -i "$work/$1.f32" $(encode_options "$2") -threads 1 \
        -flags +bitexact -y "$work/cli.$(extension "$2")" | tail -n 1)
    # "0m1.234s 0m0.056s": the children's user and system time.
    awk -v t="$used" -v s="$signal_seconds" 'BEGIN {
        n = split(t, f, /[ ms]+/); cpu = f[1] * 60 + f[2] + f[3] * 60 + f[4]
        printf "%.2f\n", cpu / s * 1000 }' >"$work/encode.cpu"
}

# The signals each mode records, as the ffmpeg tool reads them: interleaved
# 32-bit float stereo at 48 kHz, as long as a run lasts and a little more.
signal_seconds=60
make_signal() { # name left-expression right-expression
    ffmpeg -nostdin -hide_banner -loglevel error -f lavfi \
        -i "aevalsrc=$2|$3:s=48000:d=$signal_seconds" -f f32le -y "$work/$1.f32"
}
make_signal application "0.5*sin(2*PI*440*t)" "0.5*sin(2*PI*440*t)"
make_signal microphone "0.5*sin(2*PI*660*t)" "0.5*sin(2*PI*660*t)"
make_signal voip "0.5*sin(2*PI*660*t)" "0.5*sin(2*PI*440*t)"

encode_options() {
    case $1 in
        voice) echo "-c:a aac -b:a 128k -ar 44100 -f mp4" ;;
        music) echo "-c:a aac -b:a 256k -f mp4" ;;
        lossless) echo "-c:a pcm_s24le -f wav" ;;
    esac
}
extension() { [[ $1 == lossless ]] && echo wav || echo m4a; }

stop_and_wait() {
    local pid
    for pid in "$@"; do kill -INT "$pid" 2>/dev/null || true; done
    for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
}

# ---- 3. the daemon, before any other client plays: the application paused
start_player paused --app-id org.mavolin.Paused --frequency 440 --pause-after 0.2
paused_pid=$!
await_line "$work/paused.out" paused
daemon_idle=() daemon_monitor=()
for run in $(seq "$runs"); do
    idle=$(measure "$daemon")
    "$capture" --mode application --app org.mavolin.Paused --pid "$paused_pid" \
        --seconds $((seconds + 2)) >"$work/monitor.out" &
    ours=$!
    await_line "$work/monitor.out" started
    busy=$(measure "$daemon")
    wait $ours || true
    echo "daemon, application paused, run $run: idle $idle ms/s, with our monitor $busy ms/s"
    daemon_idle+=("$idle")
    daemon_monitor+=("$busy")
done
kill "$paused_pid" 2>/dev/null || true

# ---- the sources
# shellcheck disable=SC2119 # the application as it is, no further options
start_sources
app_node=$(sed -n 's/^ready node=//p' "$work/app.out")

# pw-record of each source a mode captures; their pids into `theirs`.
start_pw_records() { # mode
    theirs=()
    if [[ $1 != microphone ]]; then
        pw-record --target "$app_node" "$work/pw-app.wav" >/dev/null 2>&1 &
        theirs+=($!)
    fi
    if [[ $1 != application ]]; then
        pw-record --target test.mic "$work/pw-mic.wav" >/dev/null 2>&1 &
        theirs+=($!)
    fi
}

# Whether every figure of a run was measured.
complete_run() {
    local value
    for value in "$@"; do [[ $value != gone ]] || return 1; done
}

# ---- 1. takes
summary=()
for preset in $presets; do
    for mode in application microphone voip; do
        ratios=() takes=() records=() encodes=()
        for run in $(seq "$runs"); do
            rm -f "$work"/take.* "$work"/pw-*.wav "$work"/cli.*
            "$capture" --mode $mode --preset "$preset" --app $app_id --pid "$app_pid" --mic test.mic \
                --out "$work/take.$(extension "$preset")" --seconds $((seconds + 3)) >"$work/take.out" &
            ours=$!
            await_line "$work/take.out" started
            start_pw_records $mode
            during="encode_cpu $mode $preset"
            mapfile -t cpu < <(measure $ours "${theirs[@]}")
            during=
            wait $ours || { echo "the take failed:" >&2; cat "$work/take.out" >&2; exit 1; }
            stop_and_wait "${theirs[@]}"
            encode=$(cat "$work/encode.cpu")
            if ! complete_run "${cpu[@]}"; then
                echo "$preset $mode take, run $run: a process ended early (${cpu[*]}), run left out"
                continue
            fi
            take=${cpu[0]}
            record=$(printf '%s\n' "${cpu[@]:1}" | awk '{ s += $1 } END { printf "%.2f", s }')
            ratio=$(awk -v t="$take" -v r="$record" -v e="$encode" 'BEGIN { printf "%.2f", t / (r + e) }')
            echo "$preset $mode take, run $run: ours $take ms/s, pw-record $record ms/s," \
                "ffmpeg encode $encode ms/s, ratio $ratio"
            ratios+=("$ratio") takes+=("$take") records+=("$record") encodes+=("$encode")
        done
        summary+=("$(printf '%-8s %-11s take %6.2f  pw-record %5.2f  encode %6.2f  ratio %.2f' "$preset" "$mode" \
            "$(printf '%s\n' "${takes[@]}" | median)" "$(printf '%s\n' "${records[@]}" | median)" \
            "$(printf '%s\n' "${encodes[@]}" | median)" "$(printf '%s\n' "${ratios[@]}" | median)")")
    done
done

# ---- 2. monitors
for mode in application microphone; do
    ratios=() ourses=() records=()
    for run in $(seq "$runs"); do
        "$capture" --mode $mode --app $app_id --pid "$app_pid" --mic test.mic \
            --seconds $((seconds + 2)) >"$work/monitor.out" &
        ours=$!
        await_line "$work/monitor.out" started
        start_pw_records $mode
        mapfile -t cpu < <(measure $ours "${theirs[@]}")
        wait $ours || true
        stop_and_wait "${theirs[@]}"
        if ! complete_run "${cpu[@]}"; then
            echo "$mode monitor, run $run: a process ended early (${cpu[*]}), run left out"
            continue
        fi
        ratio=$(awk -v o="${cpu[0]}" -v r="${cpu[1]}" 'BEGIN { printf "%.2f", o / r }')
        echo "$mode monitor, run $run: ours ${cpu[0]} ms/s, pw-record ${cpu[1]} ms/s, ratio $ratio"
        ratios+=("$ratio") ourses+=("${cpu[0]}") records+=("${cpu[1]}")
    done
    summary+=("$(printf '%-8s %-11s ours %6.2f  pw-record %5.2f  ratio %.2f' monitor "$mode" \
        "$(printf '%s\n' "${ourses[@]}" | median)" "$(printf '%s\n' "${records[@]}" | median)" \
        "$(printf '%s\n' "${ratios[@]}" | median)")")
done

idle=$(printf '%s\n' "${daemon_idle[@]}" | median)
busy=$(printf '%s\n' "${daemon_monitor[@]}" | median)
summary+=("$(printf 'daemon   app paused  idle %6.2f  with our monitor %6.2f  (%s)' "$idle" "$busy" \
    "$(awk -v i="$idle" -v b="$busy" 'BEGIN { if (i > 0) printf "ratio %.2f", b / i; else printf "%+.2f ms/s over idle", b - i }')")")

echo
echo "medians of $runs runs of $seconds s, ms of CPU per second (ratio: ours / (pw-record + encode) for takes,"
echo "ours / pw-record for monitors; the daemon with the application paused, without and with our monitor):"
printf '%s\n' "${summary[@]}"
