#!/usr/bin/env bash
# The main job: set-up, build, then the Java demo against the real library.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh build
cp="build/java/lktabnat_java.jar:build/java/lktabnat_demo.jar"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# The same story twice: on the LOCAL table in shared memory, then through a
# standalone enqueue server (REMOTESA) that the demo starts and stops itself.
# Native access is given, as JDK 24 and later warn without it (JDK 17 takes
# the option too).
for location in LOCAL REMOTESA; do
  java --enable-native-access=ALL-UNNAMED -Djava.library.path="$root/build/lib" -cp "$root/${cp//:/:$root/}" Demo "$location"
done
