#!/usr/bin/env bash
# Builds the plugin (statically linked third-party libraries, as shipped), the Oracle stand-in
# and the benchmark, and prints a table of CreateUser through the plugin over mutual TLS: at 1, 4
# and 16 concurrent callers, on pools of 1, 2 and 8 connections, against the stand-in with 0, 5
# and 20 ms per round trip; calls per second and p50/p99, each against the ideal of a pool whose
# connections are always busy. Arguments go to the program (e.g. --seconds=2, --pools=1,8,
# --plugin=PATH to measure another build of the plugin against the same stand-in).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTDP_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target createuser_concurrency
echo "cores (nproc): $(nproc)"
# The stand-in rewrites its state file on every call: on a memory file system that costs no disk
# writes, which belong to the stand-in, not to the plugin.
if [[ -z "${TMPDIR:-}" && -d /dev/shm && -w /dev/shm ]]; then export TMPDIR=/dev/shm; fi
echo "state file under: ${TMPDIR:-/tmp}"
"$build/bench/createuser_concurrency" "$@"
