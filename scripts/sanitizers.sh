#!/usr/bin/env bash
# Sanitizer builds of the whole project, each in its own build directory:
#   build-asan  AddressSanitizer + UndefinedBehaviorSanitizer, the whole test suite;
#   build-tsan  ThreadSanitizer, the tests that run threads against the library and the exchange
#               (label "concurrency").
# Any report fails the run: the sanitizers stop the process at the first one with a non-zero code.
# Run from anywhere: scripts/sanitizers.sh [asan|tsan]... (both when none is named)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(asan tsan)

# halt_on_error and a distinct exit code make every report a failed test; the suppression files
# name third-party code only (GLib inside umockdev's worker).
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:exitcode=86:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:verify_asan_link_order=0"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=87"
export TSAN_OPTIONS="halt_on_error=1:exitcode=88:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp:print_suppressions=0"

# -O0: the sanitizers find the same faults at every optimisation level, and instrumented -O1 code
# takes twice as long to compile, which on two cores decides the length of this stage. Warnings are
# the main build's gate (scripts/test.sh, warnings as errors): GCC's flow warnings see false
# positives in instrumented code, so they do not fail this build.
configure_and_build() { # dir sanitizers [target]
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g" -DCMAKE_C_FLAGS_DEBUG="-O0 -g" \
    -DSWARMLINK_WERROR=OFF -DSWARMLINK_SANITIZE="$2"
  cmake --build "$1" -j "$jobs" ${3:+--target "$3"}
}

# The install and packaging checks build consumer programs against the installed library and are
# about files, not memory; the instrumented library cannot serve them.
not_in_sanitizer_builds='^(packaging|examples)\.'

for stage in "${stages[@]}"; do
  case "$stage" in
    asan)
      configure_and_build build-asan address,undefined
      ctest --test-dir build-asan --output-on-failure -j "$jobs" -E "$not_in_sanitizer_builds"
      ;;
    tsan)
      # The tests labelled "concurrency" (tests/reliability.cmake): everything that runs the
      # communication thread or the device's worker beside application threads. Only their binaries
      # and the programs they run are built (target concurrency-tests); the ASan stage builds the
      # rest. Most of their time is spent waiting on the 4 ms exchange and on the device, so twice as
      # many run as there are cores. A selection that finds no test fails the stage instead of
      # passing it empty.
      configure_and_build build-tsan thread concurrency-tests
      ctest --test-dir build-tsan --output-on-failure --no-tests=error -j "$((2 * jobs))" -L concurrency
      ;;
    *) echo "sanitizers.sh: unknown stage '$stage' (asan or tsan)" >&2; exit 2 ;;
  esac
done
