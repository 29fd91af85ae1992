#!/usr/bin/env bash
# The shared library exports exactly the functions of its public interface
# and, built with the Java binding (--java), the native methods of its
# classes; nothing of its dependencies or its internals.
#
# exportedSymbols.sh LIBRARY [--java]
set -euo pipefail
lib=$1
java=${2:-}
jni="Java_com_kestavorn_kestlibrary_KEST_KestGetErrorMsg
Java_com_kestavorn_kestlibrary_KEST_KestLibClose
Java_com_kestavorn_kestlibrary_KEST_KestLibOpen
Java_com_kestavorn_kestlibrary_KVA_KVAApStart
Java_com_kestavorn_kestlibrary_KVA_KVAApStop
Java_com_kestavorn_kestlibrary_KVA_KVAException
Java_com_kestavorn_kestlibrary_KVA_KVAFeatureStart
Java_com_kestavorn_kestlibrary_KVA_KVAFeatureStop
Java_com_kestavorn_kestlibrary_KVA_KVAFlush
Java_com_kestavorn_kestlibrary_KVA_KVAGetComputerID
Java_com_kestavorn_kestlibrary_KVA_KVAGetHostName
Java_com_kestavorn_kestlibrary_KVA_KVAGetPrivacy
Java_com_kestavorn_kestlibrary_KVA_KVAGetStats
Java_com_kestavorn_kestlibrary_KVA_KVAGetVersion
Java_com_kestavorn_kestlibrary_KVA_KVALogin
Java_com_kestavorn_kestlibrary_KVA_KVALogout
Java_com_kestavorn_kestlibrary_KVA_KVASendCache
Java_com_kestavorn_kestlibrary_KVA_KVASetPrivacy
Java_com_kestavorn_kestlibrary_KVA_KVASysInfo
Java_com_kestavorn_kestlibrary_KVA_KVATestConnection
Java_com_kestavorn_kestlibrary_KVA_KVATestConnection2
"
expected="KVAAppStart
KVAAppStop
KVAException
KVAFeatureStart
KVAFeatureStop
KVAFlush
KVAFree
KVAGetComputerID
KVAGetHostName
KVAGetPrivacy
KVAGetStats
KVAGetVersion
KVALogin
KVALogout
KVASendCache
KVASetPrivacy
KVASysInfo
KVATestConnection
KVATestConnection2
KestGetErrorDetail
KestGetErrorMsg
KestGetFilepath
KestLibClose
KestLibOpen
ReturnVersion"
if [ "$java" = --java ]; then
  expected="$jni$expected"
fi
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtDdBbRrVvWwi]$/ {print $3}' \
  | sed "s/@.*//" | LC_ALL=C sort -u)
if [ "$actual" != "$expected" ]; then
  echo "unexpected exported symbols:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "exports: $(echo "$actual" | wc -l) functions, as expected"
