#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  g++ cmake make pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev openssl ca-certificates libsodium-dev libsnappy-dev librust-blake3-dev
  libtoml11-dev libtsl-ordered-map-dev libcli11-dev libfmt-dev nlohmann-json3-dev
  b3sum python3 diffutils iproute2 iptables e2fsprogs mount unicode-data
  clang libclang-rt-14-dev
  openssh-client openssh-server
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
