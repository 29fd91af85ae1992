#!/usr/bin/env bash
# The jar finds the library by its runtime name alone, as a machine with
# only the runtime package has it. (Its message without any library is a
# test of Java.Binding.)
#
# loadBySoname.sh JAVA JAR LIBRARY SONAME
set -euo pipefail
java=$1 jar=$2 library=$3 soname=$4
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/runtime" "$dir/empty"  # the first folder has none
ln -s "$library" "$dir/runtime/$soname"
cat > "$dir/LoadCheck.java" <<'JAVA'
import com.kestavorn.kestlibrary.KEST;

public class LoadCheck {
  public static void main(String[] args) {
    System.out.println("message of 0: " + KEST.KestGetErrorMsg(0));
  }
}
JAVA
out=$("$java" -cp "$jar" -Djava.library.path="$dir/empty:$dir/runtime" \
  "$dir/LoadCheck.java" 2>&1) || { echo "$out"; echo "not loaded by $soname"; exit 1; }
echo "$out"
grep -q "^message of 0: ." <<<"$out"
echo "the library loads by $soname"
