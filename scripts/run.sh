#!/usr/bin/env bash
# Boots the default simulated machine with bootsim and prints what happened; options go to bootsim.
set -eu
bootsim=build/host/tools/bootsim
if [ ! -x "$bootsim" ]; then
  echo "run: $bootsim is missing; build the host tree first (make build)" >&2
  exit 1
fi
exec "$bootsim" "$@"
