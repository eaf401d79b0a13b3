#!/bin/sh
# Starts velmora-testcluster --demo, waits for its report and checks that it
# serves the demonstration content: three volumes of one tenant, the seeded
# tree and the snapshot of the first.
binary="$1"
out=$(mktemp)
"$binary" --demo >"$out" 2>&1 &
pid=$!
i=0
while [ $i -lt 300 ] && ! grep -q '^snapshot seeded of demo' "$out"; do
  sleep 0.1
  i=$((i + 1))
done
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
status=0
for line in '^registry ' '^volume demo uuid .* tenant demo-tenant .*(seeded)' \
    '^volume projects/alpha uuid .* tenant demo-tenant' '^volume projects/beta uuid .* tenant demo-tenant' \
    '^snapshot seeded of demo'; do
  grep -q "$line" "$out" || { echo "missing: $line"; status=1; }
done
[ $status -eq 0 ] || cat "$out"
rm -f "$out"
exit $status
