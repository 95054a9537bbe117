#!/usr/bin/env bash
# Installs every Debian package kiv needs to build, test and benchmark.
# Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang clang-16 libclang-rt-16-dev lld
  libfmt-dev nlohmann-json3-dev
  liblz4-dev libxxhash-dev libssl-dev libsodium-dev
  libboost-dev libboost-system-dev libutf8proc-dev
  libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
  tmux util-linux python3
  magic-wormhole python3-magic-wormhole-mailbox-server
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
