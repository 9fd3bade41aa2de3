#!/usr/bin/env bash
# The Windows client DLL of each bitness under wine against j2534d on Linux
# over TCP loopback with a token: its own tests (windows_client_test.cpp)
# and the j2534 tool of the same bitness through it.
#   windows_remote_test.sh J2534D BUILD_WIN_DIR...
set -euo pipefail
daemon=$(realpath "$1")
shift
dir=$(mktemp -d /tmp/j2534-remote-wine-XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
export WINEPREFIX=${WINEPREFIX:-$PWD/build-deps/wineprefix} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
mkdir -p "$WINEPREFIX"
wineserver -p 2>/dev/null || true  # one may run for this prefix already

printf 'remote-wine-token-0123456789abcdef\n' >"$dir/token"
chmod 600 "$dir/token"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export J2534_REMOTE=tcp:127.0.0.1:$port J2534_REMOTE_TOKEN_FILE="Z:$dir/token"
start() {
  J2534_SIM_TRAFFIC='5:00:000007E803410D32 5:00:000007E803410D32' \
    "$daemon" --simulator --listen "127.0.0.1:$port" --token-file "$dir/token" --listen "unix:$dir/j2534d.sock" \
    2>>"$dir/daemon.err" &
  pid=$!
  # The Unix socket is made last: once it is there, so is the TCP port.
  for _ in $(seq 500); do [ -S "$dir/j2534d.sock" ] && return; sleep 0.01; done
  fail "no daemon: $(cat "$dir/daemon.err")"
}
# A wine program's status and its stderr: a crash may still exit 0.
run_wine() {
  local log=$1
  shift
  wine "$@" >"$log" 2>&1 || { cat "$log"; return 1; }
  if grep -qE 'Unhandled|page fault' "$log"; then cat "$log"; return 1; fi
}

for build in "$@"; do
  build=$(realpath "$build")
  echo "== $build"
  cp "$build/j2534-remote.dll" "$build/j2534-remote-copy.dll"  # a second client of its own
  start
  run_wine "$dir/tests.log" "$build/remote_client_tests.exe" --gtest_filter=-*DaemonGone \
    || fail "client tests ($build)"
  tr -d '\r' <"$dir/tests.log" | grep -E '^\[  PASSED  \]'
  run_wine "$dir/info.log" "$build/j2534.exe" --library "Z:$build/j2534-remote.dll" info || fail "info ($build)"
  tr -d '\r' <"$dir/info.log" | grep -q 'battery          12.60 V' || fail "info: $(cat "$dir/info.log")"
  J2534_REMOTE_TOKEN_FILE= run_wine "$dir/refused.log" "$build/j2534.exe" --library "Z:$build/j2534-remote.dll" info \
    && fail "served without a token"
  tr -d '\r' <"$dir/refused.log" | grep -q 'j2534d refused: a token is needed' || fail "no token: $(cat "$dir/refused.log")"
  kill "$pid"
  wait "$pid" || fail "daemon exit: $(cat "$dir/daemon.err")"
  pid=
  run_wine "$dir/gone.log" "$build/remote_client_tests.exe" --gtest_filter=*DaemonGone \
    || fail "client tests without a daemon ($build)"
done
echo ok
