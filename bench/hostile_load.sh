#!/usr/bin/env bash
# The plugin under hostile load, in one table: its RSS and threads while one HTTP/2 connection
# floods it (100,000 half-open streams from a peer that acknowledges SETTINGS and from one that
# never does, PINGs never read, endless CONTINUATION, WINDOW_UPDATEs) and after it closes, and
# its peak RSS, CPU time, exit status and standard error when the unwrap endpoint answers with a
# decompression bomb (gzip, LZ4, Snappy framing, LZW) or an oversized plain body.
#
#   bench/hostile_load.sh [--plugin LABEL=PATH]... [--streams N] [--only h2|ATTACK|bombs]
#
# ATTACK is one of streams, streams-noack, pings, continuation, window-updates.
#
# Builds this tree's plugin and bench/hostile_load (Release, in build/bench; JOBS, default 6,
# parallel jobs). This tree's plugin is the first column, "this"; each --plugin adds a column
# for another plugin executable (such as one built from an older commit), driven by the same
# tool. Every temporary file (certificates, sockets) lives in one directory removed on exit;
# an interrupted run also ends the plugins it started.
set -euo pipefail
cd "$(dirname "$0")/.."
command_line="bench/hostile_load.sh $*"
build=${BUILD_DIR:-build/bench}

columns=()
options=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --plugin)
      [[ $# -ge 2 && $2 == *=* ]] || { echo "--plugin takes LABEL=PATH" >&2; exit 2; }
      path=${2#*=}
      [[ -x $path ]] || { echo "not an executable: $path" >&2; exit 2; }
      columns+=("${2%%=*}=$(realpath "$path")")
      shift 2 ;;
    --streams | --only)
      [[ $# -ge 2 ]] || { echo "$1 takes a value" >&2; exit 2; }
      options+=("$1" "$2")
      shift 2 ;;
    *)
      echo "usage: bench/hostile_load.sh [--plugin LABEL=PATH]... [--streams N] [--only h2|ATTACK|bombs]" >&2
      exit 2 ;;
  esac
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTDP_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-6}" --target hostile_load oracle_database_plugin >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/hostile-load-run.XXXXXX")
tool_pid=
cleanup() {
  # The tool and the plugins it started share one process group (job control below).
  if [[ -n $tool_pid ]]; then kill -KILL -- "-$tool_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "command: $command_line"
echo "commit: $(git rev-parse --short HEAD); cores (nproc): $(nproc)"
for c in "${columns[@]}"; do echo "column ${c%%=*}: ${c#*=}"; done
echo
set -m
TMPDIR=$work "$build/bench/hostile_load" "${options[@]}" "this=$PWD/$build/bin/oracle-database-plugin" \
  "${columns[@]}" &
tool_pid=$!
set +m
status=0
wait "$tool_pid" || status=$?
tool_pid=
exit "$status"
