#!/usr/bin/env bash
# Runs JUnit tests of the Java binding in a JVM that checks every JNI call
# the native methods make (-Xcheck:jni): a JNI warning or error fails the
# run as a failed test does.
#
# runJavaTests.sh JAVA CONSOLE_JAR CLASSPATH LIBRARY_DIR SERVICE ASAN_RUNTIME
#                 [--preload LIBRARY] SELECTION...
# ASAN_RUNTIME is "" or the sanitizer runtime to preload ahead of anything;
# --preload adds a library after it.
set -euo pipefail
java=$1 console=$2 classpath=$3 libdir=$4 service=$5 asan=$6
shift 6
preload=$asan
if [ "${1:-}" = --preload ]; then
  preload="${preload:+$preload:}$2"
  shift 2
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
LD_PRELOAD=$preload "$java" -Xcheck:jni -Djava.library.path="$libdir" \
  -Dvorlan.testService="$service" -Dvorlan.preloaded="$preload" \
  -jar "$console" --disable-banner --disable-ansi-colors --details=tree --fail-if-no-tests \
  --class-path "$classpath" "$@" 2>&1 | tee "$out" || status=$?
if grep -q -E "WARNING in native method|FATAL ERROR in native method" "$out"; then
  echo "runJavaTests: the JVM's JNI checks reported a misuse (above)"
  exit 1
fi
exit "$status"
