#!/usr/bin/env bash
# Installs what building, testing and the demo need on a Debian machine, only what is missing.
# Needs root. Safe to run again.
set -euo pipefail

packages=(build-essential cmake g++ clang libclang-rt-14-dev googletest libgtest-dev libgmock-dev
          libbenchmark-dev python3 procps inn2
          flex bison nlohmann-json3-dev jq dovecot-core dovecot-pop3d)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "install-deps: missing packages (${missing[*]}) and not root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# No init system here: keep package scripts from starting daemons (innd, exim4, cron).
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
fi

apt-get update -qq
# inn2's configure step fails on a host name without a dot until inn.conf names a domain,
# so the first attempt may fail; fix the domain and finish configuring.
if ! apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
  if [ -f /etc/news/inn.conf ]; then
    if grep -q '^domain:' /etc/news/inn.conf; then
      sed -i 's/^domain:.*/domain: localdomain/' /etc/news/inn.conf
    else
      echo 'domain: localdomain' >> /etc/news/inn.conf
    fi
    dpkg --configure -a >/dev/null 2>&1 || true
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

status=$(dpkg-query -W -f='${Status}' inn2 2>/dev/null || true)
if [ "$status" != "install ok installed" ]; then
  echo "install-deps: inn2 did not install cleanly ($status)" >&2
  exit 1
fi
