#!/bin/sh
# Runs the C program against a fresh velmora-testcluster with one volume:
#   run_c_program.sh <velmora-testcluster> <libvelmora_c_program>
set -u
cluster=$1
program=$2
dir=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  rm -rf "$dir"
}
trap cleanup EXIT
"$cluster" --storage-devices 1 --volume capi >"$dir/cluster.out" 2>&1 &
pid=$!
tries=0
until grep -q "^volume capi uuid" "$dir/cluster.out"; do
  tries=$((tries + 1))
  if [ "$tries" -gt 600 ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "the test cluster did not start:" >&2
    cat "$dir/cluster.out" >&2
    exit 1
  fi
  sleep 0.1
done
registry=$(awk '$1 == "registry" { print $2; exit }' "$dir/cluster.out")
# The interface logs to the journal only; the program's own lines say what failed.
"$program" "$registry" capi
