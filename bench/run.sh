#!/usr/bin/env bash
# The performance figures of the client and the demo backend, each next to
# the bare baseline it is judged against, measured in the same run: medians
# over ROUNDS rounds that interleave each figure with its baseline, so that
# a busy spell of the machine hits both. Builds what it needs first. Run by
# hand; CI does not run it and no test depends on its numbers.
#
#   bench/run.sh [ROUNDS]      (default 5; MERISK_BUILD_DIR picks the build)
#
# Wall-clock figures on a shared machine are noisy: compare the ratios of
# one run, not absolute figures across runs.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${MERISK_BUILD_DIR:-$root/build}
rounds=${1:-5}
if ! [[ $rounds =~ ^[0-9]+$ ]] || ((rounds < 1)); then
    echo "usage: $0 [ROUNDS]" >&2
    exit 1
fi

cmake -S "$root" -B "$build" -G Ninja -DMERISK_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target merisk-demo-server bench_rts_roundtrip bench_ws_relay bench_http_load \
    bench_bare_http bench_sessionmessages bench_refreshvideoviews MeriskDemo bench_bare_window \
    bench_first_window >/dev/null
bin=$build/bin

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# Waits for a line matching $2 in file $1 and prints it.
await_line() {
    local file=$1 pattern=$2
    for _ in $(seq 200); do
        if grep -qE "$pattern" "$file" 2>/dev/null; then grep -E "$pattern" "$file" | head -1; return 0; fi
        sleep 0.05
    done
    echo "timed out waiting for '$pattern' in $file" >&2
    cat "$file" >&2
    return 1
}

# A demo server of its own: free loopback ports, a database file (so that
# the disk syncs count), a fresh key.
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/key" && echo >>"$work/key"
chmod 600 "$work/key"
: >"$work/blocklist"
"$bin/merisk-demo-server" --http-port 0 --service-port 0 --bind 127.0.0.1 --key-file "$work/key" \
    --db "$work/demo.sqlite" --blocklist "$work/blocklist" >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
http_port=$(await_line "$work/server.out" '^merisk-demo-server: http ' | sed 's/.*://')
service_port=$(await_line "$work/server.out" '^merisk-demo-server: service ' | sed 's/.*://')

# Bare cpp-httplib, with its default socket options and with Nagle off.
"$bin/bench_bare_http" >"$work/bare.out" &
pids+=($!)
bare_port=$(await_line "$work/bare.out" '^bare_http ' | cut -d' ' -f2)
"$bin/bench_bare_http" --nodelay >"$work/bare_nd.out" &
pids+=($!)
bare_nd_port=$(await_line "$work/bare_nd.out" '^bare_http ' | cut -d' ' -f2)

# Appends "value" of key $2 from output $1 to the samples file $3.
keep() { awk -v k="$2" '$1 == k { print $2 }' <<<"$1" >>"$work/$3"; }

for ((r = 0; r < rounds; ++r)); do
    out=$("$bin/bench_rts_roundtrip" "$http_port" "$service_port" 100 5)
    keep "$out" roundtrip_p50_us rts_p50; keep "$out" roundtrip_msgs_per_s rts_rate; keep "$out" join_p50_us join
    out=$("$bin/bench_ws_relay" 2000)
    keep "$out" relay_p50_us relay_p50; keep "$out" relay_msgs_per_s relay_rate

    out=$("$bin/bench_http_load" "$http_port" login 1 1)
    keep "$out" req_per_s login1_rate; keep "$out" p50_us login1_p50; keep "$out" errors http_errors
    out=$("$bin/bench_http_load" "$bare_port" login 1 1)
    keep "$out" req_per_s bare1_rate; keep "$out" p50_us bare1_p50
    out=$("$bin/bench_http_load" "$bare_nd_port" login 1 1)
    keep "$out" req_per_s barend1_rate; keep "$out" p50_us barend1_p50

    out=$("$bin/bench_http_load" "$http_port" login 16 2)
    keep "$out" req_per_s login16_rate; keep "$out" p99_us login16_p99; keep "$out" errors http_errors
    out=$("$bin/bench_http_load" "$http_port" event 16 2)
    keep "$out" req_per_s event16_rate; keep "$out" p99_us event16_p99; keep "$out" errors http_errors
    out=$("$bin/bench_http_load" "$bare_nd_port" event 16 2)
    keep "$out" req_per_s bare16_rate; keep "$out" p99_us bare16_p99
done

# The client-side figures: Qt Test benchmarks, wall clock, their own medians.
qbench() { # program, function, data tag or empty
    local tag=${3:+:$3}
    QT_QPA_PLATFORM=offscreen "$1" "$2$tag" 2>/dev/null | awk '/msecs per iteration/ { print $1 * 1000; exit }'
}
for ((r = 0; r < rounds; ++r)); do
    qbench "$bin/../tests/session/bench_sessionmessages" onMessageReceivedReturn "" >>"$work/dispatch"
    QT_LOGGING_RULES="*.debug=false" qbench "$bin/../tests/session/bench_sessionmessages" onMessageReceivedReturn "" \
        >>"$work/dispatch_off"
    qbench "$bin/../tests/session/bench_sessionmessages" rawFromJson "" >>"$work/rawparse"
    qbench "$bin/../tests/session/bench_sessionmessages" checkedFromJson "" >>"$work/checkedparse"
done
for ((r = 0; r < (rounds + 1) / 2; ++r)); do
    qbench "$bin/../tests/videocall/bench_refreshvideoviews" refresh "grid, speaker moves" >>"$work/tile_move"
    qbench "$bin/../tests/videocall/bench_refreshvideoviews" refresh "grid, page 1 of 3" >>"$work/tile_still"
