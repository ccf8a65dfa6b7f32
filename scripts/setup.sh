#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, and the
# ones named as arguments (scripts/fuzz.sh adds clang); only the missing ones,
# and 'apt-get update' only when something is missing. ccache is not needed,
# but scripts/build.sh compiles through it where it is installed.
set -euo pipefail
pkgs=(g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev libicu-dev
      libicu72 openjdk-17-jdk-headless junit5 ccache "$@")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
