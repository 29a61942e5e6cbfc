#!/usr/bin/env bash
# Runs every fuzz target of the fuzz tree side by side for FUZZ_SECONDS (default 600), at most
# FUZZ_JOBS (default 8) at a time, each from its seeds (the folders of targets.txt, fuzz/corpus/
# and build/fuzz/fuzz/seeds/ of its name) into a corpus of its own that later runs go on from, and prints a table: executions, coverage (edges, features), corpus size and
# findings per target. Findings (crash-, leak-, timeout-, oom- files) stay in the target's folder.
#   FUZZ_SECONDS=1200 make fuzz-long
#   FUZZ_TARGETS="fuzz_capsule fuzz_settings" make fuzz-long
set -eu
tree=build/fuzz/fuzz
list=$tree/targets.txt
seconds=${FUZZ_SECONDS:-600}
jobs=${FUZZ_JOBS:-8}
out=build/fuzz/long
[ -f "$list" ] || { echo "fuzz-long: no $list (build the fuzz tree first)" >&2; exit 1; }
mkdir -p -- "$out/bin"
# The runs use copies of the targets, so that the fuzz tree can be rebuilt while they run.
while read -r name rest; do
  [ -n "$name" ] && cp -f -- "$tree/$name" "$out/bin/$name"
done <"$list"

run_one() {
  local name=$1
  shift
  local dir=$out/$name
  mkdir -p -- "$dir/corpus"
  local seeds=()
  for s in "$@" "fuzz/corpus/${name#fuzz_}" "$tree/seeds/${name#fuzz_}"; do [ -d "$s" ] && seeds+=("$s"); done
  rm -f -- "$dir/log"
  "$out/bin/$name" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 -timeout=25 \
    -artifact_prefix="$dir/" "$dir/corpus" "${seeds[@]}" >"$dir/log" 2>&1 || true
}

names=()
while read -r name rest; do
  [ -n "$name" ] || continue
  # FUZZ_TARGETS (names, space-separated) runs only those.
  if [ -n "${FUZZ_TARGETS:-}" ] && [[ " $FUZZ_TARGETS " != *" $name "* ]]; then continue; fi
  names+=("$name")
  # shellcheck disable=SC2086
  run_one "$name" $rest &
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
done <"$list"
wait

printf '%-28s %14s %8s %8s %8s %9s\n' target executions edges features corpus findings
status=0
for name in "${names[@]}"; do
  dir=$out/$name
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$dir/log" | grep 'cov:' | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  findings=$(find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  [ "$findings" -eq 0 ] || status=1
  printf '%-28s %14s %8s %8s %8s %9s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$findings"
done
exit $status
