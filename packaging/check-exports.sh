#!/usr/bin/env bash
# What the agent's dynamic symbol table holds, which is all that the stack
# traces of its failure reports can name (backtrace_symbols reads only that
# table, and the package strips the rest): our own functions, by name, and,
# when the C++ libraries are built in (ALONE=1), none of theirs.
#   check-exports.sh BINARY ALONE
set -euo pipefail
binary=$1 alone=$2
fail() { echo "$binary: $*"; exit 1; }
exported=$(nm -D --defined-only "$binary" | awk '$2 == "T" || $2 == "W" { print $3 }')
ours=$(grep -c '^_ZN2hx' <<<"$exported" || true)
names=$(c++filt <<<"$exported")
[ "$ours" -gt 100 ] || fail "exports only $ours functions of ours"
# A few that any failure report passes through.
for f in 'hx::CurrentStackTrace' 'hx::Panic::Panic' 'hx::loop::Loop::Run'; do
  grep -q "^$f[[(]" <<<"$names" || fail "does not export $f"
done
if [ "$alone" = 1 ]; then
  # The standard library's own code; its templates made for our types are ours.
  theirs=$(paste <(echo "$exported") <(echo "$names") | awk -F'\t' '
    $1 ~ /^(_ZSt|_Znw|_Zdl|__cxa_|_Unwind_|__gxx_|_ZN3fmt|_ZN8simdjson|_ZN3re2)/ ||
    ($1 ~ /^_ZNK?S/ && $2 !~ /hx::/) { if (n++ < 5) print $2 }')
  [ -z "$theirs" ] || fail "exports library functions: $(tr '\n' ' ' <<<"$theirs")"
fi
echo "$binary exports $ours functions of ours"
