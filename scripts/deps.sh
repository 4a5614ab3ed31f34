#!/usr/bin/env bash
# Installs the Debian packages that Zabrin builds, runs and tests with. Safe to run again:
# it only calls apt-get when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev fonts-dejavu-core
  unixodbc unixodbc-dev odbc-mariadb
  mariadb-server-core mariadb-client
  apache2 libapache2-mod-php php-mysql php-cli
  libgtest-dev libgmock-dev libbenchmark-dev
  dbus-daemon
)
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang libclang-rt-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # Debian's apache2 package starts its own web server on port 80 and enables it at boot.
  # Zabrin's installation runs its own Apache from apache/conf/httpd.conf instead, so no
  # package may start a service while this runs (a policy-rc.d of our own, unless the
  # machine has one), and the distribution's apache2 service that we install is disabled.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# Zabrin scripts/deps.sh: no service starts while packages are installed.\nexit 101\n' |
      "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$policy"
    trap '"${sudo_cmd[@]}" rm -f "$policy"' EXIT
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if [[ " ${missing[*]} " == *" apache2 "* ]] && [ -d /run/systemd/system ]; then
    echo "Disabling Debian's own apache2 service (Zabrin's installation runs its own web server)"
    "${sudo_cmd[@]}" systemctl disable --now apache2.service >/dev/null 2>&1 || true
  fi
fi
