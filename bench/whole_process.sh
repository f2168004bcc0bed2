#!/usr/bin/env bash
# The whole agent, measured from outside: against the fake node serving the
# real 8.8 reply (from ../shared, else the project's demo reply) for SECONDS,
# side by side with Debian's prometheus-elasticsearch-exporter scraped once a
# second against the same node. Prints, after a warm-up, CPU per collected
# second (nanoseconds on CPU from the threads' schedstat), wake-ups per second
# (voluntary context switches), peak RSS (VmHWM) and threads of each, and the
# protocol the agent sent with.
#   bench/whole_process.sh [SECONDS]      (after scripts/test normal or scripts/demo)
#   PROTO=text|binary (default binary, the agent's own default), AGENT=BINARY,
#   PERF_OUT=FILE (records a profile of the agent during the warm-up)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
warmup=5
reply=../shared/fixtures/es-node-stats/elasticsearch-8.8.x.json
[ -f "$reply" ] || reply=tests/data/es/demo_node.json
agent_bin=${AGENT:-build/normal/src/agent/du-ze-reraror}
[ -x "$agent_bin" ] || { echo "build the agent first (scripts/test normal), or name it in AGENT" >&2; exit 2; }
# Passed explicitly, so that neither a configuration file nor HX_ in the
# environment decides it behind the figure's back.
proto=${PROTO:-binary}
case $proto in
  binary) bin_proto=true ;;
  text) bin_proto=false ;;
  *) echo "PROTO is text or binary, not \"$proto\"" >&2; exit 2 ;;
esac

work=$(mktemp -d)
# Every process started here, by pid, recorded in this shell: the peers are
# started by start_peer in this shell itself, never inside $(...), whose
# subshell would keep the pid to itself.
pids=()
cleanup() {
  trap - EXIT INT TERM
  local p alive
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for _ in $(seq 30); do  # up to 3 s to finish on their own
    alive=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# A sleep that INT or TERM cuts short (a foreground sleep would hold the trap
# back until it ends).
pause() { sleep "$1" & pids+=($!); wait "$!"; }

start_peer() {  # name, command...: in the background, its output in $work/NAME.out
  local name=$1; shift
  "$@" > "$work/$name.out" 2> "$work/$name.err" &
  pids+=($!)
}
peer_port() {  # name: the port the peer printed on its "PORT n" line
  local port
  for _ in $(seq 100); do
    port=$(awk '/^PORT /{print $2; exit}' "$work/$1.out" 2>/dev/null || true)
    [ -n "$port" ] && { echo "$port"; return; }
    sleep 0.1
  done
  echo "the $1 peer did not start: $(cat "$work/$1.err")" >&2; exit 1
}

# CPU time (ns) of a process: the first field of each of its threads'
# schedstat, summed. /proc/PID/schedstat alone is the main thread's only. A
# thread that ends between the two readings takes its time with it (the
# window's figure then misses it); the report counts such threads.
cpu_ns() {
  local f s=0 t
  for t in /proc/"$1"/task/*/schedstat; do read -r f _ 2>/dev/null < "$t" && s=$((s + f)); done
  echo "$s"
}
# Wake-ups: voluntary context switches, summed over the threads.
wakes() { { cat /proc/"$1"/task/*/status 2>/dev/null || true; } | awk '/^voluntary_ctxt_switches/{s += $2} END {print s + 0}'; }
tids() { ls /proc/"$1"/task; }
hwm_kib() { awk '/^VmHWM/{print $2}' "/proc/$1/status"; }
threads() { awk '/^Threads/{print $2}' "/proc/$1/status"; }
# Of the resident memory, what the process itself wrote (the rest is mapped
# library and program code, shared with every other process that maps it).
anon_kib() { awk '/^RssAnon/{print $2}' "/proc/$1/status"; }

start_peer node python3 tools/peers/fake_es.py --port 0 --user monitor --password pw --stats "$reply"
cat > "$work/api.json" <<'EOF'
[{"method": "PUT", "path_prefix": "/api/v2/hosts/42/cluster", "body": {"cluster": 7}},
 {"method": "GET", "path_prefix": "/api/v2/hosts/42/agents/", "body": {}},
 {"status": 200}]
EOF
start_peer api python3 tools/peers/fake_api.py --port 0 --record /dev/null --script "$work/api.json"
start_peer sink python3 tools/peers/aggregator_sink.py --port 0 --out /dev/null
node=$(peer_port node)
api=$(peer_port api)
sink=$(peer_port sink)
echo "{\"host\": \"127.0.0.1\", \"port\": \"$node\", \"user\": \"monitor\", \"pass\": \"pw\"}" > "$work/creds.json"

