#!/usr/bin/env bash
# The Windows installer under wine, in a fresh 64-bit prefix: a silent
# install, both DLLs found through the registry as 32- and 64-bit
# applications find them, then a silent uninstall that leaves nothing behind.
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

echo "== silent uninstall"
wine 'C:\Program Files\j2534\uninstall.exe' /S
# The uninstaller runs on from a copy of itself in a temporary folder.
wineserver -w
[ ! -e "$folder32" ] || fail "$folder32 left behind: $(ls "$folder32")"
[ ! -e "$folder64" ] || fail "$folder64 left behind: $(ls "$folder64")"
wine "$build32/registry_discovery.exe" --absent | tr -d '\r' || failed=1
wine "$build64/registry_discovery.exe" --absent | tr -d '\r' || failed=1
if wine reg query "$uninstall_key" /reg:64 >/dev/null 2>&1; then fail "Add/Remove Programs entry left behind"; fi

[ "$failed" -eq 0 ] && echo "installer test passed"
exit "$failed"
