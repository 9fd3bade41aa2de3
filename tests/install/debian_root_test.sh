#!/usr/bin/env bash
# The packages in a throw-away Debian 12 root made by mmdebstrap from apt's
# own sources, as a user gets them: installed with apt, the tool over its
# simulator and registering the library, a program built against
# libj2534-dev with pkg-config and with CMake, and a purge that leaves the
# root's files as they were. Needs root (chroot).
#   debian_root_test.sh DEBS_DIR CONSUMER_DIR WORK_DIR
#   debian_root_test.sh --prepare WORK_DIR     (only make the root's tarball)
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "skipped: a chroot needs root"; exit 77; }

# The root as mmdebstrap makes it, with what the test itself uses, kept for
# the next run; each run unpacks a fresh copy.
include=libusb-1.0-0,g++,make,cmake,pkg-config,python3-can,tshark
prepare() {
  tarball=$1/bookworm-$(md5sum <<<"$include" | cut -c1-8).tar
  mkdir -p "$1"
  if [ ! -s "$tarball" ]; then
    mmdebstrap --quiet --variant=apt --format=tar --include="$include" bookworm "$tarball.part"
    mv "$tarball.part" "$tarball"
  fi
}
if [ "$1" = --prepare ]; then
  prepare "$(realpath -m "$2")"
  exit 0
