#!/usr/bin/env bash
# Runs every fuzz target of a build for a short time each, from a copy of its seed corpus (the
# corpus folders in the tree are never written). Fails on the first finding.
#   scripts/fuzz.sh BUILD_DIR [SECONDS_PER_TARGET] [PARALLEL]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
seconds=${2:-8}
parallel=${3:-2}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_one() {
  local bin=$1 name=${1##*/fuzz_}
  mkdir -p "$work/$name"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      -artifact_prefix="$work/$name/" "$work/$name" "fuzz/corpus/$name" >"$work/$name.log" 2>&1; then
    echo "fuzz: $name found a fault:" >&2
    tail -n 40 "$work/$name.log" >&2
    return 1
  fi
  echo "fuzz: $name ok ($(grep -c '^#' "$work/$name.log" || true) status lines)"
}
export -f run_one
export work seconds

targets=$(find "$build/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | sort)
[ -n "$targets" ] || { echo "fuzz: no targets in $build/fuzz" >&2; exit 1; }
printf '%s\n' $targets | xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {}
