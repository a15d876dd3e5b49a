#!/usr/bin/env bash
# Heap allocations per delivered copy, counted from outside: the broker runs under
# bench/alloc_count.c (a preload that counts every allocation), the load generator
# drives one scenario per fresh broker, and the count read before and after the load
# is divided by the copies delivered and by the messages published. Halvik logs
# errors only (no per-copy log line) with its window raised; Debian's mosquitto, when
# installed, runs the same way for reference. Connecting and subscribing are counted
# too (a few hundred allocations per scenario). Counts only: the preload slows the
# broker, so its throughput here means nothing.
#
# Usage: bash bench/allocs.sh     DURATION=seconds of load (default 3), BUILD as in
#                                 compare.sh (default build/bench)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-build/bench}
[[ $build = /* ]] || build=$root/$build
duration=${DURATION:-3}

if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j "${JOBS:-4}" --target halvik loadgen >/dev/null
preload=$build/bench/alloc_count.so
cc -O2 -shared -fPIC -o "$preload" "$root/bench/alloc_count.c"
halvik=$build/src/halvik
loadgen=$build/bench/loadgen
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)

dir=$(mktemp -d -t halvik-allocs-XXXXXX)
broker=""
cleanup() {
    if [[ -n $broker ]] && kill -0 "$broker" 2>/dev/null; then
        kill "$broker"
        wait "$broker" 2>/dev/null || true
    fi
    rm -rf "$dir"
}
trap cleanup EXIT
chmod a+rx "$dir"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

cat >"$dir/mqtt.json" <<JSON
{
  "mqtt": [{ "host": "127.0.0.1", "port": $port }],
  "system": { "unConfirmFlightWindowSize": 10000000 },
  "log": { "level": "error", "persisted": false }
}
JSON
cat >"$dir/mosquitto.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous true
persistence false
log_dest stderr
log_type error
max_queued_messages 0
max_inflight_messages 0
CONF
chmod a+r "$dir"/*

start_broker() {  # $1 halvik or mosquitto; its standard error goes to $dir/err
    : >"$dir/err"
    case $1 in
        halvik) (cd "$dir" && LD_PRELOAD=$preload exec "$halvik" >/dev/null 2>>"$dir/err") & ;;
        mosquitto) (LD_PRELOAD=$preload exec "$mosquitto" -c "$dir/mosquitto.conf" >/dev/null 2>>"$dir/err") & ;;
    esac
    broker=$!
    for _ in $(seq 100); do
        kill -0 "$broker" 2>/dev/null || { echo "$1 exited:"; cat "$dir/err"; exit 1; }
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return; fi
        sleep 0.1
    done
    echo "$1 did not open port $port"
    exit 1
}
count() {  # the broker's allocations so far
    local before
    before=$(grep -c '^allocations ' "$dir/err" || true)
    kill -WINCH "$broker"
    for _ in $(seq 100); do
        [[ $(grep -c '^allocations ' "$dir/err" || true) -gt $before ]] && break
        sleep 0.02
    done
    grep '^allocations ' "$dir/err" | tail -1 | cut -d' ' -f2
}
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }

scenarios=(
    "fan-out 1->16 QoS 0|--publishers 1 --subscribers 16 --topics 1 --qos 0"
    "fan-out 1->16 QoS 1|--publishers 1 --subscribers 16 --topics 1 --qos 1 --window 64"
    "fan-in 16->1 QoS 1|--publishers 16 --subscribers 1 --topics 16 --fanout wildcard --qos 1 --window 64"
)
brokers=(halvik)
[[ -x $mosquitto ]] && brokers+=(mosquitto)

printf '%-22s %-10s %14s %14s %12s %12s\n' scenario broker delivered allocations per-copy per-publish
for s in "${scenarios[@]}"; do
    name=${s%%|*}
    options=${s#*|}
    for b in "${brokers[@]}"; do
        start_broker "$b"
        first=$(count)
        # shellcheck disable=SC2086 # the options are words
        out=$("$loadgen" --port "$port" --duration "$duration" --payload 64 $options)
        last=$(count)
        kill "$broker"
        wait "$broker" 2>/dev/null || true
        broker=""
        delivered=$(field delivered "$out")
        published=$(field published "$out")
        n=$((last - first))
        printf '%-22s %-10s %14s %14s %12s %12s\n' "$name" "$b" "$delivered" "$n" \
            "$(awk -v n="$n" -v d="$delivered" 'BEGIN { printf (d > 0 ? "%.2f" : "-"), n / d }')" \
            "$(awk -v n="$n" -v d="$published" 'BEGIN { printf (d > 0 ? "%.2f" : "-"), n / d }')"
    done
done
