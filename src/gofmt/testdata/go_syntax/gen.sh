#!/bin/sh
# Regenerates ../go-syntax.json with Go's own fmt (Debian's golang-go). Test
# data only: the agent never runs Go.
set -eu
cd "$(dirname "$0")"
GOFLAGS=-mod=mod GOPROXY=off GOCACHE="${TMPDIR:-/tmp}/go-syntax-cache" go run . > ../go-syntax.json.new
mv ../go-syntax.json.new ../go-syntax.json
