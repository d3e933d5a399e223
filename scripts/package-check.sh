#!/usr/bin/env bash
# Builds the Debian package from the tree, checks what it holds, then unpacks it into a
# temporary root and starts the installed gateway once from its program directory: the
# banner must come, and the helper must exit 0 when its input closes.
#
#   scripts/package-check.sh [BUILD_DIR]          configure and build BUILD_DIR (default
#                                                 build-package), then package it
#   scripts/package-check.sh --reuse BUILD_DIR    package a build configured with
#                                                 CMAKE_INSTALL_PREFIX=/usr and already built
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
reuse=""
if [ "${1:-}" = --reuse ]; then
  reuse=yes
  shift
fi
dir=${1:-$root/build-package}

if [ -z "$reuse" ]; then
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DTARNWICK_WERROR=ON -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
  cmake --build "$dir" -j"$(nproc 2>/dev/null || echo 2)" >/dev/null
fi
rm -f "$dir"/tarnwick_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
package=$(ls "$dir"/tarnwick_*.deb)
echo "package: $package"

failures=0
fail() { echo "package-check: FAILED: $*" >&2; failures=$((failures + 1)); }

listing=$(dpkg-deb -c "$package")
for path in ./usr/lib/tarnwick/tarnwick ./usr/share/man/man8/tarnwick.8.gz \
            ./usr/share/doc/tarnwick/operator-guide.md ./usr/share/doc/tarnwick/tarnwick.settings.sample \
            ./etc/tarnwick/tarnwick.settings ./var/lib/tarnwick/groups/ \
            "./var/lib/tarnwick/tarnwick -> /usr/lib/tarnwick/tarnwick" \
            "./var/lib/tarnwick/tarnwick.settings -> /etc/tarnwick/tarnwick.settings"; do
  grep -qF -- " $path" <<<"$listing" || fail "the package lacks $path"
done
if [ -d "$root/tools" ]; then
  grep -qF " ./usr/bin/tarnwick-admin" <<<"$listing" || fail "the package lacks /usr/bin/tarnwick-admin"
  grep -qF " ./usr/share/man/man1/tarnwick-admin.1.gz" <<<"$listing" ||
    fail "the package lacks the tarnwick-admin manual page"
fi
grep -qE '^-rw------- .* \./etc/tarnwick/tarnwick\.settings$' <<<"$listing" ||
  fail "the settings file is readable by others"
dpkg-deb -f "$package" Conffiles >/dev/null 2>&1 || true
dpkg-deb --ctrl-tarfile "$package" | tar -xO ./conffiles | grep -qx /etc/tarnwick/tarnwick.settings ||
  fail "the settings file is not a conffile"
if command -v lintian >/dev/null; then
  lintian --fail-on error "$package" || fail "lintian reports errors"
else
  echo "lintian is not installed: its check is skipped"
fi

# The installed gateway, started as the mail server would start it: by the link in its
# program directory, in a base directory of its own. The links point at absolute paths, so
# in the unpacked tree the link is emulated by argument 0 and a settings file of our own.
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$package" "$tree"
program=$tree/var/lib/tarnwick
[ "$(readlink "$program/tarnwick")" = /usr/lib/tarnwick/tarnwick ] || fail "wrong executable link"
rm "$program/tarnwick.settings"
printf 'GENERAL\n    SERVER: 127.0.0.1\n    PORT: 119\n    INTERVAL: 0\nGROUPS\n' >"$program/tarnwick.settings"
mkdir -p "$tree/base"
output=$(cd "$tree/base" && exec -a "$program/tarnwick" "$tree/usr/lib/tarnwick/tarnwick" </dev/null 2>&1) &&
  status=0 || status=$?
[ "$status" = 0 ] || fail "the installed gateway exited with status $status"
grep -qx '\* Tarnwick v1.0a running' <<<"$output" || fail "no banner from the installed gateway: $output"
if grep -q -e 'Settings Parser' -e 'ERROR' <<<"$output"; then
  fail "the installed gateway complained: $output"
fi
if [ -d "$root/tools" ]; then
  "$tree/usr/bin/tarnwick-admin" --help >/dev/null || fail "the installed tarnwick-admin does not start"
fi
if [ -f "$root/docs/tarnwick-admin.1" ]; then
  man --warnings -l "$root/docs/tarnwick-admin.1" 2>&1 >/dev/null | grep . && fail "tarnwick-admin.1 has warnings"
fi
man --warnings -l "$root/docs/tarnwick.8" 2>&1 >/dev/null | grep . && fail "tarnwick.8 has warnings"

[ "$failures" = 0 ] || exit 1
echo "package-check: passed"
