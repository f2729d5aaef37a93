#!/bin/sh
# Runs one desktop test program in a private world: its own HOME,
# XDG_CONFIG_HOME and XDG_RUNTIME_DIR (removed afterwards), the offscreen
# platform, no display, no session bus, and no way to reach the internet
# for the engine's public-address lookup. The offscreen screen is
# PIPWREN_TEST_SCREEN physical pixels wide and high (1920x1080 unless set).
#
#   run-isolated.sh [--keyring | --bus] program [args...]
#
# With --keyring the program runs inside its own D-Bus session with an
# unlocked Secret Service (gnome-keyring); the session and the keyring end
# with the program. With --bus it gets its own D-Bus session and nothing else.
set -eu
keyring=0
bus=0
if [ "${1:-}" = "--keyring" ]; then
  keyring=1
  shift
elif [ "${1:-}" = "--bus" ]; then
  bus=1
  shift
fi
base=$(mktemp -d "${TMPDIR:-/tmp}/pipwren-test.XXXXXX")
trap 'rm -rf "$base"' EXIT INT TERM
mkdir -m 700 "$base/home" "$base/config" "$base/runtime"
mkdir -p -m 700 "$base/home/.local/share/keyrings"
export HOME="$base/home"
export XDG_CONFIG_HOME="$base/config"
export XDG_RUNTIME_DIR="$base/runtime"
export XDG_DATA_HOME="$base/home/.local/share"
export XDG_CACHE_HOME="$base/home/.cache"
screen=${PIPWREN_TEST_SCREEN:-1920x1080}
printf '{"screens": [{"name": "test", "x": 0, "y": 0, "width": %s, "height": %s, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]}\n' \
  "${screen%x*}" "${screen#*x}" >"$base/screen.json"
export QT_QPA_PLATFORM="offscreen:configfile=$base/screen.json"
export TIDEWELL_PUBLIC_IP_URL=http://127.0.0.1:1/
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS TIDEWELL_PROJECT_ROOT http_proxy https_proxy HTTP_PROXY HTTPS_PROXY
cd "$base"
status=0
if [ "$keyring" = 1 ]; then
  dbus-run-session -- sh -c 'printf pipwren-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' sh "$@" || status=$?
elif [ "$bus" = 1 ]; then
  dbus-run-session -- "$@" || status=$?
else
  "$@" || status=$?
fi
exit "$status"
