#!/usr/bin/env bash
# Makes the certificates that the TLS tests use, in DIR:
#   ca.pem, ca.key                 a test certificate authority
#   server.pem, server.key         "localhost" and 127.0.0.1, signed by the test CA
#   selfsigned.pem, selfsigned.key "localhost" and 127.0.0.1, signed by itself
#   wrong.pem, wrong.key           "wrong.example" only, signed by the test CA
# EC keys (prime256v1), valid for ten years. Quiet unless something fails.
# Idempotent: when every file is already there, nothing is made again; else
# the whole set is made anew, each file moved into place whole.
#   make_test_certs.sh DIR
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dir=$1
names=(ca server selfsigned wrong)

complete=1
for n in "${names[@]}"; do
  for ext in pem key; do
    [ -s "$dir/$n.$ext" ] || complete=0
  done
done
[ "$complete" -eq 1 ] && exit 0

mkdir -p "$dir"
tmp=$(mktemp -d "$dir/.make_test_certs.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
log="$tmp/log"

run() {
  if ! "$@" >>"$log" 2>&1; then
    echo "make_test_certs.sh: failed: $*" >&2
    cat "$log" >&2
    exit 1
  fi
}

newkey() {  # file
  run openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1"
}

# Signs a leaf certificate for the subject alternative names $3 with the test CA.
leaf() {  # name, common name, subjectAltName
  newkey "$tmp/$1.key"
  run openssl req -new -key "$tmp/$1.key" -subj "/CN=$2" -out "$tmp/$1.csr"
  cat >"$tmp/$1.ext" <<EXT
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = $3
EXT
  run openssl x509 -req -in "$tmp/$1.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" \
    -set_serial "0x$(openssl rand -hex 8)" -days 3650 -sha256 -extfile "$tmp/$1.ext" \
    -out "$tmp/$1.pem"
}

newkey "$tmp/ca.key"
run openssl req -x509 -new -key "$tmp/ca.key" -subj "/CN=du-ze-reraror test CA" \
  -days 3650 -sha256 -set_serial "0x$(openssl rand -hex 8)" \
  -addext "basicConstraints = critical, CA:TRUE" \
  -addext "keyUsage = critical, keyCertSign, cRLSign" \
  -addext "subjectKeyIdentifier = hash" \
  -out "$tmp/ca.pem"

leaf server localhost "DNS:localhost, IP:127.0.0.1"
leaf wrong wrong.example "DNS:wrong.example"

newkey "$tmp/selfsigned.key"
run openssl req -x509 -new -key "$tmp/selfsigned.key" -subj "/CN=localhost" \
  -days 3650 -sha256 -set_serial "0x$(openssl rand -hex 8)" \
  -addext "subjectAltName = DNS:localhost, IP:127.0.0.1" \
  -addext "extendedKeyUsage = serverAuth" \
  -out "$tmp/selfsigned.pem"

for n in "${names[@]}"; do
  for ext in key pem; do
    mv -f "$tmp/$n.$ext" "$dir/$n.$ext"
  done
done
