#!/usr/bin/env bash
# Publish-path benchmark on loopback: starts halvik in a temporary directory on a
# free port, runs loadgen through a fixed set of scenarios and prints a table.
# Builds nothing; build first, e.g.
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/bench --target halvik benchmarks
# Usage: bench/run_broker_bench.sh [halvik binary] [loadgen binary]
#   defaults: build/bench/src/halvik and the loadgen of the same build tree.
#   DURATION=seconds per scenario (default 5).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
halvik=$(realpath -e "${1:-$root/build/bench/src/halvik}")
loadgen=$(realpath -e "${2:-$(dirname "$halvik")/../bench/loadgen}")
duration=${DURATION:-5}

dir=$(mktemp -d -t halvik-bench-XXXXXX)
broker=""
cleanup() {
    if [[ -n "$broker" ]] && kill -0 "$broker" 2>/dev/null; then
        kill "$broker"
        wait "$broker" 2>/dev/null || true
    fi
    rm -rf "$dir"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

cat >"$dir/mqtt.json" <<EOF
{
  "mqtt": [{
    "host": "127.0.0.1", "port": $port, "maxMessageSize": 65535, "connectTimeout": 5000,
    "wiretap": false, "ssl": null, "useWebsocket": false, "websocketPath": "/mqtt",
    "proxy": false, "maxQosLevel": 2, "supportWildcardSubscribe": true,
    "supportShareSubscribe": true, "retrySize": 10, "retryInterval": 5000
  }],
  "system": {
    "shareStrategy": "RANDOM", "maxSessionMessageSize": 1000, "maxRetainMessageSize": 1000,
    "maxRetainExpiryInterval": 604800, "unConfirmFlightWindowSize": 1000000
  },
  "log": {"level": "warn", "persisted": false}
}
EOF

# A fresh broker per scenario, so no scenario inherits another's backlog.
start_broker() {
    (cd "$dir" && exec "$halvik" >/dev/null 2>"$dir/broker.log") &
    broker=$!
    for _ in $(seq 100); do  # ready once the port takes a connection
        kill -0 "$broker" 2>/dev/null || { echo "halvik exited:"; cat "$dir/broker.log"; exit 1; }
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return; fi
        sleep 0.1
    done
    echo "halvik did not open port $port"
    exit 1
}
stop_broker() {
    kill -0 "$broker" 2>/dev/null || { echo "halvik exited:"; tail "$dir/broker.log"; exit 1; }
    kill "$broker"
    wait "$broker" 2>/dev/null || true
    broker=""
}

# name | loadgen options
scenarios=(
    "1 pub -> 1 sub, QoS 0|--publishers 1 --subscribers 1 --qos 0"
    "2 pub -> 2 sub, QoS 0|--publishers 2 --subscribers 2 --qos 0"
    "4 pub -> 4 sub, QoS 0|--publishers 4 --subscribers 4 --qos 0"
    "8 pub -> 8 sub, QoS 0|--publishers 8 --subscribers 8 --qos 0"
    "1 pub -> 1 sub, QoS 1 win 1|--publishers 1 --subscribers 1 --qos 1 --window 1"
    "4 pub -> 4 sub, QoS 1|--publishers 4 --subscribers 4 --qos 1"
    "1 pub -> 50 sub (+), QoS 0|--publishers 1 --subscribers 50 --topics 1 --fanout wildcard --qos 0"
)

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }

echo "halvik publish path, loopback, 64-byte payloads, ${duration}s per scenario," \
    "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
ms() { awk -v us="$1" 'BEGIN { printf "%.2f", us / 1000 }'; }
row='%-30s %12s %12s %9s %6s %10s %10s %10s\n'
# shellcheck disable=SC2059 # the format is ours
printf "$row" scenario "published/s" "delivered/s" missing dup "p50 ms" "p99 ms" "max ms"
for s in "${scenarios[@]}"; do
    name=${s%%|*}
    start_broker
    # shellcheck disable=SC2086 # the options are words
    out=$("$loadgen" --port "$port" --duration "$duration" --payload 64 ${s#*|}) || {
        echo "$name: loadgen failed"; exit 1
    }
    stop_broker
    missing=$(($(field expected "$out") - $(field delivered "$out") + $(field dup "$out")))
    # shellcheck disable=SC2059
    printf "$row" "$name" "$(field published_per_s "$out")" "$(field delivered_per_s "$out")" \
        "$missing" "$(field dup "$out")" "$(ms "$(field p50_us "$out")")" \
        "$(ms "$(field p99_us "$out")")" "$(ms "$(field max_us "$out")")"
done
echo "missing: copies the broker dropped or had not delivered when the run stopped;" \
    "dup: redelivered copies (DUP flag)"

