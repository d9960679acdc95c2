#!/usr/bin/env bash
# Installs the dependencies, builds everything from this checkout and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The real agent programs the interop tests drive, from a cache outside the checkout.
agent_clis=$(bash scripts/install-agent-clis.sh)
if [ -n "$agent_clis" ]; then export QUILLBARK_AGENT_CLIS_DIR="$agent_clis"; fi
# The Node.js releases the GSD kit's tests run, from the same kind of cache.
# Without them those tests skip, saying why.
test_node=$(bash scripts/install-test-node.sh || true)
if [ -n "$test_node" ]; then export QUILLBARK_TEST_NODE_DIR="$test_node"; fi
# The packages of the web starter a new project gets, for the tests that run
# the game's real dev server offline.
web_starter=$(bash scripts/install-web-starter.sh)
if [ -n "$web_starter" ]; then export QUILLBARK_WEB_STARTER_CACHE="$web_starter"; fi
# No new coroutine takes a reference parameter (clang-tidy; a new finding fails).
bash scripts/tidy.sh build-tidy
rm -rf build-tidy
# Both flavours: the solo build (the default, the engine off) and the build
# with the orchestration engine on.
cmake -S . -B build -G Ninja -DQB_WERROR=ON
cmake --build build
ctest --test-dir build --output-on-failure -j "$(nproc)"
cmake -S . -B build-engine -G Ninja -DQB_WERROR=ON -DQB_SOLO_BUILD=OFF
cmake --build build-engine
ctest --test-dir build-engine --output-on-failure -j "$(nproc)"
# The solo flavour again under AddressSanitizer with UBSan and under
# ThreadSanitizer: a memory error, undefined behaviour, a leak or a data race
# fails the run even where the plain builds happen to pass.
bash scripts/test-sanitizers.sh
