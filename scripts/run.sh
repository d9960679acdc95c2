#!/usr/bin/env bash
# Installs the dependencies, builds the desktop program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# QB_ENGINE=1 builds and starts the flavour with the orchestration engine on
# (its own build folder); the default is the solo build, the engine off.
if [ "${QB_ENGINE:-0}" = "1" ]; then
  build=build-engine
  cmake -S . -B "$build" -G Ninja -DQB_SOLO_BUILD=OFF
else
  build=build
  cmake -S . -B "$build" -G Ninja
fi
cmake --build "$build" --target quillbark
exec "./$build/src/quillbark" "$@"