done

# The same two client figures in instructions (valgrind's callgrind through
# Qt Test), which a busy machine does not blur; skipped without valgrind.
qinstr() { # program, function, data tag or empty
    local tag=${3:+:$3}
    QT_QPA_PLATFORM=offscreen "$1" -callgrind -iterations 100 -median 1 "$2$tag" 2>/dev/null |
        awk '/instruction reads per iteration/ { gsub(",", "", $1); printf "%.0f\n", $1; exit }'
}
if command -v valgrind >/dev/null; then
    sm=$bin/../tests/session/bench_sessionmessages
    QT_LOGGING_RULES="*.debug=false" qinstr "$sm" onMessageReceivedReturn "" >"$work/dispatch_instr"
    qinstr "$sm" rawFromJson "" >"$work/rawparse_instr"
    qinstr "$sm" checkedFromJson "" >"$work/checkedparse_instr"
    rv=$bin/../tests/videocall/bench_refreshvideoviews
    qinstr "$rv" refresh "grid, speaker moves" >"$work/tile_move_instr"
    qinstr "$rv" refresh "grid, page 1 of 3" >"$work/tile_still_instr"
fi

startup=$(MERISK_BUILD_DIR=$build "$root/bench/startup.sh" $((rounds * 2 + 1)))
awk '/bare Qt Widgets window/ { print $NF }' <<<"$startup" >"$work/start_bare"
awk '/login page/ { print $(NF-4) }' <<<"$startup" >"$work/start_login"
awk '/home screen/ { print $(NF-4) }' <<<"$startup" >"$work/start_home"

med() {
    sort -n "$work/$1" | awk '{ v[NR] = $1 }
        END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0 || a == "n/a" || b == "n/a") print "n/a"; else printf "%.2fx", a / b }'; }
row() { printf '| %-44s | %-22s | %-34s | %-8s |\n' "$1" "$2" "$3" "$4"; }

echo "medians of $rounds rounds (startup: $((rounds * 2 + 1)) runs), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
row figure now baseline ratio
row --- --- --- ---
sl=$(med start_login); sh=$(med start_home); sb=$(med start_bare)
row "start to login window mapped" "$sl ms" "bare Qt window $sb ms" "$(ratio "$sl" "$sb")"
row "start to home window, saved sign-in" "$sh ms" "bare Qt window $sb ms" "$(ratio "$sh" "$sb")"
rp=$(med rts_p50); rr=$(med rts_rate); lp=$(med relay_p50); lr=$(med relay_rate)
row "server-message round trip, 1 client, p50" "$rp us, $rr msg/s" "two-hop Qt relay $lp us, $lr msg/s" "$(ratio "$rp" "$lp")"
row "join request to room-joined callback, p50" "$(med join) us" "-" "-"
l1=$(med login1_rate); l1p=$(med login1_p50); b1=$(med bare1_rate); b1p=$(med bare1_p50)
bn=$(med barend1_rate); bnp=$(med barend1_p50)
row "HTTP passwordFreeLogin, 1 connection" "$l1 req/s, p50 $l1p us" "bare httplib $b1 req/s, p50 $b1p us" "$(ratio "$l1p" "$b1p") p50"
row "  (bare httplib with Nagle off)" "" "$bn req/s, p50 $bnp us" "$(ratio "$l1p" "$bnp") p50"
l16=$(med login16_rate); l16p=$(med login16_p99); e16=$(med event16_rate); e16p=$(med event16_p99)
b16=$(med bare16_rate); b16p=$(med bare16_p99)
row "HTTP sign-in, 16 connections" "$l16 req/s, p99 $l16p us" "bare httplib $b16 req/s" "$(ratio "$l16" "$b16") rate"
row "HTTP cheap event (basic infos), 16 conns" "$e16 req/s, p99 $e16p us" "bare httplib $b16 req/s, p99 $b16p us" "$(ratio "$e16" "$b16") rate"
row "  failed requests to the app server, all runs" "$(awk '{ n += $1 } END { print n + 0 }' "$work/http_errors")" "-" "-"
tm=$(med tile_move); ts=$(med tile_still)
row "tile refresh, 12 users, speaker moves" "$tm us" "same refresh, no move $ts us" "$(ratio "$tm" "$ts")"
dp=$(med dispatch); do=$(med dispatch_off); raw=$(med rawparse)
row "message dispatch (onMessageReceived)" "$dp us" "raw QJsonDocument::fromJson $raw us" "$(ratio "$dp" "$raw")"
row "  the same, debug category off" "$do us" "raw QJsonDocument::fromJson $raw us" "$(ratio "$do" "$raw")"
chk=$(med checkedparse)
row "  the same, against the checked parse" "$do us" "repeated-key check + parse $chk us" "$(ratio "$do" "$chk")"
if [[ -s $work/dispatch_instr ]]; then
    tmi=$(med tile_move_instr); tsi=$(med tile_still_instr); dpi=$(med dispatch_instr); rwi=$(med rawparse_instr)
    row "tile refresh, speaker moves (instructions)" "$tmi" "no move $tsi" "$(ratio "$tmi" "$tsi")"
    row "dispatch, debug off (instructions)" "$dpi" "raw parse $rwi" "$(ratio "$dpi" "$rwi")"
    chi=$(med checkedparse_instr)
    row "  against the checked parse (instructions)" "$dpi" "check + parse $chi" "$(ratio "$dpi" "$chi")"
fi
# Hidden canvases decode nothing: tests/zentra/tst_zentra_media checks it.
row "client CPU, hidden tiles" "not measured here" "-" "-"
