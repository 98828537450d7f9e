#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz) and runs each one for
# a bounded time from a scratch copy of its committed seed corpus. Fails when
# a target reports a crash, a leak, a time-out or a sanitizer error; the
# input that found it is kept under build-fuzz/fuzz-artifacts/<target>/.
#
#   scripts/fuzz.sh                       # every target, 20 s each
#   FUZZ_SECONDS=600 FUZZ_FORK=2 scripts/fuzz.sh      # longer: 10 min each, 2 processes
#   FUZZ_TARGETS="tapeloom_fuzz_compile" scripts/fuzz.sh   # a subset
#
# Environment:
#   FUZZ_SECONDS  run time per target (default 20)
#   FUZZ_FORK     worker processes per target, libFuzzer's -fork (default 1: no fork)
#   FUZZ_TARGETS  space-separated target names (default: all four)
#   FUZZ_BUILD    build directory (default <repo>/build-fuzz)
#   FUZZ_KEEP     set to 1 to keep the scratch corpora (printed at the end)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${FUZZ_BUILD:-$repo/build-fuzz}
seconds=${FUZZ_SECONDS:-20}
fork=${FUZZ_FORK:-1}
targets=${FUZZ_TARGETS:-"tapeloom_fuzz_compile gridlark_fuzz_save_file gridlark_fuzz_client_stream gridlark_fuzz_server_stream"}

if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "fuzz.sh: FUZZ_SECONDS must be a positive integer" >&2
  exit 2
fi
if ! [[ $fork =~ ^[0-9]+$ ]] || ((fork < 1)); then
  echo "fuzz.sh: FUZZ_FORK must be a positive integer" >&2
  exit 2
fi

declare -A binary=(
  [tapeloom_fuzz_compile]=tapeloom/fuzz/tapeloom_fuzz_compile
  [gridlark_fuzz_save_file]=gridlark/fuzz/gridlark_fuzz_save_file
  [gridlark_fuzz_client_stream]=gridlark/fuzz/gridlark_fuzz_client_stream
  [gridlark_fuzz_server_stream]=gridlark/fuzz/gridlark_fuzz_server_stream
)
declare -A corpus=(
  [tapeloom_fuzz_compile]=tapeloom/fuzz/corpus
  [gridlark_fuzz_save_file]=gridlark/fuzz/corpus/save_file
  [gridlark_fuzz_client_stream]=gridlark/fuzz/corpus/client_stream
  [gridlark_fuzz_server_stream]=gridlark/fuzz/corpus/server_stream
)
for t in $targets; do
  if [[ -z ${binary[$t]:-} ]]; then
    echo "fuzz.sh: unknown target $t" >&2
    exit 2
  fi
done

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S "$repo" -B "$build" -G Ninja -DTOOLSET_FUZZ=ON \
  -DTOOLSET_BUILD_BENCHMARKS=OFF -DTOOLSET_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
# Only what runs here (and the seed writer): the programs are built and
# tested by the other builds.
# shellcheck disable=SC2086
cmake --build "$build" --target $targets gridlark_fuzz_seeds

scratch=$(mktemp -d "${TMPDIR:-/tmp}/toolset-fuzz.XXXXXX")
cleanup() { if [[ ${FUZZ_KEEP:-0} != 1 ]]; then rm -rf "$scratch"; fi; }
trap cleanup EXIT

failed=()
for t in $targets; do
  work=$scratch/$t
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -R "$repo/${corpus[$t]}/." "$work/corpus/"
  args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -print_final_stats=1
        -artifact_prefix="$work/artifacts/")
  if ((fork > 1)); then args+=(-fork="$fork"); fi
  echo "fuzz.sh: $t for ${seconds}s (fork $fork)"
  status=0
  # The outer limit only guards against a fuzzer that ignores its own.
  timeout --kill-after=30 $((seconds + 300)) \
    "$build/${binary[$t]}" "${args[@]}" "$work/corpus" >"$work/log" 2>&1 || status=$?
  # slow-unit files only say the machine was busy; they are no finding.
  found=$(find "$work/artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  if ((status != 0 || found != 0)); then
    keep=$build/fuzz-artifacts/$t
    mkdir -p "$keep"
    cp -R "$work/artifacts/." "$keep/" 2>/dev/null || true
    cp "$work/log" "$keep/log"
    echo "fuzz.sh: $t FAILED (status $status, $found artifact(s)); log and inputs in $keep" >&2
    grep -m 20 -E 'ERROR|SUMMARY|==[0-9]+==|fuzz_[a-z_]+: ' "$work/log" >&2 || tail -n 20 "$work/log" >&2
    failed+=("$t")
  else
    grep -E '^(stat::number_of_executed_units|Done [0-9]+ runs)' "$work/log" | tail -n 1 || true
  fi
done

if [[ ${FUZZ_KEEP:-0} == 1 ]]; then echo "fuzz.sh: scratch corpora kept in $scratch"; fi
if ((${#failed[@]})); then
  echo "fuzz.sh: findings in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz.sh: all targets ran ${seconds}s without findings"
