#!/usr/bin/env bash
# The spy under wine as Windows applications meet it, in a fresh 64-bit
# prefix, for the 32-bit and the 64-bit DLL each in its registry view:
#  - registry_discovery finds the adapter's entry, whose FunctionLibrary is
#    the spy and whose SpyTarget is the production DLL's path: what it gets
#    through the spy is what that DLL gives with no adapter attached, and the
#    log holds its calls;
#  - spy_client runs a session through the spy, whose SpyTarget now names a
#    registered device, the simulator build j2534_sim.dll: its output is the
#    same as against j2534_sim.dll itself, and the log holds every call,
#    also when the spy is unloaded and loaded again meanwhile;
#  - given the installer, the entry it writes for the spy in each view when
#    asked to (/SPY): the
#    j2534 tool of that bitness picks the spy by that device name, and the
#    spy forwards to the installed DLL that its SpyTarget names.
#   windows_spy_test.sh I686_BUILD_DIR X86_64_BUILD_DIR DEVICE_NAME VENDOR [SETUP_EXE]
set -euo pipefail
build32=$1 build64=$2 device=$3 vendor=$4 setup=${5:-}

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
cleanup() { wineserver -k 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

win() { printf 'Z:%s' "$1" | tr / '\\'; }       # a Linux path as wine shows it
reg_text() { win "$1" | sed 's/\\/\\\\/g'; }     # the same in a .reg file's string

# Device entries of one registry view: KEY NAME FUNCTION_LIBRARY [SPY_TARGET].
entry() {
  printf '[HKEY_LOCAL_MACHINE\\%s\\PassThruSupport.04.04\\%s]\n' "$1" "$2"
  printf '"Name"="%s"\n"Vendor"="%s"\n"FunctionLibrary"="%s"\n"ConfigApplication"=""\n' "$2" "$vendor" "$3"
  [ -n "${4:-}" ] && printf '"SpyTarget"="%s"\n' "$4"
  for p in CAN ISO15765 ISO9141 ISO14230; do printf '"%s"=dword:00000001\n' "$p"; done
  for p in J1850VPW J1850PWM SCI_A_ENGINE SCI_A_TRANS SCI_B_ENGINE SCI_B_TRANS; do printf '"%s"=dword:00000000\n' "$p"; done
  echo
}
register() {  # SPY_TARGET_32 SPY_TARGET_64: one file per registry view
  local view build target
  for view in 32 64; do
    if [ "$view" = 32 ]; then build=$build32 target=$1; else build=$build64 target=$2; fi
    {
      printf 'REGEDIT4\n\n'
      entry SOFTWARE "$device" "$(reg_text "$build/j2534-spy.dll")" "$target"
      entry SOFTWARE "J2534 Sim" "$(reg_text "$build/j2534_sim.dll")"
    } >"$work/devices.reg"
    wine reg import "$(win "$work/devices.reg")" /reg:$view
  done
}

# Checks a log: python3 CHECK LOG ARGS...
check() {
  /usr/bin/python3 - "$@" <<'PY' || failed=1
import json, sys
check, path, *args = sys.argv[1:]
lines = open(path, encoding="utf-8").read().splitlines()
records = [json.loads(l) for l in lines]
ok = records[0].get("spy") == "j2534-spy"
calls = records[1:]
def expect(cond, what):
    global ok
    print(("ok: " if cond else "FAILED: ") + what)
    ok = ok and cond
if check in ("discovery", "installed"):
    target = args[0]
    opened = calls[0]
    expect(opened["call"] == "PassThruOpen" and opened["status_name"] == "ERR_DEVICE_NOT_CONNECTED",
           "PassThruOpen through the spy -> " + opened["status_name"])
    expect("LIBUSB_ERROR_" in opened.get("last_error", ""), "libusb's error in '%s'" % opened.get("last_error"))
    expect(opened.get("target", "").lower() == target.lower(), "target " + opened.get("target", ""))
    names = [c["call"] for c in calls]
    if check == "discovery":
        expect(names == ["PassThruOpen", "PassThruGetLastError", "PassThruReadVersion"], "calls " + " ".join(names))
        expect(calls[2]["result"].get("DllVersion") == "3.0.0", "ReadVersion recorded: %s" % calls[2]["result"])
else:
    client = [" ".join(l.split()[:2]) for l in open(args[0]).read().replace("\r", "").splitlines() if l.startswith("PassThru")]
    seen = ["%s %d" % (c["call"], c["status"]) for c in calls]
    expect(seen == client, "%d calls recorded as the client made them" % len(seen))
    expect(calls[0].get("target", "").lower() == args[1].lower(), "target " + calls[0].get("target", ""))
    if check == "session":
        writes = [c for c in calls if c["call"] == "PassThruWriteMsgs"]
        expect(writes and writes[0]["args"]["Msgs"][0]["Data"] == "000007DF02010C0000000000", "written message recorded")
sys.exit(0 if ok else 1)
PY
}

wineboot -i >/dev/null 2>&1 || true
register "$(reg_text "$build32/j2534.dll")" "$(reg_text "$build64/j2534.dll")"
for build in "$build32" "$build64"; do
  echo "== registry discovery through the spy: $build"
  log=$work/discovery.jsonl
  rm -f "$log"
  J2534_SPY_LOG=$(win "$log") wine "$build/registry_discovery.exe" "$(win "$build/j2534-spy.dll")" | tr -d '\r' || failed=1
  wineserver -w
  check discovery "$log" "$(win "$build/j2534.dll")"
done

register "J2534 Sim" "J2534 Sim"
for build in "$build32" "$build64"; do
  echo "== a session through the spy into j2534_sim.dll: $build"
  log=$work/session.jsonl
  rm -f "$log"
  (cd "$build" && wine spy_client.exe "$(win "$build/j2534_sim.dll")" session >"$work/bare" 2>&1) || fail "bare session"
  (cd "$build" && J2534_SPY_LOG=$(win "$log") wine spy_client.exe "$(win "$build/j2534-spy.dll")" session >"$work/spied" 2>&1) ||
    fail "session through the spy: $(cat "$work/spied")"
  wineserver -w
  # How the reads split the messages is timing's; the rest is the same.
  diff <(grep -v '^PassThruReadMsgs ' "$work/bare") <(grep -v '^PassThruReadMsgs ' "$work/spied") ||
    fail "the client saw something else through the spy"
  check session "$log" "$work/spied" "$(win "$build/j2534_sim.dll")"

  echo "== FreeLibrary of the spy while its writer runs, and LoadLibrary again: $build"
  rm -f "$log"
  (cd "$build" && J2534_SPY_LOG=$(win "$log") wine spy_client.exe "$(win "$build/j2534-spy.dll")" unload >"$work/spied" 2>&1) ||
    fail "unload: $(cat "$work/spied")"
  wineserver -w
  check unload "$log" "$work/spied" "$(win "$build/j2534_sim.dll")"
done

if [ -n "$setup" ]; then
  echo "== the installer's spy entries"
  wine reg delete 'HKLM\SOFTWARE\PassThruSupport.04.04' /f /reg:32 >/dev/null
  wine reg delete 'HKLM\SOFTWARE\PassThruSupport.04.04' /f /reg:64 >/dev/null
  wine "$setup" /S /SPY
  wineserver -w
  for view in 32 64; do
    if [ "$view" = 32 ]; then build=$build32 folder='C:\Program Files (x86)\j2534'; else build=$build64 folder='C:\Program Files\j2534'; fi
    log=$work/installed.jsonl
    rm -f "$log"
    J2534_SPY_LOG=$(win "$log") wine "$build/j2534.exe" --device "J2534 Spy -> $device" info >/dev/null 2>&1 || true
    wineserver -w
    check installed "$log" "$folder\j2534.dll"
  done
fi

[ "$failed" -eq 0 ] && echo "spy test under wine passed"
exit "$failed"
