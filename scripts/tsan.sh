#!/usr/bin/env bash
# Builds the server and its world with ThreadSanitizer (build-tsan) and runs
# their suites, the server's connections on several threads among them.
# Kept out of scripts/test.sh: a third full build does not fit a CI of two
# cores in its time.
#
#   scripts/tsan.sh                 # the server and world suites
#   TSAN_TESTS='ThreadedServer' scripts/tsan.sh    # a subset (a ctest -R regex)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TSAN_BUILD_DIR:-$root/build-tsan}"
tests="${TSAN_TESTS:-gridlark_server\\.|gridlark_local_world\\.}"

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DTOOLSET_SANITIZE_THREADS=ON -DTOOLSET_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target gridlark_server_tests gridlark_local_world_tests gridlark-server gridlark-load
# The soak and attack runs start programs of their own and time out under
# the sanitizer's slowness; the threaded suites are what this is for.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir "$build" -R "$tests" -LE soak-smoke --output-on-failure -j "$(nproc)" --timeout 600
