#!/usr/bin/env bash
# Installs what kiv needs, builds the release binary and shows its help.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target kiv
./build/release/kiv --help
