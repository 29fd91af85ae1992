#!/usr/bin/env bash
# Makes the Debian packages in a build of their own, configured for /usr
# from INITIAL-CACHE (the compilers, options and identity of the build
# under test) in PACKAGE-BUILD-DIR, which is kept so that the next run
# builds only what changed. Checks what the packages hold and depend on,
# has lintian check them (any error or warning fails), installs them with
# dpkg, builds and runs the small C consumer against them through
# find_package(Vorlan) and through pkg-config, runs the installed vorlan
# tool and vorlan-service, and removes the packages again, also when
# something failed. Needs root (exit 77, a skip, otherwise) and a machine
# where the packages are not installed already (also a skip, so that an
# installation of someone else's is never removed).
#
#   packageTest.sh SOURCE-DIR PACKAGE-BUILD-DIR INITIAL-CACHE VERSION
#                  SOVERSION C-COMPILER CONSUMER-SOURCE
set -euo pipefail
source=$1 pkgbuild=$2 cache=$3 version=$4 soversion=$5 cc=$6 consumer=$7
runtime=libvorlan$soversion tools=vorlan-tools dev=libvorlan-dev
service=vorlan-service
packages=("$runtime" "$tools" "$dev" "$service")

if [[ $(id -u) != 0 ]]; then
  echo "packages: dpkg -i needs root; skipped"
  exit 77
fi
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q installed; then
    echo "packages: $package is installed on this machine already; skipped"
    exit 77
  fi
done

