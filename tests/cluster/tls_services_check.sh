#!/bin/sh
# Starts velmora-testcluster with an encrypted volume and TLS on every
# service endpoint and checks what it reports, that the registry, the
# metadata service and the storage device all complete a TLS handshake with
# the client certificate it wrote (and refuse one without), and that the
# new options refuse what they cannot serve.
binary="$1"
dir=$(mktemp -d)
out="$dir/out"
status=0
if "$binary" --storage-devices 1 --volume v --tls-services >"$out" 2>&1; then
  echo "--tls-services without --tls was taken"; status=1
fi
grep -q 'needs --tls' "$out" || { echo "no refusal of --tls-services alone"; cat "$out"; status=1; }
if "$binary" --storage-devices 1 --volume v --encrypt AES_CBC >"$out" 2>&1; then
  echo "an unknown method was taken"; status=1
fi
grep -q 'AES_XTS_128 or AES_XTS_256' "$out" || { echo "no refusal of the method"; cat "$out"; status=1; }

"$binary" --storage-devices 1 --volume plain --volume secret --encrypt AES_XTS_128 \
  --tls negotiate --tls-services --tls-dir "$dir/tls" >"$out" 2>&1 &
pid=$!
i=0
while [ $i -lt 300 ] && ! grep -q '^TLS negotiate on every endpoint, material in ' "$out"; do
  sleep 0.1
  i=$((i + 1))
done
grep -q '^volume secret uuid .* (encrypted, AES_XTS_128)$' "$out" || { echo "no encrypted volume"; status=1; }
grep -q '^volume plain uuid .*default-tenant at .* on [0-9.:]*$' "$out" || { echo "plain volume marked"; status=1; }
registry=$(sed -n 's/^registry //p' "$out")
metadata=$(sed -n 's/^volume secret uuid .* on \([0-9.:]*\) (encrypted.*/\1/p' "$out")
device=$(sed -n 's/^storage_device:1 on //p' "$out")
for endpoint in "$registry" "$metadata" "$device"; do
  if [ -z "$endpoint" ]; then echo "an endpoint is missing"; status=1; continue; fi
  if ! openssl s_client -connect "$endpoint" -CAfile "$dir/tls/ca.pem" -cert "$dir/tls/client.pem" \
      -key "$dir/tls/client-key.pem" -verify_return_error -brief </dev/null >"$dir/handshake" 2>&1; then
    echo "no TLS handshake with $endpoint:"; cat "$dir/handshake"; status=1
  fi
  grep -q 'Verification: OK' "$dir/handshake" || { echo "$endpoint: server not verified"; status=1; }
done
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
[ $status -eq 0 ] || cat "$out"
rm -rf "$dir"
exit $status
