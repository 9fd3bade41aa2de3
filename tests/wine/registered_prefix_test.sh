#!/usr/bin/env bash
# The bridge as users meet it: `j2534 wine-register` makes it the device of a
# fresh 64-bit wine prefix; the registry discovery program of each bitness
# finds it in its own view and calls it; the Windows tool of each bitness,
# over the adapter simulator (J2534_WINE_SIMULATOR=1), gives the answers the
# Linux tool gives; a program of the other bitness gets words; --remove
# leaves nothing of the bridge.
#   registered_prefix_test.sh LINUX_TOOL BRIDGE64 BRIDGE32 WINDOWS64 WINDOWS32 PREFIX
set -uo pipefail
tool=$1 bridge64=$2 bridge32=$3 windows64=$4 windows32=$5
export WINEPREFIX=$6 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
wineserver -p 2>/dev/null || true  # one may run for this prefix already
trap 'wineserver -k || true' EXIT
wineboot -i >/dev/null 2>&1 || true

failed=0
fail() { echo "FAILED: $*"; failed=1; }

echo "== wine-register"
out=$("$tool" wine-register --prefix "$WINEPREFIX" --dll64 "$bridge64/j2534-wine.dll" --dll32 "$bridge32/j2534-wine.dll")
echo "$out"
grep -q '^64-bit programs: .*FunctionLibrary C:\\windows\\system32\\j2534-wine.dll' <<<"$out" || fail "64-bit registration"
grep -q '^32-bit programs: .*FunctionLibrary C:\\windows\\syswow64\\j2534-wine.dll' <<<"$out" || fail "32-bit registration"

# Runs the Windows program of one bitness with that bitness's bridge code.
run() {
  local bits=$1
  shift
  local bridge=$bridge64
  [ "$bits" = 32 ] && bridge=$bridge32
  WINEDLLPATH=$bridge "$@" 2>&1 | tr -d '\r'
}

echo "== registry discovery, each view (the library over the real libusb: no adapter)"
J2534_WINE_LIBRARY=$bridge64/libj2534.so.3 run 64 wine "$windows64/registry_discovery.exe" 'C:\windows\system32\j2534-wine.dll' \
  || fail "discovery in the 64-bit view"
J2534_WINE_LIBRARY=$bridge32/libj2534.so.3 run 32 wine "$windows32/registry_discovery.exe" 'C:\windows\syswow64\j2534-wine.dll' \
  || fail "discovery in the 32-bit view"

echo "== the Windows tool through the registered device, against the Linux tool"
# Time-stamps and rates differ from run to run, and the library's path.
comparable() { sed -e '/^library /d' -e '/ messages\? in .* s (/d' -e 's/^([0-9.]*) *//'; }
export J2534_SIM_TRAFFIC='5:00:18DAF11003410D32 5:00:000007E80341'
commands=("info" "obd rpm" "uds --tx 7E0 --rx 7E8 22 F1 90" "config get ISO15765 DATA_RATE LOOPBACK ISO15765_BS"
          "monitor CAN --count 2")
for command in "${commands[@]}"; do
  # shellcheck disable=SC2086  # the words of the command
  want=$("$tool" --simulator $command 2>&1 | comparable)
  for bits in 64 32; do
    windows=$windows64
    [ "$bits" = 32 ] && windows=$windows32
    # shellcheck disable=SC2086
    got=$(J2534_WINE_SIMULATOR=1 run "$bits" timeout 60 wine "$windows/j2534.exe" $command | comparable)
    if [ "$got" = "$want" ]; then
      echo "ok: $bits-bit j2534.exe $command"
    else
      fail "$bits-bit j2534.exe $command"
      diff <(echo "$want") <(echo "$got")
    fi
  done
done
unset J2534_SIM_TRAFFIC

echo "== a program of the other bitness"
out=$(run 32 wine "$windows32/j2534.exe" --library "Z:$bridge64/j2534-wine.dll" info)
echo "$out"
grep -q "a 64-bit DLL, which cannot load into this 32-bit tool" <<<"$out" || fail "the 32-bit tool on the 64-bit bridge"
out=$(run 64 wine "$windows64/j2534.exe" --library "Z:$bridge32/j2534-wine.dll" info)
echo "$out"
grep -q "a 32-bit DLL, which cannot load into this 64-bit tool" <<<"$out" || fail "the 64-bit tool on the 32-bit bridge"

echo "== wine-register --remove"
"$tool" wine-register --prefix "$WINEPREFIX" --remove
out=$("$tool" wine-register --prefix "$WINEPREFIX" --remove)
grep -q "^nothing of the bridge in" <<<"$out" || fail "a second --remove found something: $out"
for f in system32 syswow64; do
  [ ! -e "$WINEPREFIX/drive_c/windows/$f/j2534-wine.dll" ] || fail "$f/j2534-wine.dll left behind"
done
run 64 wine "$windows64/registry_discovery.exe" --absent || fail "an entry left in the 64-bit view"
run 32 wine "$windows32/registry_discovery.exe" --absent || fail "an entry left in the 32-bit view"

[ $failed = 0 ] && echo "all passed"
exit $failed
