#!/usr/bin/env bash
# Installs the dependencies, builds everything from this checkout and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DQB_WERROR=ON
cmake --build build
ctest --test-dir build --output-on-failure -j "$(nproc)"
