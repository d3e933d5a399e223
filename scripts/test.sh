#!/usr/bin/env bash
# Builds and runs every test: a normal build with warnings as errors (all suites, the
# ordinary ones as an ordinary user, then the Debian package built from it, checked and its
# gateway started), an AddressSanitizer + UndefinedBehaviorSanitizer build and a
# ThreadSanitizer build (the suites that need no real peer; those ran once above), and a
# short run of each fuzz target. Installs what is missing first. Exits non-zero on any failure.
#
#   scripts/test.sh            all of the above
#   scripts/test.sh normal     one build only (normal, address, thread, fuzz or package)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(normal address thread fuzz)

configure_and_build() {
  local name=$1; shift
  local dir="$root/build-ci-$name"
  echo "=== $name build ==="
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" >"$dir.build.log" 2>&1 || { tail -n 60 "$dir.build.log"; return 1; }
}

# The tests that need no root run as an ordinary user, as a contributor would run them.
run_unprivileged() {
  local dir=$1 user=nobody
  if [ "$(id -u)" != 0 ] || ! id "$user" >/dev/null 2>&1; then
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" -LE needs-root
    return
  fi
  if ! runuser -u "$user" -- test -r "$root/CMakeLists.txt"; then
    echo "(the source tree is not readable by $user: the ordinary suite runs as root)"
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" -LE needs-root
    return
  fi
  chown -R "$user" "$dir"
  local status=0
  runuser -u "$user" -- env HOME=/tmp ctest --test-dir "$dir" --output-on-failure -j"$jobs" -LE needs-root ||
    status=$?
  chown -R "$(id -u):$(id -g)" "$dir"
  return $status
}

for build in "${builds[@]}"; do
  case "$build" in
    normal)
      # Everything once here: the ordinary suite as an ordinary user, the real-peer suites
      # (INN2, Dovecot, the crash and demo runs) as root, then the Debian package built from
      # this tree, checked and its gateway started.
      configure_and_build normal -DCMAKE_INSTALL_PREFIX=/usr
      echo "=== normal tests (ordinary user) ==="
      run_unprivileged "$root/build-ci-normal"
      echo "=== normal tests (needs-root) ==="
      ctest --test-dir "$root/build-ci-normal" --output-on-failure -j"$jobs" -L needs-root
      echo "=== package ==="
      scripts/package-check.sh --reuse "$root/build-ci-normal" ;;
    address)
      # The sanitizer builds run the suites that drive our own code through substitutes; the
      # real-peer suites ran once above.
      configure_and_build address -DTARNWICK_SANITIZER=address
      echo "=== address tests ==="
      ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --test-dir "$root/build-ci-address" --output-on-failure -j"$jobs" -LE needs-root ;;
    thread)
      configure_and_build thread -DTARNWICK_SANITIZER=thread
      echo "=== thread tests ==="
      TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
        ctest --test-dir "$root/build-ci-thread" --output-on-failure -j"$jobs" -LE needs-root ;;
    fuzz)    scripts/fuzz.sh 20 ;;
    package) echo "=== package ==="; scripts/package-check.sh "$root/build-ci-package" ;;
    *) echo "unknown build: $build" >&2; exit 2 ;;
  esac
done
echo "=== all tests passed ==="
