#!/usr/bin/env bash
# Installs what building, testing and the demo need on a Debian machine, only what is missing.
# Needs root when something is missing. Safe to run again.
#
# Whatever it has to change on the host to get a package installed (a policy-rc.d that keeps
# package scripts from starting daemons, the domain in /etc/news/inn.conf that inn2's set-up
# needs on a host name without a dot) is put back before it exits, also when it fails.
set -euo pipefail

packages=(build-essential cmake g++ clang googletest libgtest-dev libgmock-dev
          libbenchmark-dev python3 procps inn2
          flex bison nlohmann-json3-dev jq dovecot-core dovecot-pop3d)

installed() {
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)" = "install ok installed" ]
}

missing_of() {
  local package
  for package in "$@"; do
    installed "$package" || printf '%s\n' "$package"
  done
}

# The fuzzers need the compiler-rt runtime of the clang that is installed; its package name
# carries clang's major version on some releases and not on others.
clang_runtime_package() {
  command -v clang >/dev/null || return 0
  local major candidate
  major=$(clang -dumpversion 2>/dev/null | cut -d. -f1)
  for candidate in "libclang-rt-$major-dev" libclang-rt-dev; do
    if installed "$candidate" || apt-cache show "$candidate" >/dev/null 2>&1; then
      printf '%s\n' "$candidate"
      return 0
    fi
  done
}

# --- put the host back as it was -------------------------------------------------------------
created_policy=""
inn_conf_backup=""
restore_host() {
  if [ -n "$created_policy" ]; then
    rm -f /usr/sbin/policy-rc.d
  fi
  if [ -n "$inn_conf_backup" ] && [ -f "$inn_conf_backup" ]; then
    cp -p "$inn_conf_backup" /etc/news/inn.conf
    rm -f "$inn_conf_backup"
  fi
}
trap restore_host EXIT

install_packages() {
  [ $# -gt 0 ] || return 0
  if [ "$(id -u)" != 0 ]; then
    echo "install-deps: missing packages ($*) and not root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # No init system in a build container: keep package scripts from starting daemons (innd,
  # dovecot, exim4, cron) while we install. Only ours is removed again.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    created_policy=yes
  fi
  if [ -z "${apt_updated:-}" ]; then
    apt-get update -qq
    apt_updated=yes
  fi
  # inn2's configure step fails on a host name without a dot until inn.conf names a domain,
  # so the first attempt may fail; lend it a domain, finish configuring, then put the file back.
  if ! apt-get install -y -qq --no-install-recommends "$@" >/dev/null; then
    if [ -f /etc/news/inn.conf ]; then
      if [ -z "$inn_conf_backup" ]; then
        inn_conf_backup=$(mktemp /etc/news/.inn.conf.install-deps.XXXXXX)
        cp -p /etc/news/inn.conf "$inn_conf_backup"
      fi
      if grep -q '^domain:' /etc/news/inn.conf; then
        sed -i 's/^domain:.*/domain: localdomain/' /etc/news/inn.conf
      else
        echo 'domain: localdomain' >> /etc/news/inn.conf
      fi
      dpkg --configure -a >/dev/null 2>&1 || true
    fi
    apt-get install -y -qq --no-install-recommends "$@" >/dev/null
  fi
}

mapfile -t missing < <(missing_of "${packages[@]}")
install_packages "${missing[@]}"

runtime=$(clang_runtime_package)
if [ -z "$runtime" ] && [ -z "${apt_updated:-}" ] && [ "$(id -u)" = 0 ] && command -v clang >/dev/null; then
  # Package lists may simply be missing on a fresh machine.
  apt-get update -qq
  apt_updated=yes
  runtime=$(clang_runtime_package)
fi
if [ -n "$runtime" ]; then
  mapfile -t missing < <(missing_of "$runtime")
  install_packages "${missing[@]}"
else
  echo "install-deps: no compiler-rt package for this clang; the fuzz build will be skipped" >&2
fi

if ! installed inn2; then
  echo "install-deps: inn2 did not install cleanly" >&2
  exit 1
fi