tmp=$(mktemp -d)
installed=
cleanup() {
  if [[ -n $installed ]]; then
    dpkg --purge "${packages[@]}" >/dev/null || echo "packages: could not remove them" >&2
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
fail() {
  echo "packages: $*" >&2
  exit 1
}

# The library's directory is Debian's multiarch one, as dpkg names it.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=usr/lib/$multiarch
arch=$(dpkg --print-architecture)

echo "== the packages, built for /usr in $pkgbuild"
cmake -S "$source" -B "$pkgbuild" -G Ninja -C "$cache" >/dev/null
cmake --build "$pkgbuild" >/dev/null
cpack --config "$pkgbuild/CPackConfig.cmake" -G DEB -B "$tmp/packages" >/dev/null
deb() {  # deb PACKAGE: its file; the project's version with a Debian revision
  local files=("$tmp/packages/${1}_${version}"-*"_$arch.deb")
  [[ ${#files[@]} == 1 && -f ${files[0]} ]] ||
    fail "no package $1 $version among: $(ls "$tmp/packages")"
  echo "${files[0]}"
}
runtime_deb=$(deb "$runtime") tools_deb=$(deb "$tools") dev_deb=$(deb "$dev")
service_deb=$(deb "$service")
debversion=$(dpkg-deb -f "$runtime_deb" Version)
[[ $debversion =~ ^${version//./\\.}-[0-9]+$ ]] ||
  fail "$runtime has the version $debversion"

contents() { dpkg-deb -c "$1" | awk '{print $6}'; }
has() {  # has PACKAGE-FILE FILE...: the package holds each file
  local deb=$1 list
  list=$(contents "$deb")
  shift
  for f in "$@"; do
    grep -qx "./$f" <<<"$list" || fail "$(basename "$deb") lacks $f"
  done
}
for d in "$runtime_deb" "$tools_deb" "$dev_deb" "$service_deb"; do
  name=$(dpkg-deb -f "$d" Package)
  has "$d" "usr/share/doc/$name/copyright" \
    "usr/share/doc/$name/changelog.Debian.gz"
done
has "$runtime_deb" "$libdir/libVorlan.so.$version" \
  "$libdir/libVorlan.so.$soversion"
has "$tools_deb" usr/bin/vorlan usr/share/man/man1/vorlan.1.gz
has "$service_deb" usr/bin/vorlan-service usr/share/man/man1/vorlan-service.1.gz
dpkg-deb -f "$service_deb" Depends | grep -q libjs-chart.js ||
  fail "$service does not depend on libjs-chart.js"
has "$dev_deb" usr/include/vorlan.h usr/include/vorlanVersion.h \
  "$libdir/libVorlan.so" usr/bin/vorlan-stamp "$libdir/pkgconfig/vorlan.pc" \
  "$libdir/cmake/Vorlan/VorlanConfig.cmake" \
  usr/share/man/man1/vorlan-stamp.1.gz usr/share/man/man3/vorlan.3.gz \
  usr/share/man/man3/KVAFeatureStart.3.gz
# A shared library is not executable (Debian policy 8.1; CMake installs it
# so on Debian, CMAKE_INSTALL_SO_NO_EXE).
mode=$(dpkg-deb -c "$runtime_deb" |
  awk -v f="./$libdir/libVorlan.so.$version" '$6 == f {print $1}')
[[ $mode == -rw-r--r-- ]] || fail "libVorlan.so.$version has the mode $mode"
# A shared-library package holds no program: its name would not change
# with the soname.
programs=$(contents "$runtime_deb" | grep '^\./usr/s\?bin/.' || true)
[[ -z $programs ]] || fail "$runtime holds programs: $programs"
for d in "$tools_deb" "$dev_deb"; do
  depends=$(dpkg-deb -f "$d" Depends)
  grep -qF "$runtime (= $debversion)" <<<"$depends" ||
    fail "$(dpkg-deb -f "$d" Package) depends on '$depends'"
done
dpkg-deb -f "$runtime_deb" Depends | grep -q libcurl4 ||
  fail "$runtime does not depend on libcurl4"

echo "== lintian"
lintianStatus=0
report=$(lintian --fail-on error,warning \
  "$runtime_deb" "$tools_deb" "$dev_deb" "$service_deb" \
  2> >(grep -v 'running with root privileges' >&2)) || lintianStatus=$?
[[ -n $report ]] && echo "$report"
if ((lintianStatus != 0)) || grep -q '^[EW]: ' <<<"$report"; then
  fail "lintian finds errors or warnings (exit status $lintianStatus)"
fi

installed=1
dpkg -i "$runtime_deb" "$tools_deb" "$dev_deb" "$service_deb" >/dev/null
newest=$(gzip -dc "/usr/share/doc/$runtime/changelog.Debian.gz" | sed -n 1p)
[[ $newest == "libvorlan ($debversion) "* ]] ||
  fail "the changelog's newest entry is not $debversion: $newest"

# The Java binding's Javadoc, when the packages have it, loads Debian's
# jQuery and jQuery UI through links that lead to them.
for script in "/usr/share/doc/$dev/javadoc/script-dir"/*; do
  [[ ! -e $script && ! -L $script ]] && break  # no Javadoc
  [[ -L $script && -f $script ]] ||
    fail "$script is not a link to Debian's jQuery"
done

echo "== find_package(Vorlan) from the packages"
cmake -S "$consumer" -B "$tmp/cmake-consumer" -G Ninja \
  -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$tmp/cmake-consumer" >/dev/null
"$tmp/cmake-consumer/consumer" "$tmp/work-cmake" "$version" "/$libdir"

echo "== pkg-config vorlan from the packages"
unset PKG_CONFIG_PATH PKG_CONFIG_LIBDIR
# The system's directories are left out: nothing to add to a compile.
cflags=$(pkg-config --cflags vorlan)
[[ -z $cflags || $cflags == "-I/usr/include" ]] ||
  fail "pkg-config --cflags vorlan gives '$cflags'"
# shellcheck disable=SC2046
"$cc" -o "$tmp/pc-consumer" "$consumer/consumer.c" \
  $(pkg-config --cflags --libs vorlan) -ldl
"$tmp/pc-consumer" "$tmp/work-pc" "$version" "/$libdir"

echo "== the installed vorlan tool"
status=$(/usr/bin/vorlan --workdir "$tmp/work-pc" status)
installedLib=/usr/bin/../lib/$multiarch/libVorlan.so.$soversion
grep -q "from $installedLib\$" <<<"$status" ||
  fail "the tool did not find the installed library: $status"
grep -q "^kvaid: *[0-9a-f]\{32\}$" <<<"$status" || fail "no kvaid: $status"

echo "== the installed vorlan-service"
# It starts on a fresh database and serves its dashboard with Debian's
# Chart.js.
mkfifo "$tmp/service-out"
/usr/bin/vorlan-service --listen 127.0.0.1:0 --db "sqlite:$tmp/service.db" \
  --token t >"$tmp/service-out" 2>/dev/null &
servicePid=$!
read -r word _ port <"$tmp/service-out" || true
[[ ${word:-} == listening ]] || fail "the installed service did not start"
chart=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/static/chart.js")
kill "$servicePid"
wait "$servicePid" || fail "the installed service did not stop cleanly"
[[ $chart == 200 ]] || fail "the installed service serves no Chart.js ($chart)"

dpkg --purge "${packages[@]}" >/dev/null
installed=
[[ ! -e /$libdir/libVorlan.so.$soversion && ! -e /usr/bin/vorlan &&
   ! -e /usr/bin/vorlan-service ]] ||
  fail "files are left after the removal"
echo "packages: built, clean for lintian, installed, used and removed"
