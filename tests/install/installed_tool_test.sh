#!/usr/bin/env bash
# The tool installed into a prefix tries itself: --simulator means the
# installed library over the installed simulator, even with another device
# registered, and register without an argument names the installed library.
#   installed_tool_test.sh PREFIX LIBDIR OTHER_LIBRARY
set -euo pipefail
prefix=$1 libdir=$2 other=$3
library=$prefix/$libdir/libj2534.so.3
export HOME
HOME=$(mktemp -d)
trap 'rm -rf "$HOME"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

# A device of another vendor's, registered by hand.
mkdir -p "$HOME/.passthru"
printf '{"NAME": "other", "VENDOR": "Other", "FUNCTION_LIB": "%s", "CAN": true}\n' "$other" >"$HOME/.passthru/other.json"

info=$(cd / && "$prefix/bin/j2534" --simulator info) || fail "--simulator info: status $?"
echo "$info"
grep -qx "library  *$library" <<<"$info" || fail "--simulator loaded another library than $library"

rm "$HOME/.passthru/other.json"
(cd / && "$prefix/bin/j2534" register --name mine) || fail "register: status $?"
grep -q "\"FUNCTION_LIB\": \"$library\"" "$HOME/.passthru/mine.json" ||
  fail "register wrote $(cat "$HOME/.passthru/mine.json")"

# Without /proc (a chroot, some containers), found by PATH from another folder.
# A root without its own mount namespace cannot unmount /proc for one process.
if unshare --mount --fork true 2>/dev/null; then
  rm -f "$HOME/.passthru/mine.json"
  out=$(unshare --mount --fork env PATH="$prefix/bin:$PATH" sh -c \
    'umount -l /proc && cd /tmp && j2534 --simulator info && j2534 register --name mine' 2>&1) ||
    fail "without /proc: status $?: $out"
  grep -qx "library  *$library" <<<"$out" || fail "without /proc, --simulator loaded another library: $out"
  grep -q "\"FUNCTION_LIB\": \"$library\"" "$HOME/.passthru/mine.json" ||
    fail "without /proc, register wrote $(cat "$HOME/.passthru/mine.json")"
else
  echo "no mount namespace for a root without /proc: that part left out"
fi
exit "$failed"
