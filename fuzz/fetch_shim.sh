#!/usr/bin/env bash
# Puts the distribution-signed shim of Debian's shim-signed package into FOLDER as
# shimx64.efi, unless it is there already, and has MAKE_SEEDS (make_fuzz_seeds) write the seeds
# that hold it into SEED_ROOT:
#   fetch_shim.sh FOLDER MAKE_SEEDS SEED_ROOT SECUREBOOT_DATA
# The package is downloaded (not installed) and unpacked in a temporary folder; nothing of it is
# kept in the repository.
set -eu
folder=$1 make_seeds=$2 seed_root=$3 data=$4
if [ -s "$folder/shimx64.efi" ]; then exec "$make_seeds" "$seed_root" "$data" "$folder/shimx64.efi"; fi
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
(cd -- "$work" && apt-get download shim-signed >/dev/null 2>&1 || apt-get download shim-signed)
dpkg-deb -x "$work"/shim-signed_*.deb "$work/root"
shim=$(find "$work/root" -name 'shimx64.efi.signed' -print -quit)
[ -n "$shim" ] || { echo "fetch_shim: no shimx64.efi.signed in shim-signed" >&2; exit 1; }
mkdir -p -- "$folder"
cp -- "$shim" "$folder/shimx64.efi.tmp"
mv -- "$folder/shimx64.efi.tmp" "$folder/shimx64.efi"
"$make_seeds" "$seed_root" "$data" "$folder/shimx64.efi"
