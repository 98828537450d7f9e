#!/usr/bin/env bash
# Installs what is missing, then builds and tests everything:
#   1. the fuzz targets, each run briefly from its seed corpus;
#   2. the whole project with AddressSanitizer + UBSan, and every test under it;
#   3. the whole project as shipped, and every test, ending with CTest's summary.
# --quick runs only step 3.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
quick=0
if [ "${1:-}" = "--quick" ]; then quick=1; fi
jobs="$(nproc)"

"$root/scripts/setup.sh"

# Debug information is kept to line tables (-g1): enough for every
# sanitizer report and backtrace, and it cuts the compile time of the
# template-heavy units by a third or more.
#
# A compiler cache inside the checkout (ignored by git) makes a second run
# rebuild only what changed; precompiled headers are taken as they are.
export CCACHE_DIR="${CCACHE_DIR:-$root/build-ccache}"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

run_suite() {  # build-dir, extra cmake args...
  local build="$1"; shift
  cmake -S "$root" -B "$build" -G Ninja "${launcher[@]}" "$@" >/dev/null
  cmake --build "$build"
  (cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 300)
}

if [ "$quick" -eq 0 ]; then
  if [ -x "$root/scripts/fuzz.sh" ]; then
    echo "== fuzz targets (short run) =="
    "$root/scripts/fuzz.sh"
  fi
  echo "== AddressSanitizer + UBSan build =="
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite "${ASAN_BUILD_DIR:-$root/build-asan}" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
      -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DTOOLSET_SANITIZE=ON \
      -DTOOLSET_BUILD_BENCHMARKS=OFF
fi

echo "== release build =="
run_suite "${BUILD_DIR:-$root/build}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
