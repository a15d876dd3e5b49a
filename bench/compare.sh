#!/usr/bin/env bash
# The broker benchmark on loopback: each scenario runs the load generator against a
# fresh broker, one broker after the other, and prints their figures side by side:
# Halvik (Release build), Debian's mosquitto, the ratio of the two, and Halvik on
# its defaults.
#
# Usage: bash bench/compare.sh
#   DURATION=seconds of load per scenario (default 3)
#   BUILD=Release build tree to use, configured and built here as needed (default
#        build/bench, the benchmark's own tree; a tree of another build type is refused)
#   BROKERS=the columns to run, words from "halvik mosquitto defaults" (default all
#        three); BROKERS=halvik measures Halvik alone and needs no mosquitto
#   ONLY=regular expression: run only the scenarios whose name matches
#   BASE=another build tree: its broker runs as a last column "base", configured
#        like "halvik" (to compare a change with the build before it in one run)
#   ALLOCS=1: every broker runs under bench/alloc_count.c, a preload that counts heap
#        allocations, and the throughput scenarios add "allocs/copy" (the broker's
#        allocations during the scenario, connecting included, per delivered copy).
#        The preload slows the brokers: in this mode compare the counts, not the rates.
#
# Halvik is measured twice: "halvik" logs errors only and has its window of pending
# retransmissions raised; "defaults" runs the built-in defaults (log level INFO,
# window 100), only the listener moved to a free loopback port. Mosquitto logs
# errors only and keeps no count limit on queued or in-flight QoS 1 messages, so
# neither broker drops copies because of a count.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-build/bench}
[[ $build = /* ]] || build=$root/$build
duration=${DURATION:-3}
only=${ONLY:-.}
read -r -a kinds <<<"${BROKERS:-halvik mosquitto defaults}"
for k in "${kinds[@]}"; do
    [[ $k =~ ^(halvik|mosquitto|defaults)$ ]] || { echo "BROKERS: unknown broker $k" >&2; exit 1; }
done
[[ -z ${BASE:-} ]] || kinds+=(base)
has() { [[ " ${kinds[*]} " == *" $1 "* ]]; }

# ---- what it needs -------------------------------------------------------------

mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
if has mosquitto && [[ ! -x $mosquitto ]]; then
    echo "installing Debian's mosquitto (the peer broker) ..."
    sudo=""
    [[ $(id -u) -eq 0 ]] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends mosquitto \
        >/dev/null
    mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
fi
if [[ -f $build/CMakeCache.txt ]]; then
    type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
    if [[ $type != Release ]]; then
        echo "$build is a ${type:-no-type} build tree; the benchmark measures a Release build" >&2
        exit 1
    fi
else
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j "${JOBS:-4}" --target halvik loadgen >/dev/null
preload=""
if [[ ${ALLOCS:-0} == 1 ]]; then
    preload=$build/bench/alloc_count.so
    cc -O2 -shared -fPIC -o "$preload" "$root/bench/alloc_count.c"
fi
halvik=$build/src/halvik
loadgen=$build/bench/loadgen
base=${BASE:+$(realpath -e "$BASE/src/halvik")}

# 10,000 idle clients need as many descriptors in the broker and in the load generator.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

dir=$(mktemp -d -t halvik-compare-XXXXXX)
broker=""
cleanup() {
    if [[ -n $broker ]] && kill -0 "$broker" 2>/dev/null; then
        kill "$broker"
        wait "$broker" 2>/dev/null || true
    fi
    rm -rf "$dir"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# ---- broker configurations ---------------------------------------------------------

halvik_json() {  # $1 log level, $2 window
    cat <<EOF
{
  "mqtt": [{
    "host": "127.0.0.1", "port": $port, "maxMessageSize": 65535, "connectTimeout": 3000,
    "wiretap": false, "ssl": null, "useWebsocket": false, "websocketPath": "/mqtt",
    "proxy": false, "maxQosLevel": 2, "supportWildcardSubscribe": true,
    "supportShareSubscribe": true, "retrySize": 10, "retryInterval": 2000
  }],
  "http": {"port": 8080, "accessLog": false, "ssl": null},
  "system": {
    "shareStrategy": "RANDOM", "maxSessionMessageSize": 1000, "maxRetainMessageSize": 1000,
    "maxRetainExpiryInterval": 604800, "unConfirmFlightWindowSize": $2
  },
  "log": {"level": "$1", "persisted": false}
}
EOF
}
mkdir -p "$dir/halvik" "$dir/defaults" "$dir/mosquitto" "$dir/base"
halvik_json error 10000000 >"$dir/halvik/mqtt.json"
cp "$dir/halvik/mqtt.json" "$dir/base/"
halvik_json INFO 100 >"$dir/defaults/mqtt.json"
cat >"$dir/mosquitto/mosquitto.conf" <<EOF
listener $port 127.0.0.1
allow_anonymous true
persistence false
log_dest stderr
log_type error
max_queued_messages 0
max_inflight_messages 0
EOF
chmod -R a+rX "$dir"  # mosquitto started as root reads its file as user mosquitto

# Starts broker $1 (halvik, defaults, mosquitto, base); sets $broker to its pid. The
# broker's standard error keeps its first MiB; the rest is read and dropped, so a
# chatty broker neither blocks nor fills the disk.
start_broker() {
    local kind=$1 log=$dir/$1/broker.log
    export LD_PRELOAD=$preload ALLOC_COUNT_FILE=$dir/$1/allocations
    : >"$ALLOC_COUNT_FILE"
    case $kind in
        halvik | defaults) (cd "$dir/$kind" && exec "$halvik" >/dev/null 2> >(head -c 1048576 >"$log"; cat >/dev/null)) & ;;
        base) (cd "$dir/base" && exec "$base" >/dev/null 2> >(head -c 1048576 >"$log"; cat >/dev/null)) & ;;
        mosquitto) (exec "$mosquitto" -c "$dir/mosquitto/mosquitto.conf" >/dev/null 2> >(head -c 1048576 >"$log"; cat >/dev/null)) & ;;
    esac
    unset LD_PRELOAD ALLOC_COUNT_FILE
    broker=$!
    for _ in $(seq 100); do  # ready once the port takes a connection
        kill -0 "$broker" 2>/dev/null || { echo "$kind exited:"; cat "$log"; exit 1; }
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return; fi
        sleep 0.1
    done
    echo "$kind did not open port $port"
    exit 1
}
stop_broker() {
    kill -0 "$broker" 2>/dev/null || { echo "broker exited during the run"; exit 1; }
    kill "$broker"
    wait "$broker" 2>/dev/null || true
    broker=""
}

# ---- scenarios ---------------------------------------------------------------------

# name | figures | loadgen options. Figures: "rate" (throughput), "trip" (one message
# in flight at a time: rate and latency), "latency" (a steady rate), "memory" (idle
# connections), "retained".
scenarios=(
    "fan-in 16->1 QoS 0|rate|--publishers 16 --subscribers 1 --topics 16 --fanout wildcard --qos 0"
    "fan-in 16->1 QoS 1|rate|--publishers 16 --subscribers 1 --topics 16 --fanout wildcard --qos 1 --window 64"
    "fan-out 1->16 QoS 0|rate|--publishers 1 --subscribers 16 --topics 1 --qos 0"
    "fan-out 1->16 QoS 1|rate|--publishers 1 --subscribers 16 --topics 1 --qos 1 --window 64"
    "fan-out 1->50 wildcard QoS 0|rate|--publishers 1 --subscribers 50 --topics 1 --fanout wildcard --qos 0"
    "8->8 one wildcard QoS 0|rate|--publishers 8 --subscribers 8 --topics 8 --fanout wildcard --qos 0"
    "1->1 QoS 1 one in flight|trip|--publishers 1 --subscribers 1 --topics 1 --qos 1 --window 1"
    "latency 1000 msg/s QoS 0|latency|--publishers 1 --subscribers 1 --topics 1 --qos 0 --rate 1000"
    "10000 idle connections|memory|--idle 10000"
    "50000 retained to \"#\"|retained|--retained 50000 --window 64"
)

# figure label | loadgen field, per kind of scenario
declare -A figures=(
    [rate]="delivered/s|delivered_per_s;p99 us|p99_us;lost|lost;dup|dup;broker CPU %|broker_cpu_pct${preload:+;allocs/copy|allocs_per_copy}"
    [trip]="delivered/s|delivered_per_s;p50 us|p50_us;p99 us|p99_us;lost|lost"
    [latency]="p50 us|p50_us;p99 us|p99_us;lost|lost;broker CPU %|broker_cpu_pct"
    [memory]="KiB/conn|kib_per_connection"
    [retained]="delivered/s|delivered_per_s;lost|lost;broker CPU %|broker_cpu_pct"
)

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "" && b > 0) printf "%.2fx", a / b; else printf "-" }'; }

# The allocations of broker $1 so far, as its preload reports them on SIGWINCH.
allocations() {
    local file=$dir/$1/allocations lines
    lines=$(wc -l <"$file")
    kill -WINCH "$broker"
    for _ in $(seq 100); do
        [[ $(wc -l <"$file") -gt $lines ]] && break
        sleep 0.02
    done
    tail -1 "$file" | cut -d' ' -f2
}

declare -A result
run_scenario() {  # $1 kind, $2 loadgen options; sets result[$1]
    start_broker "$1"
    local out first=0
    [[ -z $preload ]] || first=$(allocations "$1")
    # shellcheck disable=SC2086 # the options are words
    out=$("$loadgen" --port "$port" --duration "$duration" --payload 64 --broker-pid "$broker" $2) ||
        { echo "$1: loadgen failed: $out"; stop_broker; exit 1; }
    if [[ -n $preload ]]; then
        local n=$(($(allocations "$1") - first)) delivered
        delivered=$(field delivered "$out")
        out+=" allocs_per_copy=$(awk -v n="$n" -v d="${delivered:-0}" 'BEGIN { if (d > 0) printf "%.2f", n / d; else printf "-" }')"
    fi
    stop_broker
    result[$1]=$out
}

# The columns: one per broker, and the ratio after mosquitto's when both brokers run.
columns=()
for k in "${kinds[@]}"; do
    columns+=("$k")
    if [[ $k == mosquitto ]] && has halvik; then columns+=(ratio); fi
done
line() {  # scenario, figure, then one value per column
    printf '%-30s %-14s' "$1" "$2"
    shift 2
    local v
    for v in "$@"; do printf ' %12s' "$v"; done
    printf '\n'
}

peer=""
if has mosquitto; then  # mosquitto -h exits non-zero
    peer=" vs mosquitto $({ "$mosquitto" -h 2>/dev/null || true; } | sed -n 's/.*version \([^ ]*\).*/\1/p' | head -1)"
fi
echo "Halvik$peer, loopback, 64-byte payloads, ${duration}s per scenario, $(nproc) cores," \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
line scenario figure "${columns[@]}"
for s in "${scenarios[@]}"; do
    IFS='|' read -r name kind opts <<<"$s"
    [[ $name =~ $only ]] || continue
    for k in "${kinds[@]}"; do run_scenario "$k" "$opts"; done
    first=$name
    IFS=';' read -r -a rows <<<"${figures[$kind]}"
    for f in "${rows[@]}"; do
        label=${f%%|*}
        key=${f#*|}
        declare -A v=()
        for k in "${kinds[@]}"; do
            out=${result[$k]}
            if [[ $key == lost ]]; then  # copies expected and never received
                v[$k]=$(($(field expected "$out") - $(field delivered "$out") + $(field dup "$out")))
            else
                v[$k]=$(field "$key" "$out")
            fi
        done
        values=()
        for c in "${columns[@]}"; do
            if [[ $c == ratio && ($key == lost || $key == dup) ]]; then
                values+=("")
            elif [[ $c == ratio ]]; then
                values+=("$(ratio "${v[halvik]}" "${v[mosquitto]}")")
            else
                values+=("${v[$c]:--}")
            fi
        done
        line "$first" "$label" "${values[@]}"
        first=""
    done
done
echo "ratio: halvik / mosquitto (higher is better for delivered/s, lower for latency," \
    "KiB/conn and CPU); broker CPU: percent of one core over the measured window;" \
    "lost: copies expected and never received; dup: redelivered copies"
