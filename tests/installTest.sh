#!/usr/bin/env bash
# Installs the build below a temporary prefix, checks the layout (the
# library with its soname and version links, the header, the tools, the
# CMake and pkg-config files, the Java binding's jar and Javadoc when the
# build has them), moves the whole prefix elsewhere, and builds and runs a
# small C consumer against it twice: once through find_package(Vorlan),
# once through pkg-config.
#
#   installTest.sh BUILD-DIR LIBDIR VERSION SOVERSION C-COMPILER CONSUMER-SOURCE
#                  JAVA
# JAVA is 1 when the build has the Java binding, 0 otherwise.
set -euo pipefail
build=$1 libdir=$2 version=$3 soversion=$4 cc=$5 consumer=$6 java=$7

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "install: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
p=$tmp/prefix
lib=$p/$libdir
[[ -f $lib/libVorlan.so.$version && ! -L $lib/libVorlan.so.$version ]] ||
  fail "no libVorlan.so.$version in $libdir"
[[ $(readlink "$lib/libVorlan.so.$soversion") == "libVorlan.so.$version" ]] ||
  fail "libVorlan.so.$soversion does not point to libVorlan.so.$version"
[[ $(readlink "$lib/libVorlan.so") == "libVorlan.so.$soversion" ]] ||
  fail "libVorlan.so does not point to libVorlan.so.$soversion"
soname=$(readelf -d "$lib/libVorlan.so.$version" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[[ $soname == "libVorlan.so.$soversion" ]] || fail "soname is '$soname'"
cmp -s "$p/include/vorlan.h" "$(dirname "$0")/../include/vorlan.h" ||
  fail "include/vorlan.h is not the public header"
cmp -s "$p/include/vorlanVersion.h" "$build/include/vorlanVersion.h" ||
  fail "include/vorlanVersion.h is not the build's"
for tool in vorlan vorlan-stamp; do
  [[ -x $p/bin/$tool ]] || fail "no bin/$tool"
done
for page in man3/vorlan.3 man3/KestLibOpen.3 man3/KVAFree.3 man1/vorlan.1 \
  man1/vorlan-stamp.1; do
  gzip -t "$p/share/man/$page.gz" 2>/dev/null || fail "no share/man/$page.gz"
done
# The packages' copyright files and changelogs are theirs alone.
debianFiles=$(find "$p" -name copyright -o -name 'changelog.Debian*')
[[ -z $debianFiles ]] || fail "the packages' files were installed: $debianFiles"
[[ -f $lib/cmake/Vorlan/VorlanConfig.cmake ]] || fail "no CMake package file"
[[ -f $lib/pkgconfig/vorlan.pc ]] || fail "no pkg-config file"
if [[ $java == 1 ]]; then
  # The jar by Debian's Java names: versioned, with an unversioned link.
  [[ -f $p/share/java/vorlan-$version.jar &&
    $(readlink "$p/share/java/vorlan.jar") == "vorlan-$version.jar" ]] ||
    fail "share/java holds $(ls "$p/share/java")"
  javadoc=$p/share/doc/libvorlan-dev/javadoc
  for page in index.html com/kestavorn/kestlibrary/Analytics.html \
    com/kestavorn/kestlibrary/KVA.html; do
    [[ -f $javadoc/$page ]] || fail "no $page in share/doc/libvorlan-dev/javadoc"
  done
fi

# Nothing may remember where it was installed.
mv "$p" "$tmp/moved"
p=$tmp/moved
lib=$p/$libdir

echo "== find_package(Vorlan)"
cmake -S "$consumer" -B "$tmp/cmake-consumer" -G Ninja \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$p" >/dev/null
cmake --build "$tmp/cmake-consumer" >/dev/null
"$tmp/cmake-consumer/consumer" "$tmp/work-cmake" "$version" "$lib"

echo "== the installed vorlan tool"
status=$("$p/bin/vorlan" --workdir "$tmp/work-cmake" status)
grep -q "from $p/bin/../$libdir/libVorlan.so.$soversion\$" <<<"$status" ||
  fail "the tool did not find the library installed with it: $status"
grep -q "^kvaid: *[0-9a-f]\{32\}\$" <<<"$status" || fail "no kvaid: $status"

echo "== pkg-config vorlan"
export PKG_CONFIG_LIBDIR=$lib/pkgconfig PKG_CONFIG_PATH=
[[ $(pkg-config --modversion vorlan) == "$version" ]] ||
  fail "pkg-config says version $(pkg-config --modversion vorlan)"
# shellcheck disable=SC2046
"$cc" -o "$tmp/pc-consumer" "$consumer/consumer.c" \
  $(pkg-config --cflags --libs vorlan) -ldl
LD_LIBRARY_PATH=$lib "$tmp/pc-consumer" "$tmp/work-pc" "$version" "$lib"
