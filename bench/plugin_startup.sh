#!/usr/bin/env bash
# Builds the plugin (statically linked third-party libraries, as shipped) and its benchmark, and
# reports side by side: the median time from launch to the handshake line with the TLS
# bootstrap and in metadata mode, alone and over the start-up floor (bench/startup_floor.cc,
# launched alternately with the plugin: counter "ratio" per repetition), the plugin's RSS and
# PSS while serving, and CreateUser calls per second over mutual TLS against the Oracle stand-in
# with no latency. Arguments go to the benchmark: --calls=N sets the number of CreateUser calls
# (RSS before them, after half and after all), e.g.
#   bench/plugin_startup.sh --benchmark_filter=BM_CreateUser --calls=20000
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTDP_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target plugin_bench
echo "cores (nproc): $(nproc)"
LD_LIBRARY_PATH="$PWD/$build/tests/standin/lib" "$build/bench/plugin_bench" \
  --benchmark_counters_tabular=true "$@"
