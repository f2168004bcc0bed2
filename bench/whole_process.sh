#!/usr/bin/env bash
# The whole agent, measured from outside: against the fake node serving the
# real 8.8 reply (from ../shared, else the project's demo reply) for SECONDS,
# side by side with Debian's prometheus-elasticsearch-exporter scraped once a
# second against the same node. Prints CPU per collected second (from
# /proc/PID/stat, after a warm-up), peak RSS (VmHWM) and threads of each.
#   bench/whole_process.sh [SECONDS]      (after scripts/test normal or scripts/demo)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
warmup=5
reply=../shared/fixtures/es-node-stats/elasticsearch-8.8.x.json
[ -f "$reply" ] || reply=tests/data/es/demo_node.json
agent_bin=build/normal/src/agent/du-ze-reraror
[ -x "$agent_bin" ] || { echo "build the agent first (scripts/test normal)" >&2; exit 2; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_peer() {  # name, command...
  local name=$1; shift
  "$@" > "$work/$name.out" 2> "$work/$name.err" &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q '^PORT ' "$work/$name.out" 2>/dev/null && { awk '/^PORT /{print $2; exit}' "$work/$name.out"; return; }
    sleep 0.1
  done
  echo "the $name peer did not start" >&2; exit 1
}

# CPU ticks (user + system) of a process.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hwm_kib() { awk '/^VmHWM/{print $2}' "/proc/$1/status"; }
threads() { awk '/^Threads/{print $2}' "/proc/$1/status"; }
# Of the resident memory, what the process itself wrote (the rest is mapped
# library and program code, shared with every other process that maps it).
anon_kib() { awk '/^RssAnon/{print $2}' "/proc/$1/status"; }
hz=$(getconf CLK_TCK)

node=$(start_peer node python3 tools/peers/fake_es.py --port 0 --user monitor --password pw --stats "$reply")
cat > "$work/api.json" <<'EOF'
[{"method": "PUT", "path_prefix": "/api/v2/hosts/42/cluster", "body": {"cluster": 7}},
 {"method": "GET", "path_prefix": "/api/v2/hosts/42/agents/", "body": {}},
 {"status": 200}]
EOF
api=$(start_peer api python3 tools/peers/fake_api.py --port 0 --record /dev/null --script "$work/api.json")
sink=$(start_peer sink python3 tools/peers/aggregator_sink.py --port 0 --out /dev/null)
echo "{\"host\": \"127.0.0.1\", \"port\": \"$node\", \"user\": \"monitor\", \"pass\": \"pw\"}" > "$work/creds.json"

"$agent_bin" --host-id=42 --api-token=t --api-uri="http://127.0.0.1:$api/api" --aggr-uri="127.0.0.1:$sink" \
  --log-type=stderr --lock-dir="$work/lock" --run-dir="$work/run" --credentials-file="$work/creds.json" \
  2> "$work/agent.log" &
agent=$!
pids+=($agent)

# The exporter and curl (to scrape it) from Debian, when missing and we may.
if ! command -v prometheus-elasticsearch-exporter >/dev/null || ! command -v curl >/dev/null; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    apt-get install -y -qq prometheus-elasticsearch-exporter curl >/dev/null 2>&1 ||
      { apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq prometheus-elasticsearch-exporter curl >/dev/null 2>&1; } ||
      echo "could not install prometheus-elasticsearch-exporter: measuring the agent alone" >&2
  fi
fi
exporter=""
if command -v prometheus-elasticsearch-exporter >/dev/null; then
  eport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  prometheus-elasticsearch-exporter --es.uri="http://monitor:pw@127.0.0.1:$node" \
    --web.listen-address="127.0.0.1:$eport" > "$work/exporter.log" 2>&1 &
  exporter=$!
  pids+=($exporter)
  # Scraped once a second, as the agent collects once a second.
  (while sleep 1; do curl -s -o /dev/null "http://127.0.0.1:$eport/metrics" || true; done) &
  pids+=($!)
fi

sleep "$warmup"
[ -n "${PERF_OUT:-}" ] && perf record -q -g -o "$PERF_OUT" -p "$agent" -- sleep 10 >/dev/null 2>&1
# Per thread of the agent: CPU time (ns) and times scheduled, from schedstat.
thread_stats() { for t in /proc/"$agent"/task/*; do echo "$(basename "$t") $(cat "$t/comm") $(cat "$t/schedstat")"; done; }
thread_stats > "$work/threads0"
a0=$(ticks "$agent"); [ -n "$exporter" ] && e0=$(ticks "$exporter")
sleep "$seconds"
a1=$(ticks "$agent"); [ -n "$exporter" ] && e1=$(ticks "$exporter")
thread_stats > "$work/threads1"

report() {  # name, pid, ticks
  awk -v n="$1" -v t="$3" -v hz="$hz" -v s="$seconds" -v kib="$(hwm_kib "$2")" -v th="$(threads "$2")" \
    -v anon="$(anon_kib "$2")" \
    'BEGIN { printf "%-34s %8.3f ms CPU per second  %6.1f MiB peak RSS (%4.1f MiB anonymous now)  %3d threads\n", n, 1000 * t / hz / s, kib / 1024, anon / 1024, th }'
}
echo "over ${seconds}s after a ${warmup}s warm-up, node reply: $(basename "$reply")"
report "du-ze-reraror" "$agent" $((a1 - a0))
[ -n "$exporter" ] && report "prometheus-elasticsearch-exporter" "$exporter" $((e1 - e0))
echo "failed ticks of the agent: $(grep -c "getStatus failed" "$work/agent.log" || true)"
echo "the agent's threads (CPU per second, times scheduled per second):"
awk -v s="$seconds" 'NR == FNR { ns[$1] = $3; runs[$1] = $5; next }
  { printf "  %-16s %7.3f ms %6.1f\n", $2, ($3 - ns[$1]) / 1e6 / s, ($5 - runs[$1]) / s }' \
  "$work/threads0" "$work/threads1" | sort -k2 -rn