"$agent_bin" --host-id=42 --api-token=t --api-uri="http://127.0.0.1:$api/api" --aggr-uri="127.0.0.1:$sink" \
  --aggr-bin-proto="$bin_proto" --log-type=stderr --lock-dir="$work/lock" --run-dir="$work/run" \
  --credentials-file="$work/creds.json" 2> "$work/agent.log" &
agent=$!
pids+=($agent)

# The exporter and curl (to scrape it) from Debian, when missing and we may.
if ! command -v prometheus-elasticsearch-exporter >/dev/null || ! command -v curl >/dev/null; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    apt-get install -y -qq prometheus-elasticsearch-exporter curl >/dev/null 2>&1 ||
      { apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq prometheus-elasticsearch-exporter curl >/dev/null 2>&1; } ||
      echo "could not install prometheus-elasticsearch-exporter: measuring the agent alone" >&2
  else
    echo "no prometheus-elasticsearch-exporter (apt-get install prometheus-elasticsearch-exporter curl, as root):" \
      "measuring the agent alone" >&2
  fi
fi
# Scrapes once a second, as the agent collects once a second. Its sleep and
# curl run as waited children, so that on TERM it stops them before leaving.
scrape_loop() {  # url
  local child=""
  trap '[ -n "$child" ] && kill "$child" 2>/dev/null; exit 0' TERM
  while :; do
    sleep 1 & child=$!; wait "$child" || true
    curl -s -m 2 -o /dev/null "$1" & child=$!; wait "$child" || true
  done
}
exporter=""
if command -v prometheus-elasticsearch-exporter >/dev/null && command -v curl >/dev/null; then
  eport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  prometheus-elasticsearch-exporter --es.uri="http://monitor:pw@127.0.0.1:$node" \
    --web.listen-address="127.0.0.1:$eport" > "$work/exporter.log" 2>&1 &
  exporter=$!
  pids+=($exporter)
  scrape_loop "http://127.0.0.1:$eport/metrics" &
  pids+=($!)
fi

pause "$warmup"
if [ -n "${PERF_OUT:-}" ]; then perf record -q -g -o "$PERF_OUT" -p "$agent" -- sleep 10 >/dev/null 2>&1; fi
# Per thread of the agent: CPU time (ns) and times scheduled, from schedstat.
thread_stats() { for t in /proc/"$agent"/task/*; do echo "$(basename "$t") $(cat "$t/comm") $(cat "$t/schedstat")"; done 2>/dev/null; }
snapshot() {  # suffix: CPU, wake-ups and thread ids of each measured process
  thread_stats > "$work/threads$1"
  for name in agent ${exporter:+exporter}; do
    cpu_ns "${!name}" > "$work/$name.cpu$1"
    wakes "${!name}" > "$work/$name.wakes$1"
    tids "${!name}" > "$work/$name.tids$1"
  done
}
snapshot 0
pause "$seconds"
snapshot 1

report() {  # label, name (agent or exporter)
  local pid=${!2} ended
  ended=$(sort "$work/$2.tids0" "$work/$2.tids1" "$work/$2.tids1" | uniq -u | wc -l)
  awk -v n="$1" -v s="$seconds" -v c0="$(cat "$work/$2.cpu0")" -v c1="$(cat "$work/$2.cpu1")" \
    -v w0="$(cat "$work/$2.wakes0")" -v w1="$(cat "$work/$2.wakes1")" -v kib="$(hwm_kib "$pid")" \
    -v th="$(threads "$pid")" -v anon="$(anon_kib "$pid")" -v ended="$ended" \
    'BEGIN { printf "%-34s %7.3f ms CPU/s %6.1f wake-ups/s %6.1f MiB peak RSS (%4.1f MiB anonymous now) %3d threads%s\n",
             n, (c1 - c0) / 1e6 / s, (w1 - w0) / s, kib / 1024, anon / 1024, th,
             ended ? sprintf(" (%d ended in the window, their CPU not counted)", ended) : "" }'
}
echo "over ${seconds}s after a ${warmup}s warm-up, node reply: $(basename "$reply"), agent's protocol: $proto"
report "du-ze-reraror ($proto)" agent
if [ -n "$exporter" ]; then report "prometheus-elasticsearch-exporter" exporter; fi
echo "failed ticks of the agent: $(grep -c "getStatus failed" "$work/agent.log" || true)"
echo "the agent's threads (CPU per second, times scheduled per second):"
awk -v s="$seconds" 'NR == FNR { ns[$1] = $3; runs[$1] = $5; next }
  { printf "  %-16s %7.3f ms %6.1f\n", $2, ($3 - ns[$1]) / 1e6 / s, ($5 - runs[$1]) / s }' \
  "$work/threads0" "$work/threads1" | sort -k2 -rn
