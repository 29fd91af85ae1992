#!/usr/bin/env bash
# Builds the Debian packages of the build, checks what they hold, installs
# them with dpkg, builds and runs the small C consumer against them through
# find_package(Vorlan) and through pkg-config, runs the installed vorlan
# tool, and removes the packages again, also when something failed. Needs
# root (exit 77, a skip, otherwise) and a machine where the packages are
# not installed already (also a skip, so that an installation of someone
# else's is never removed).
#
#   packageTest.sh BUILD-DIR VERSION SOVERSION C-COMPILER CONSUMER-SOURCE
set -euo pipefail
build=$1 version=$2 soversion=$3 cc=$4 consumer=$5
runtime=libvorlan$soversion dev=libvorlan-dev

if [[ $(id -u) != 0 ]]; then
  echo "packages: dpkg -i needs root; skipped"
  exit 77
fi
for package in "$runtime" "$dev"; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q installed; then
    echo "packages: $package is installed on this machine already; skipped"
    exit 77
  fi
done

tmp=$(mktemp -d)
installed=
cleanup() {
  if [[ -n $installed ]]; then
    dpkg --purge "$dev" "$runtime" >/dev/null || echo "packages: could not remove them" >&2
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
fail() {
  echo "packages: $*" >&2
  exit 1
}

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/packages" >/dev/null
runtime_deb=$tmp/packages/${runtime}_${version}_amd64.deb
dev_deb=$tmp/packages/${dev}_${version}_amd64.deb
[[ -f $runtime_deb && -f $dev_deb ]] || fail "cpack made $(ls "$tmp/packages")"

has() {  # has PACKAGE FILE...: the package holds each file
  local list
  list=$(dpkg-deb -c "$1" | awk '{print $6}')
  shift
  for f in "$@"; do
    grep -qx "./$f" <<<"$list" || fail "$(basename "$runtime_deb") lacks $f"
  done
}
has "$runtime_deb" usr/lib/libVorlan.so.$version usr/lib/libVorlan.so.$soversion \
  usr/bin/vorlan usr/share/man/man1/vorlan.1.gz
has "$dev_deb" usr/include/vorlan.h usr/include/vorlanVersion.h usr/lib/libVorlan.so usr/bin/vorlan-stamp \
  usr/lib/pkgconfig/vorlan.pc usr/lib/cmake/Vorlan/VorlanConfig.cmake \
  usr/share/man/man1/vorlan-stamp.1.gz usr/share/man/man3/vorlan.3.gz \
  usr/share/man/man3/KVAFeatureStart.3.gz
[[ $(dpkg-deb -f "$dev_deb" Depends) == "$runtime (= $version)" ]] ||
  fail "$dev depends on '$(dpkg-deb -f "$dev_deb" Depends)'"
dpkg-deb -f "$runtime_deb" Depends | grep -q libcurl4 ||
  fail "$runtime does not depend on libcurl4"

installed=1
dpkg -i "$runtime_deb" "$dev_deb" >/dev/null

echo "== find_package(Vorlan) from the packages"
cmake -S "$consumer" -B "$tmp/cmake-consumer" -G Ninja \
  -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$tmp/cmake-consumer" >/dev/null
"$tmp/cmake-consumer/consumer" "$tmp/work-cmake" "$version" /usr/lib

echo "== pkg-config vorlan from the packages"
unset PKG_CONFIG_PATH PKG_CONFIG_LIBDIR
# shellcheck disable=SC2046
"$cc" -o "$tmp/pc-consumer" "$consumer/consumer.c" \
  $(pkg-config --cflags --libs vorlan) -ldl
"$tmp/pc-consumer" "$tmp/work-pc" "$version" /usr/lib

echo "== the installed vorlan tool"
status=$(/usr/bin/vorlan --workdir "$tmp/work-pc" status)
grep -q "from /usr/bin/../lib/libVorlan.so.$soversion" <<<"$status" ||
  fail "the tool did not find the installed library: $status"
grep -q "^kvaid: *[0-9a-f]\{32\}$" <<<"$status" || fail "no kvaid: $status"

dpkg --purge "$dev" "$runtime" >/dev/null
installed=
[[ ! -e /usr/lib/libVorlan.so.$soversion && ! -e /usr/bin/vorlan ]] ||
  fail "files are left after the removal"
echo "packages: installed, used and removed"
