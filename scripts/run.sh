#!/usr/bin/env bash
# Boots the default simulated machine and prints what happened.
set -eu
bootsim=build/host/tools/bootsim
if [ -x "$bootsim" ]; then
  exec "$bootsim" "$@"
fi
echo "bootsim: there is nothing to boot yet: the platform model that runs the drivers is not built."
echo "The drivers were built: build/host/bootmgr/bootmgr_host.so, build/host/efi/bootmgr/bootmgr.efi (and imgsec)."
