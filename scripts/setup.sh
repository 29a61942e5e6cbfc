#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
set -eu
packages=(
  cmake make clang lld llvm libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl libssl-dev nlohmann-json3-dev libcli11-dev libefivar-dev libefiboot-dev
  binutils file
  gdisk fdisk dosfstools mtools
  efitools sbsigntool osslsigncode
  python3-jsonschema
  libzydis-dev
  uefitool-cli
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

# The signed OS loaders of the Secure Boot chain tests, extracted into the build tree.
bash "$(dirname "$0")/os_loaders.sh"
