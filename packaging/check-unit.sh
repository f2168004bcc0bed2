#!/usr/bin/env bash
# Verifies the unit as systemd reads it, with ExecStart pointing at the built
# agent. Exit 77 (skipped) where systemd-analyze cannot run at all.
set -euo pipefail
analyze=$1 unit=$2 binary=$3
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
echo "unit verifies"
