#!/usr/bin/env bash
# The Windows client DLL of each bitness under wine against j2534d on Linux
# over TCP loopback with a token: its own tests (windows_client_test.cpp),
# the end-to-end suite over remote_host (the daemon over the stand-in, with
# a control socket for what the cases do to it), the daemon killed while
# calls wait in it, the j2534 tool of the same bitness through it, and the
# daemon and token found through the registry as the installer writes them.
#   windows_remote_test.sh LINUX_BUILD_DIR BUILD_WIN_DIR...
set -euo pipefail
linux=$(realpath "$1")
daemon=$linux/j2534d
shift
dir=$(mktemp -d /tmp/j2534-remote-wine-XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null || true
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
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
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
host_pid=
# remote_host on the daemon's port, its control socket on another.
start_host() {
  local control=$1
  rm -f "$dir/host.ready"
  mkdir -p "$dir/host"
  "$linux/tests/remote/remote_host" --library "$linux/libj2534.so" --daemon-port "$port" --control-port "$control" \
    --token-file "$dir/token" --ready-file "$dir/host.ready" --dir "$dir/host" 2>>"$dir/host.err" &
  host_pid=$!
  for _ in $(seq 500); do [ -f "$dir/host.ready" ] && return; sleep 0.01; done
  fail "no remote host: $(cat "$dir/host.err")"
}
win() { printf 'Z:%s' "$1" | tr / '\\'; }  # a Linux path as wine shows it
# The device entry the installer writes for the client, in the registry view
# of the DLL's bitness: register DLL VIEW [TOKEN_FILE]
register() {
  local key='HKLM\SOFTWARE\PassThruSupport.04.04\J2534 Remote'
  wine reg add "$key" /v FunctionLibrary /d "$(win "$1")" /f /reg:"$2" >/dev/null
  wine reg add "$key" /v RemoteAddress /d "tcp:127.0.0.1:$port" /f /reg:"$2" >/dev/null
  [ -z "${3:-}" ] || wine reg add "$key" /v RemoteTokenFile /d "$(win "$3")" /f /reg:"$2" >/dev/null
}
unregister() { wine reg delete 'HKLM\SOFTWARE\PassThruSupport.04.04\J2534 Remote' /f /reg:"$1" >/dev/null 2>&1 || true; }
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
  # The registry's entry in place of the environment: the address, and the
  # token through RemoteTokenFile; a token file of another daemon is refused.
  if [ "$(basename "$build")" = build-win-i686 ]; then view=32; else view=64; fi
  printf 'another-daemons-token-0123456789\n' >"$dir/other-token"
  register "$build/j2534-remote.dll" "$view" "$dir/token"
  J2534_REMOTE= J2534_REMOTE_TOKEN_FILE= run_wine "$dir/registered.log" "$build/j2534.exe" \
    --library "Z:$build/j2534-remote.dll" info || fail "info through the registry ($build)"
  tr -d '\r' <"$dir/registered.log" | grep -q 'battery          12.60 V' || fail "registry: $(cat "$dir/registered.log")"
  register "$build/j2534-remote.dll" "$view" "$dir/other-token"
  J2534_REMOTE= J2534_REMOTE_TOKEN_FILE= run_wine "$dir/other.log" "$build/j2534.exe" \
    --library "Z:$build/j2534-remote.dll" info && fail "served with another daemon's token"
  tr -d '\r' <"$dir/other.log" | grep -q 'j2534d refused: wrong token' || fail "other token: $(cat "$dir/other.log")"
  unregister "$view"
  kill "$pid"
  wait "$pid" || fail "daemon exit: $(cat "$dir/daemon.err")"
  pid=
  run_wine "$dir/gone.log" "$build/remote_client_tests.exe" --gtest_filter=*DaemonGone \
    || fail "client tests without a daemon ($build)"

  # The end-to-end suite in one run of its program, then the
  # host killed under three waiting calls.
  control=$(free_port)
  start_host "$control"
  J2534_TEST_HOST=tcp:127.0.0.1:$control run_wine "$dir/e2e.log" "$build/e2e_remote_tests.exe" \
    --gtest_filter=-DaemonKilled.* || fail "end-to-end suite over the remote host ($build)"
  tr -d '\r' <"$dir/e2e.log" | grep -E '^\[  (PASSED|SKIPPED) *\] [0-9]+ test'
  J2534_TEST_HOST=tcp:127.0.0.1:$control run_wine "$dir/killed.log" "$build/e2e_remote_tests.exe" \
    --gtest_filter=DaemonKilled.* || fail "host killed under waiting calls ($build)"
  tr -d '\r' <"$dir/killed.log" | grep -E 'after the kill|PASSED'
  wait "$host_pid" && fail "the remote host outlived its kill"
  host_pid=
done
echo ok
