#!/usr/bin/env bash
# Installs the dependencies, builds the desktop program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build --target quillbark
exec ./build/src/quillbark "$@"
