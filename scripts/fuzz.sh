#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer) in
# build-fuzz and runs each for FUZZ_SECONDS seconds (30 by default) from its seed corpus in
# fuzz/corpus/<target>/. New inputs go to build-fuzz/corpus/<target>/, so the seeds in the
# repository stay as they are; a crash leaves its input in build-fuzz/ and fails the run.
# Run from anywhere: scripts/fuzz.sh [target]... (all when none is named)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(reply-decoding command-packet arena-file)

# Longest useful inputs: a group, the delivery states and one reply; the step and eight packets; an
# arena file of a few dozen shapes (the seeds are smaller; the limits are tested apart).
declare -A max_len=([reply-decoding]=69 [command-packet]=513 [arena-file]=8192)

cmake -S fuzz -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSWARMLINK_WERROR=ON
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]/%/-fuzzer}"

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
for target in "${targets[@]}"; do
  [ -n "${max_len[$target]:-}" ] || { echo "fuzz.sh: unknown target '$target'" >&2; exit 2; }
  corpus=build-fuzz/corpus/$target
  mkdir -p "$corpus"
  echo "fuzz: $target for $seconds s"
  (cd build-fuzz && "./$target-fuzzer" -max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=10 \
     -rss_limit_mb=2048 -print_final_stats=1 "../$corpus" "../fuzz/corpus/$target" 2> "$target.log") ||
    { tail -n 60 "build-fuzz/$target.log"; echo "fuzz: $target failed" >&2; exit 1; }
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)|cov: ' "build-fuzz/$target.log" | tail -n 4
done
