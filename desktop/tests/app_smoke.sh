#!/bin/sh
# The app binary starts, writes the installation ID, shows its window and
# quits cleanly (exit 0) when asked to end. Runs inside run-isolated.sh.
set -u
app=$1
"$app" &
pid=$!
i=0
while [ ! -s "$HOME/.tidewell/config.json" ] && [ $i -lt 100 ]; do
  sleep 0.1
  i=$((i + 1))
done
sleep 1
kill -TERM "$pid"
wait "$pid"
status=$?
if [ "$status" -ne 0 ]; then
  echo "Pipwren exited with $status" >&2
  exit 1
fi
grep -q '"desktop_install_id": "desktop_[0-9a-f]\{32\}"' "$HOME/.tidewell/config.json" || {
  echo "no installation ID written" >&2
  exit 1
}
echo "Pipwren started and quit cleanly"
