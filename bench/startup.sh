#!/usr/bin/env bash
# Start-up time of the client next to a bare Qt Widgets window: from the
# process start to its first window mapped on an X server of its own (Xvfb),
# the median of several runs each. Run by hand; CI does not run it.
#
#   bench/startup.sh [RUNS]        (default 11; MERISK_BUILD_DIR picks the build)
#
# Three cases: the bare window, the client's first start (login page) and
# the client with a saved sign-in (home screen). Each client run uses a
# private copy of the executable, since its settings file lives beside it,
# and a fresh home folder. The client is not told it is being timed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${MERISK_BUILD_DIR:-$root/build}
runs=${1:-11}
if ! [[ $runs =~ ^[0-9]+$ ]] || ((runs < 1)); then
    echo "usage: $0 [RUNS]" >&2
    exit 1
fi
command -v Xvfb >/dev/null || { echo "Xvfb is needed (Debian package xvfb)" >&2; exit 1; }

cmake -S "$root" -B "$build" -G Ninja -DMERISK_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target MeriskDemo bench_bare_window bench_first_window >/dev/null

work=$(mktemp -d)
xvfb_pid=
cleanup() {
    if [[ -n $xvfb_pid ]]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number once it accepts
# clients.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
    [[ -s $work/display ]] && break
    kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work/xvfb.log" >&2; exit 1; }
    sleep 0.1
done
[[ -s $work/display ]] || { echo "Xvfb did not start" >&2; exit 1; }
display=":$(tr -d '[:space:]' <"$work/display")"

# Two private copies of the client: one never signed in, one with a saved
# sign-in. A token written in clear is read as it is.
mkdir -p "$work/first" "$work/saved"
cp "$build/bin/MeriskDemo" "$work/first/"
cp "$build/bin/MeriskDemo" "$work/saved/"
printf '[info]\nlogin_token=bench-token\nuser_id=1000000001\nuser_name=Bench\n' >"$work/saved/MeriskDemo.ini"

# One timed start: prints the milliseconds until the titled window showed.
time_start() {
    local title=$1 program=$2 home
    home=$(mktemp -d "$work/home.XXXXXX")
    mkdir -m 700 "$home/run"
    env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
        XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" DISPLAY="$display" QT_QPA_PLATFORM=xcb \
        LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8 \
        "$build/bin/bench_first_window" --timeout-ms 20000 "$title" "$program"
}

median() {
    sort -n | awk '{ v[NR] = $1 }
        END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

cases=(bare first saved)
declare -A title=([bare]="bare window" [first]="Log in" [saved]="场景选择")
declare -A program=([bare]="$build/bin/bench_bare_window" [first]="$work/first/MeriskDemo"
                    [saved]="$work/saved/MeriskDemo")

# One untimed round warms the page cache and the font cache alike for all.
for c in "${cases[@]}"; do time_start "${title[$c]}" "${program[$c]}" >/dev/null; done

# Rounds interleave the cases, so that a slow spell of the machine hits all.
for ((i = 0; i < runs; ++i)); do
    for c in "${cases[@]}"; do
        time_start "${title[$c]}" "${program[$c]}" >>"$work/$c.ms"
    done
done

bare=$(median <"$work/bare.ms")
printf 'start to first window, median of %d runs (ms), on Xvfb %s\n' "$runs" "$display"
printf '  %-38s %8s\n' "bare Qt Widgets window" "$bare"
for c in first saved; do
    ms=$(median <"$work/$c.ms")
    label="MeriskDemo, login page (first start)"
    [[ $c == saved ]] && label="MeriskDemo, home screen (saved login)"
    ratio=$(awk -v a="$ms" -v b="$bare" 'BEGIN { print a / b }')
    printf '  %-38s %8s   %.2fx the bare window\n' "$label" "$ms" "$ratio"
done
printf 'all runs (ms):\n'
for c in "${cases[@]}"; do printf '  %-6s %s\n' "$c" "$(tr '\n' ' ' <"$work/$c.ms")"; done
