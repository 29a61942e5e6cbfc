#!/usr/bin/env bash
# One short run of a fuzz target from its seed folders:
#   short_run.sh TARGET SCRATCH [SEED_FOLDER...] -- [libFuzzer options...]
# The run's corpus is SCRATCH, emptied first; the seed folders are only read (missing ones are
# left out).
set -eu
target=$1 scratch=$2
shift 2
seeds=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  [ -d "$1" ] && seeds+=("$1")
  shift
done
[ $# -gt 0 ] && shift
rm -rf -- "$scratch"
mkdir -p -- "$scratch"
exec "$target" "$@" "$scratch" "${seeds[@]}"
