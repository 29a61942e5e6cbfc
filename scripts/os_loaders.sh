#!/usr/bin/env bash
# Fetches the distribution's signed OS loaders that the Secure Boot chain tests run (shim-signed,
# grub-efi-amd64-signed and the kernel image package that linux-image-amd64 depends on) with
# apt-get download into build/os-loaders, and extracts them with dpkg-deb into
# build/os-loaders/root. Nothing is installed on this machine; the .debs are kept as a cache.
set -eu
cd "$(dirname "$0")/.."
dir=build/os-loaders
mkdir -p "$dir"
cd "$dir"
if [ -f root/.complete ]; then exit 0; fi
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}'
}
kernel=$(kernel_package)
if [ -z "$kernel" ]; then
  # A machine whose package lists were never fetched.
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  kernel=$(kernel_package)
fi
if [ -z "$kernel" ]; then
  echo "os_loaders: cannot tell which kernel package linux-image-amd64 names" >&2
  exit 1
fi
for p in shim-signed grub-efi-amd64-signed "$kernel"; do
  if ! ls ./"${p}"_*.deb >/dev/null 2>&1; then
    apt-get download -qq "$p" 2>&1 | grep -v "^W: Download is performed unsandboxed" || true
    ls ./"${p}"_*.deb >/dev/null 2>&1 || { echo "os_loaders: cannot download $p" >&2; exit 1; }
  fi
done
rm -rf root.tmp
mkdir root.tmp
for d in ./*.deb; do dpkg-deb -x "$d" root.tmp; done
# Only the loaders are kept: the kernel's modules are large and of no use here.
rm -rf root.tmp/lib/modules root.tmp/usr/lib/modules
rm -rf root
mv root.tmp root
touch root/.complete
