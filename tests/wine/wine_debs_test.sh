#!/usr/bin/env bash
# The j2534-wine packages: built for amd64 (with the others) and for i386
# (with libj2534-3:i386), each holding the bridge where wine looks for it,
# Multi-Arch: same, depending on the library of its architecture, lintian
# clean; given the 64-bit Windows build, the Windows tool under wine reaches
# the adapter simulator through the bridge as unpacked from the amd64
# packages (it finds the simulator relative to its own place), and without
# the library says why.
#   wine_debs_test.sh SOURCE_DIR OUTDIR [WINDOWS64]
set -uo pipefail
src=$1 out=$2 windows64=${3:-}
failed=0
fail() { echo "FAILED: $*"; failed=1; }

J2534_DEB_PROFILES=pkg.j2534.wine "$src/packaging/build-debs" "$out/amd64" >/dev/null || fail "the amd64 build"
J2534_DEB_ARCH=i386 J2534_DEB_PROFILES=pkg.j2534.wine,pkg.j2534.wine32 "$src/packaging/build-debs" "$out/i386" >/dev/null \
  || fail "the i386 build"

for arch in amd64 i386; do
  case $arch in
    amd64) multiarch=x86_64-linux-gnu wine=x86_64 ;;
    i386) multiarch=i386-linux-gnu wine=i386 ;;
  esac
  deb=$out/$arch/j2534-wine_3.0.0-1_$arch.deb
  [ -f "$deb" ] || { fail "no $deb"; continue; }
  [ -f "$out/$arch/libj2534-3_3.0.0-1_$arch.deb" ] || fail "no libj2534-3 for $arch"
  [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] || fail "$arch: Multi-Arch is not same"
  dpkg-deb -f "$deb" Depends | grep -q '^libj2534-3 (= 3.0.0-1), ' || fail "$arch: Depends: $(dpkg-deb -f "$deb" Depends)"
  files=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort)
  want=$(printf '%s\n' "./usr/lib/$multiarch/wine/$wine-unix/j2534-wine.dll.so" \
    "./usr/lib/$multiarch/wine/$wine-windows/j2534-wine.dll" ./usr/share/doc/j2534-wine/changelog.Debian.gz \
    ./usr/share/doc/j2534-wine/copyright ./usr/share/lintian/overrides/j2534-wine | sort)
  [ "$files" = "$want" ] || { fail "$arch: the files"; diff <(echo "$want") <(echo "$files"); }
  lintian --fail-on error,warning "$out/$arch"/*.deb || fail "$arch: lintian"
done
if [ -n "$windows64" ]; then
  root=$out/root
  rm -rf "$root"
  for deb in "$out"/amd64/{libj2534-3,j2534-tools,j2534-wine}_3.0.0-1_amd64.deb; do dpkg -x "$deb" "$root"; done
  lib=$root/usr/lib/x86_64-linux-gnu
  tool() {
    WINEDLLPATH=$lib/wine/x86_64-unix WINEPATH="Z:$lib/wine/x86_64-windows" \
      wine "$windows64/j2534.exe" --library j2534-wine.dll info 2>&1 | tr -d '\r'
  }
  got=$(J2534_WINE_SIMULATOR=1 J2534_WINE_LIBRARY=$lib/libj2534.so.3 tool)
  grep -q '^firmware  *2\.4\.1$' <<<"$got" || fail "the unpacked bridge over the simulator: $got"
  got=$(J2534_WINE_LIBRARY=/nonexistent/libj2534.so.3 tool)
  grep -q 'ERR_DEVICE_NOT_CONNECTED from PassThruOpen: cannot load /nonexistent/libj2534.so.3: cannot open shared object file' \
    <<<"$got" || fail "the unpacked bridge without its library: $got"
fi
[ $failed = 0 ] && echo "the j2534-wine packages of both architectures are as they should be"
exit $failed
