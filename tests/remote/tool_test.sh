#!/usr/bin/env bash
# The j2534 tool through the client library: found by its registration
# (j2534 register --remote), info and obd as the owner, and monitor as the
# owner and as a listener (J2534_REMOTE_LISTEN=1) at once, which see the
# same frames; and the daemon started by socket activation.
#   tool_test.sh J2534 J2534D
set -euo pipefail
tool=$1 daemon=$2
dir=$(mktemp -d /tmp/j2534-remote-tool-XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
export HOME=$dir
unset J2534_REMOTE J2534_REMOTE_TOKEN_FILE J2534_REMOTE_LISTEN
fail() { echo "FAIL: $*" >&2; exit 1; }

J2534_SIM_TRAFFIC='5:00:000007E80341 5:00:000007E80342 5:00:000007E80343 5:00:000007E80344' \
  "$daemon" --simulator --listen "unix:$dir/j2534d.sock" 2>"$dir/daemon.err" &
pid=$!
for _ in $(seq 500); do [ -S "$dir/j2534d.sock" ] && break; sleep 0.01; done

"$tool" register --remote "unix:$dir/j2534d.sock" >/dev/null
grep -q '"REMOTE_ADDRESS": "unix:' "$dir/.passthru/J2534 Remote.json" || fail "no REMOTE_ADDRESS"

"$tool" --device "J2534 Remote" info >"$dir/info" || fail "info: $(cat "$dir/info")"
grep -q 'libj2534-remote.so' "$dir/info" || fail "info names another library: $(cat "$dir/info")"
grep -q 'battery          12.60 V' "$dir/info" || fail "info: $(cat "$dir/info")"
"$tool" --device "J2534 Remote" obd rpm | grep -q '1726 rpm' || fail "obd"

J2534_REMOTE_LISTEN=1 timeout 20 "$tool" --device "J2534 Remote" monitor CAN --count 4 --seconds 15 >"$dir/listener" 2>&1 &
listener=$!
sleep 0.5  # attached before the owner's channel brings the frames
timeout 20 "$tool" --device "J2534 Remote" monitor CAN --count 4 >"$dir/owner" 2>&1 || fail "owner: $(cat "$dir/owner")"
wait "$listener" || fail "listener: $(cat "$dir/listener")"
frames() { grep -E '^\(' "$1" | sed 's/^([0-9.]*) *//'; }
[ "$(frames "$dir/owner" | wc -l)" -eq 4 ] || fail "owner saw: $(cat "$dir/owner")"
[ "$(frames "$dir/owner")" = "$(frames "$dir/listener")" ] || fail "listener saw: $(cat "$dir/listener")"

# A listener's write is refused.
if J2534_REMOTE_LISTEN=1 "$tool" --device "J2534 Remote" send CAN 7E0#0201 >"$dir/send" 2>&1; then fail "a listener sent"; fi
grep -q 'ERR_NOT_SUPPORTED' "$dir/send" || fail "send: $(cat "$dir/send")"

kill "$pid"
wait "$pid" || fail "daemon exit: $(cat "$dir/daemon.err")"
pid=

# Started on the first connection to a socket a service manager holds, as
# systemd's j2534d.socket does, it serves that socket.
systemd-socket-activate -l "$dir/activated.sock" "$daemon" --simulator 2>"$dir/activated.err" &
pid=$!
for _ in $(seq 500); do [ -S "$dir/activated.sock" ] && break; sleep 0.01; done
J2534_REMOTE=unix:$dir/activated.sock "$tool" --device "J2534 Remote" info >"$dir/info" ||
  fail "socket activation: $(cat "$dir/info" "$dir/activated.err")"
grep -q 'listening on unix (systemd)' "$dir/activated.err" || fail "activated: $(cat "$dir/activated.err")"
kill "$pid"
wait "$pid" || true
pid=
echo "ok"
