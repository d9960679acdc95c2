#!/usr/bin/env bash
# The suite under the sanitizers, on the solo flavour: AddressSanitizer with
# UndefinedBehaviorSanitizer, then ThreadSanitizer (or the one named:
# `scripts/test-sanitizers.sh thread`). Expects the test environment that
# scripts/test.sh sets up. One sanitizer build folder at a time, removed once
# its run has passed: each is several gigabytes.
set -euo pipefail
cd "$(dirname "$0")/.."

# Left out of the sanitizer runs, with the reason:
# - the GTK dialogs and the window shell: GTK, WebKitGTK and their stack are
#   not instrumented; ThreadSanitizer cannot see their synchronisation and
#   their leaks are theirs. The plain flavours run them.
# - the development bridge's Chromium screens: they drive the page in real
#   Chromium with timed waits on what a person sees, which instrumentation
#   makes the machine's speed rather than the code's. The plain flavours run
#   them.
excluded='^(GtkOpenDialog|GtkSaveDialog|GtkConfirmDialog|WindowShellTest)\.|^DevBridgeTest\..*(InChromium|TheRealWindowListsAProjectMadeInAnEarlierRun)$|^Agents/DevBridgeAgentTest\.'
# The turns with the real agent programs run after the rest, a few at a time:
# with a test per core on top of the instrumented ones, the Gemini CLI ends
# without a turn (each passes alone).
interop='Interop[A-Za-z]*\.'
interop_jobs=4
# Left out of the AddressSanitizer run only:
# - the tests that use up every descriptor on purpose: UBSan checks the type
#   of the object of a virtual call through a pipe it opens for the check, so
#   with no descriptor left it reports calls on sound objects. The other runs
#   have them.
# Left out of the ThreadSanitizer run only:
# - the thumbnails' full-size decodes (5000×5000 pictures): libvips's worker
#   threads allocate and lock through the sanitizer's wrappers for every tile,
#   which with a test per core takes longer than a test's minute; each passes
#   alone. The plain flavours and AddressSanitizer run them.
excluded_thread='^Thumbnails\.(APictureIsMadeOnceThenServedFromTheCache|PicturesOverTheDecodeLimitsOrNotPicturesAreRefused)$'
excluded_address='^(InstanceChannelTest\.FailingAcceptsNeitherSpinNorEndTheListener|ToolServerCalls\.ManyCallsAtALowDescriptorLimitAreAllAnswered)$'

# Instrumented compiles take more memory: one job per 2 GiB, at most one per
# core. QB_SANITIZE_JOBS lowers it further, for a machine others build on too.
mem_gib=$(awk '/MemTotal/ { print int($2 / 1048576) }' /proc/meminfo)
jobs=$((mem_gib / 2))
if [ "$jobs" -gt "$(nproc)" ]; then jobs=$(nproc); fi
if [ -n "${QB_SANITIZE_JOBS:-}" ] && [ "$QB_SANITIZE_JOBS" -lt "$jobs" ]; then jobs=$QB_SANITIZE_JOBS; fi
if [ "$jobs" -lt 1 ]; then jobs=1; fi
# Tests run one per core unless QB_SANITIZE_TEST_JOBS says otherwise.
test_jobs=${QB_SANITIZE_TEST_JOBS:-$(nproc)}

sanitizers=("$@")
if [ ${#sanitizers[@]} -eq 0 ]; then sanitizers=(address,undefined thread); fi
for sanitizer in "${sanitizers[@]}"; do
  dir=build-sanitize
  rm -rf "$dir"
  echo "== sanitizer build: $sanitizer"
  start=$SECONDS
  cmake -S . -B "$dir" -G Ninja -DQB_WERROR=ON -DQB_SANITIZE="$sanitizer"
  cmake --build "$dir" -j "$jobs"
  built=$SECONDS
  skip=$excluded
  if [ "$sanitizer" != thread ]; then skip="$excluded|$excluded_address"; else skip="$excluded|$excluded_thread"; fi
  ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" -E "$skip|$interop"
  ctest --test-dir "$dir" --output-on-failure -j "$interop_jobs" -R "$interop" -E "$skip"
  echo "== sanitizer $sanitizer: built in $((built - start)) s, tested in $((SECONDS - built)) s"
  rm -rf "$dir"
done