fi
debs=$(realpath "$1") consumer=$(realpath "$2") work=$(realpath -m "$3")
prepare "$work"
root=$work/root
cleanup() {
  umount "$root/proc" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
rm -rf "$root"
mkdir -p "$root"
tar -xf "$tarball" -C "$root"
mount -t proc proc "$root/proc"  # the tool finds its files from /proc/self/exe
mkdir -p "$root/tmp/debs"
cp "$debs"/*.deb "$root/tmp/debs/"
cp -r "$consumer" "$root/tmp/consumer"

in_root() {
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
# Every file of the root but the scratch, the logs and apt's and dpkg's own
# records.
files() {
  in_root find / -xdev \( -path /proc -o -path /tmp -o -path /var/cache -o -path /var/log \
    -o -path /var/lib/apt -o -path /var/lib/dpkg \) -prune -o -print | LC_ALL=C sort
}
failed=0
fail() { echo "FAILED: $*"; failed=1; }
multiarch=$(in_root dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || in_root gcc -print-multiarch)
library=/usr/lib/$multiarch/libj2534.so.3

before=$(files)
echo "== apt install"
in_root sh -c 'apt-get install -y -q --no-install-recommends /tmp/debs/*.deb'

echo "== j2534 --simulator info"
info=$(in_root j2534 --simulator info) || fail "j2534 --simulator info: status $?"
echo "$info"
grep -qx "library  *$library" <<<"$info" || fail "info names another library than $library"

echo "== j2534 register"
in_root j2534 register || fail "j2534 register: status $?"
registered=$(in_root sh -c 'cat /root/.passthru/*.json')
grep -q "\"FUNCTION_LIB\": \"$library\"" <<<"$registered" || fail "registered: $registered"
rm -rf "$root/root/.passthru"  # the user's, not the packages'

echo "== j2534-spy between the tool and the library, and its log read back"
spy=/usr/lib/$multiarch/j2534/libj2534-spy.so
in_root env J2534_SPY_TARGET="$library" J2534_SPY_LOG=/tmp/spy.jsonl j2534 --simulator --library "$spy" info >/dev/null ||
  fail "the tool through $spy: status $?"
view=$(in_root j2534 spy-view /tmp/spy.jsonl) || fail "spy-view: status $?"
grep -q "PassThruReadVersion(DeviceID=5) -> STATUS_NOERROR" <<<"$view" || fail "spy-view: $view"
rm -f "$root/tmp/spy.jsonl"

echo "== tshark lists and captures from the extcap interface"
interfaces=$(in_root tshark -D 2>&1) || fail "tshark -D: status $?"
echo "$interfaces"
grep -q "j2534-usb-adapter (J2534 USB Adapter)" <<<"$interfaces" || fail "tshark -D lists no J2534 USB Adapter"
grep -q "j2534-simulator (J2534 adapter simulator)" <<<"$interfaces" || fail "tshark -D lists no simulator"
frames=$(in_root env J2534_SIM_TRAFFIC="5:00:000007E80341 5:00:18DAF110AABB" \
         timeout 60 tshark -i j2534-simulator -c 2 -T fields -e can.id -e can.flags.xtd -e data.data 2>&1) ||
  fail "tshark -i j2534-simulator: status $?: $frames"
grep -q "^2024	0	0341$" <<<"$frames" && grep -q "^417001744	1	aabb$" <<<"$frames" ||
  fail "tshark captured: $frames"

echo "== a program built with pkg-config"
in_root sh -c 'mkdir -p /tmp/make-build && make -s -C /tmp/consumer OUT=/tmp/make-build && /tmp/make-build/consumer' || fail "pkg-config build"
echo "== a program built with CMake"
in_root sh -c 'cmake -S /tmp/consumer -B /tmp/cmake-build >/dev/null && cmake --build /tmp/cmake-build >/dev/null &&
               /tmp/cmake-build/consumer' || fail "CMake build"

echo "== j2534d --simulator and the client library"
in_root sh -c 'j2534d --simulator --listen unix:/tmp/j2534d.sock 2>/tmp/j2534d.log & echo $! >/tmp/j2534d.pid
               for i in $(seq 500); do [ -S /tmp/j2534d.sock ] && break; sleep 0.01; done
               J2534_REMOTE=unix:/tmp/j2534d.sock j2534 --library libj2534-remote.so.3 info; status=$?
               kill $(cat /tmp/j2534d.pid); exit $status' | grep -q 'battery          12.60 V' || fail "j2534d and its client"
rm -f "$root/tmp/j2534d.log" "$root/tmp/j2534d.pid"

packages=(libj2534-3 libj2534-dev j2534-tools libj2534-remote3)
if ls "$debs"/python3-can-j2534_*.deb >/dev/null 2>&1; then
  packages+=(python3-can-j2534)
  echo "== python-can finds the interface"
  in_root python3 -c 'import can.interfaces; print(can.interfaces.BACKENDS["j2534"])' |
    grep -qx "('can_j2534', 'J2534Bus')" || fail "python-can lists no j2534 interface"
  in_root python3 -c 'from can.interface import _get_class_for_interface as load; print(load("j2534"))' ||
    fail "python-can cannot load the j2534 interface"
  echo "== python-can and UDS over the installed simulator, with Debian's python3 as it is"
  out=$(in_root python3 -c '
import can, can_j2534
with can.Bus(interface="j2534", channel="simulator") as bus:
    print(bus.channel_info)
with can_j2534.UdsConnection("simulator", 0x7E0, 0x7E8) as uds:
    uds.send(bytes([0x22, 0xF1, 0x90]))
    print(uds.wait_frame(2)[3:].decode())') || fail "the simulator channel: status $?"
  echo "$out"
  grep -q "library $library" <<<"$out" && grep -qx J2534SIMVIN000001 <<<"$out" || fail "the simulator channel: $out"
fi

echo "== apt purge"
in_root apt-get purge -y -q "${packages[@]}"
left=$(in_root dpkg-query -W -f '${Package} ${db:Status-Status}\n' 'libj2534*' 'j2534*' 2>/dev/null | grep -v ' not-installed$' || true)
[ -z "$left" ] || fail "still known to dpkg: $left"
changed=$(diff <(echo "$before") <(files) || true)
[ -z "$changed" ] || fail "the purge left the root changed:
$changed"

[ "$failed" -eq 0 ] && echo "packages installed, used and purged in a clean root"
exit "$failed"
