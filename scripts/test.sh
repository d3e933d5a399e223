#!/usr/bin/env bash
# Builds and runs every test: a normal build with warnings as errors, an AddressSanitizer +
# UndefinedBehaviorSanitizer build and a ThreadSanitizer build, a short run of each fuzz
# target, then the Debian package is built, checked and its gateway started once. Installs
# what is missing first. Exits non-zero on any failure.
#
#   scripts/test.sh            all of the above
#   scripts/test.sh normal     one build only (normal, address, thread, fuzz or package)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(normal address thread fuzz package)

run_build() {
  local name=$1; shift
  local dir="$root/build-ci-$name"
  echo "=== $name build ==="
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  echo "=== $name tests ==="
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

for build in "${builds[@]}"; do
  case "$build" in
    normal)  run_build normal ;;
    address) ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
               run_build address -DTARNWICK_SANITIZER=address ;;
    thread)  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
               run_build thread -DTARNWICK_SANITIZER=thread ;;
    fuzz)    scripts/fuzz.sh 20 ;;
    package) echo "=== package ==="; scripts/package-check.sh "$root/build-ci-package" ;;
    *) echo "unknown build: $build" >&2; exit 2 ;;
  esac
done
echo "=== all tests passed ==="
