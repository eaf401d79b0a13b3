#!/bin/sh
# Starts velmora-testcluster --control with two storage devices and checks
# the run-time switch: each command's outcome is printed, bad commands are
# refused without ending the cluster, an existing path is never taken over,
# and the named pipe goes at the end.
binary="$1"
dir=$(mktemp -d)
out="$dir/out"
fifo="$dir/control"
: >"$dir/taken"
status=0
if "$binary" --storage-devices 2 --control "$dir/taken" >"$out" 2>&1; then
  echo "an existing path was taken as the control pipe"; status=1
fi
grep -q 'cannot make the named pipe' "$out" || { echo "no refusal of the existing path"; cat "$out"; status=1; }
[ -f "$dir/taken" ] && [ ! -p "$dir/taken" ] || { echo "the existing file was replaced"; status=1; }

"$binary" --storage-devices 2 --control "$fifo" >"$out" 2>&1 &
pid=$!
i=0
while [ $i -lt 300 ] && ! grep -q '^control commands from ' "$out"; do
  sleep 0.1
  i=$((i + 1))
done
[ -p "$fifo" ] || { echo "no named pipe at $fifo"; status=1; }
# One write of every command: the pipe takes them in order.
printf 'stop 1\ncut 2\nslow 1 250\nstart 1\nstart 2\nslow 2 0\nstop 3\nhalt 1\nstop\nstop 1 now\n' >"$fifo"
i=0
while [ $i -lt 300 ] && ! grep -q "'stop 1 now': too many words" "$out"; do
  sleep 0.1
  i=$((i + 1))
done
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
for line in '^control: storage device 1 stopped (answers nothing)$' \
    '^control: storage device 2 cuts every call$' \
    '^control: storage device 1 answers 250 ms late$' \
    '^control: storage device 1 serves again$' '^control: storage device 2 serves again$' \
    "^control: 'slow 2 0': slow needs a delay of 1 to 3600000 ms$" \
    "^control: 'stop 3': no storage device of that id$" \
    "^control: 'halt 1': unknown command (stop, cut, slow, start)$" \
    "^control: 'stop': no storage device of that id$" \
    "^control: 'stop 1 now': too many words$" '^stopping after '; do
  grep -q "$line" "$out" || { echo "missing: $line"; status=1; }
done
[ -e "$fifo" ] && { echo "the named pipe was left behind"; status=1; }
[ $status -eq 0 ] || cat "$out"
rm -rf "$dir"
exit $status
