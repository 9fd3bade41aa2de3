#!/usr/bin/env bash
# The j2534-wine packages: built for amd64 (with the others) and for i386
# (with libj2534-3:i386), each holding the bridge where wine looks for it,
# Multi-Arch: same, depending on the library of its architecture, lintian
# clean.
#   wine_debs_test.sh SOURCE_DIR OUTDIR
set -uo pipefail
src=$1 out=$2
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
[ $failed = 0 ] && echo "the j2534-wine packages of both architectures are as they should be"
exit $failed
