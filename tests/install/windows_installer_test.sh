#!/usr/bin/env bash
# The Windows installer under wine, in a fresh 64-bit prefix: a silent
# install, both DLLs found through the registry as 32- and 64-bit
# applications find them, the installed tool of each architecture over its
# simulator, the PATH left alone unless /PATH asks, the remote client only
# with /REMOTE=ADDR, then a silent uninstall
# that leaves nothing behind.
#   windows_installer_test.sh SETUP_EXE I686_BUILD_DIR X86_64_BUILD_DIR
set -euo pipefail
setup=$1 build32=$2 build64=$3

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
cleanup() { wineserver -k 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

folder32="$WINEPREFIX/drive_c/Program Files (x86)/j2534"
folder64="$WINEPREFIX/drive_c/Program Files/j2534"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\j2534'
failed=0
fail() { echo "FAILED: $*"; failed=1; }

# The programs and the tool: installed where the build made them.
expected32=(j2534.dll) expected64=(j2534.dll uninstall.exe libusb-COPYING.txt)
[ -e "$build32/j2534.exe" ] && expected32+=(j2534.exe)
[ -e "$build64/j2534.exe" ] && expected64+=(j2534.exe)
[ -e "$build32/j2534_sim.dll" ] && expected32+=(j2534_sim.dll libusb_standin.dll)
[ -e "$build64/j2534_sim.dll" ] && expected64+=(j2534_sim.dll libusb_standin.dll)
environment_key='HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment'
system_path() { wine reg query "$environment_key" /v Path 2>/dev/null | tr -d '\r' | sed -n 's/.*REG_[A-Z_]*SZ *//p'; }
path_before=$(system_path)

echo "== silent install"
wine "$setup" /S
wineserver -w
for f in "${expected32[@]}"; do [ -f "$folder32/$f" ] || fail "$folder32/$f not installed"; done
for f in "${expected64[@]}"; do [ -f "$folder64/$f" ] || fail "$folder64/$f not installed"; done
wine reg query "$uninstall_key" /v UninstallString /reg:64 >/dev/null 2>&1 || fail "no Add/Remove Programs entry"

echo "== discovery by a 32-bit application"
wine "$build32/registry_discovery.exe" 'C:\Program Files (x86)\j2534\j2534.dll' | tr -d '\r' || failed=1
echo "== discovery by a 64-bit application"
wine "$build64/registry_discovery.exe" 'C:\Program Files\j2534\j2534.dll' | tr -d '\r' || failed=1

# The installed tool tries itself over the simulator installed beside it.
for tool in 'C:\Program Files (x86)\j2534\j2534.exe' 'C:\Program Files\j2534\j2534.exe'; do
  [ -e "$build32/j2534_sim.dll" ] || break
  echo "== $tool --simulator info"
  info=$(wine "$tool" --simulator info | tr -d '\r') || fail "$tool --simulator info failed"
  echo "$info"
  grep -q '^library .*j2534_sim\.dll$' <<<"$info" && grep -q '^API version  *04\.04$' <<<"$info" ||
    fail "$tool --simulator info"
done

echo "== the PATH: untouched by default, extended with /PATH"
[ "$(system_path)" = "$path_before" ] || fail "the default install changed the PATH: $(system_path)"
wine "$setup" /S /PATH
wineserver -w
[ "$(system_path)" = "$path_before;C:\Program Files\j2534" ] || fail "/PATH gave the PATH $(system_path)"

echo "== the remote client: left out by default, /REMOTE=ADDR installs and registers it"
remote_key='HKLM\SOFTWARE\PassThruSupport.04.04\J2534 Remote'
remote_address() {
  wine reg query "$remote_key" /v RemoteAddress "/reg:$1" 2>/dev/null | tr -d '\r' | sed -n 's/.*REG_SZ *//p'
}
if [ -e "$build32/j2534-remote.dll" ]; then
  [ ! -e "$folder64/j2534-remote.dll" ] || fail "the default install put in the remote client"
  wine "$setup" /S /REMOTE=tcp:127.0.0.1:4534
  wineserver -w
  for view in 32 64; do
    [ "$(remote_address $view)" = "tcp:127.0.0.1:4534" ] || fail "RemoteAddress in the $view-bit view: '$(remote_address $view)'"
  done
  [ -f "$folder32/j2534-remote.dll" ] && [ -f "$folder64/j2534-remote.dll" ] || fail "no remote client DLLs"
  # Each client finds its address through its own entry (no daemon answers there).
  for dll in 'C:\Program Files (x86)\j2534\j2534-remote.dll' 'C:\Program Files\j2534\j2534-remote.dll'; do
    tool="${dll%\\*}\\j2534.exe"
    if [ -e "$build32/j2534.exe" ]; then
      said=$(env -u J2534_REMOTE wine "$tool" --library "$dll" info 2>&1 | tr -d '\r' || true)
      grep -q 'Cannot reach j2534d at tcp:127.0.0.1:4534' <<<"$said" || fail "$dll: $said"
    fi
  done
fi

echo "== silent uninstall"
wine 'C:\Program Files\j2534\uninstall.exe' /S
# The uninstaller runs on from a copy of itself in a temporary folder.
wineserver -w
[ ! -e "$folder32" ] || fail "$folder32 left behind: $(ls "$folder32")"
[ ! -e "$folder64" ] || fail "$folder64 left behind: $(ls "$folder64")"
wine "$build32/registry_discovery.exe" --absent | tr -d '\r' || failed=1
wine "$build64/registry_discovery.exe" --absent | tr -d '\r' || failed=1
if wine reg query "$uninstall_key" /reg:64 >/dev/null 2>&1; then fail "Add/Remove Programs entry left behind"; fi
for view in 32 64; do
  [ -z "$(remote_address $view)" ] || fail "the remote client's entry left in the $view-bit view"
done
[ "$(system_path)" = "$path_before" ] || fail "the uninstall left the PATH $(system_path)"

[ "$failed" -eq 0 ] && echo "installer test passed"
exit "$failed"
