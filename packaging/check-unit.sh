#!/usr/bin/env bash
# Checks the unit's restart rules, then verifies it as systemd reads it, with
# ExecStart pointing at the given agent binary. Exit 77 (skipped) where
# systemd-analyze cannot run at all.
#   check-unit.sh SYSTEMD-ANALYZE UNIT BINARY
set -euo pipefail
analyze=$1 unit=$2 binary=$3
fail() { echo "$unit: $*"; exit 1; }

# Every assignment of a setting in a section, in order, one per line (an
# empty assignment as an empty line).
assignments() {  # section key
  awk -v sec="[$1]" -v key="$2" '
    /^[ \t]*[#;]/ { next }
    /^[ \t]*\[/ { cur = $0; gsub(/[ \t]/, "", cur); next }
    cur == sec {
      line = $0; sub(/^[ \t]+/, "", line)
      if (index(line, key "=") != 1) next
      v = substr(line, length(key) + 2); sub(/[ \t]+$/, "", v)
      print v
    }' "$unit"
}
# The value as systemd reads it: the last assignment wins.
value() { assignments "$1" "$2" | awk '{ v = $0 } END { print v }'; }
# A list as systemd reads it: every assignment adds, an empty one clears.
list() {  # section key: the items, one per line
  assignments "$1" "$2" | awk '
    /^$/ { n = 0; next }
    { m = split($0, items, /[ \t]+/); for (i = 1; i <= m; i++) if (items[i] != "") all[++n] = items[i] }
    END { for (i = 1; i <= n; i++) print all[i] }'
}
# A time span in seconds ("10", "10s", "1min", "1min 30s"); empty if unreadable.
seconds() {
  awk -v t="$1" 'BEGIN {
    total = 0; rest = t; gsub(/[ \t]/, "", rest)
    if (rest == "") exit
    while (rest != "") {
      if (!match(rest, /^[0-9]+/)) exit
      n = substr(rest, 1, RLENGTH); rest = substr(rest, RLENGTH + 1)
      match(rest, /^[a-z]*/); u = substr(rest, 1, RLENGTH); rest = substr(rest, RLENGTH + 1)
      if (u == "" || u == "s" || u == "sec") total += n
      else if (u == "min" || u == "m") total += 60 * n
      else exit
    }
    print total }'
}

# A failure is restarted, after a pause, and for ever: a failed configuration
# fetch (status 7) at boot or during an API outage mends itself once the API
# answers again. Only the statuses that a restart cannot mend stay down: 1 (bad
# options), 3 (no API token), 4 (a bad proxy), 5 (another instance runs).
restart=$(value Service Restart)
[[ $restart == on-failure || $restart == always ]] || fail "Restart=$restart: failures are not restarted"
prevent=$(list Service RestartPreventExitStatus | sort -n | tr '\n' ' ')
[ "$prevent" = "1 3 4 5 " ] || fail "RestartPreventExitStatus is '$prevent', not '1 3 4 5 '"
if grep -qx 7 <<<"$(list Service SuccessExitStatus)"; then fail "SuccessExitStatus holds 7: it is never restarted"; fi
delay=$(seconds "$(value Service RestartSec)")
[[ -n $delay && $delay -ge 5 && $delay -le 60 ]] ||
  fail "RestartSec=$(value Service RestartSec): a restart must wait between 5 s and a minute"
[ "$(value Unit StartLimitIntervalSec)" = 0 ] ||
  fail "StartLimitIntervalSec=$(value Unit StartLimitIntervalSec): the start limit gives up for good"
for key in After Wants; do
  grep -qx network-online.target <<<"$(list Unit "$key")" || fail "$key= lacks network-online.target"
done

if [[ ! -x $analyze ]]; then
  echo "systemd-analyze not found ('$analyze'): scripts/install-deps installs it (package systemd)"
  exit 1
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=/usr/bin/du-ze-reraror|ExecStart=$binary|" "$unit" > "$dir/du-ze-reraror.service"
if ! out=$("$analyze" verify --man=no "$dir/du-ze-reraror.service" 2>&1); then
  # Without a running systemd some checks cannot be made; anything else fails.
  if grep -q "Failed to connect\|System has not been booted with systemd" <<<"$out"; then
    echo "skipped: $out"; exit 77
  fi
  echo "$out"; exit 1
fi
# Warnings are printed on success too: none is allowed.
if [ -n "$out" ]; then echo "$out"; exit 1; fi
echo "unit verifies and restarts what a restart can mend"
