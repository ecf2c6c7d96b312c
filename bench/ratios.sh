#!/usr/bin/env bash
# Prints each performance figure against its floor, measured in one run: the plugin layer over
# a bare callback call, the JSON log line over spdlog, the multiplexer over the raw socket pair,
# the plugin's memory after calls, and the round trips per operation counted from the Oracle
# stand-in's side log. Benchmarks repeat (--reps, default 5) with their repetitions
# interleaved; each row shows the median and the min-max of its ratio, and whether the target
# is met. Builds what it needs in build/bench (Release, benchmarks on).
#   bench/ratios.sh [--reps N] [--jobs N] [--calls N]
# --calls: the CreateUser calls before the memory figure is read (default 20000, about 45 s a
# repetition on the stand-in; the memory row runs 2 repetitions).
set -euo pipefail
cd "$(dirname "$0")/.."
reps=5
jobs=${JOBS:-6}
while [[ $# -gt 0 ]]; do
  case "$1" in
    --reps) reps=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --calls) calls=$2; shift 2 ;;
    *) echo "usage: $0 [--reps N] [--jobs N] [--calls N]" >&2; exit 2 ;;
  esac
done
build=${BUILD_DIR:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTDP_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs" --target dbplugin_bench logging_bench muxer_bench plugin_bench \
  oracle_concurrency_test oracle_standin >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export LD_LIBRARY_PATH="$PWD/$build/tests/standin/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
bench() {  # name binary filter
  "$build/bench/$2" --benchmark_filter="$3" --benchmark_repetitions="$reps" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=false \
    --benchmark_out="$out/$1.json" --benchmark_out_format=json >/dev/null 2>&1
}
bench layer dbplugin_bench 'BM_PairedCallback/.*threads:1$'
bench log logging_bench 'BM_JSONLineOverSpdlog'
# The multiplexer's rows divide each repetition by the median of the raw floor's repetitions,
# all interleaved in one process.
bench mux_rr muxer_bench 'BM_RawRequestReply|BM_StreamRequestReply'
bench mux_one muxer_bench 'BM_RawSocketPair/65536|BM_OneStream/chunk:65536/window:262144'
bench startup plugin_bench 'BM_StartupOverFloor/(metadata_mode|tls_bootstrap)/'
"$build/bench/plugin_bench" --benchmark_filter='BM_CreateUser' --benchmark_repetitions=2 \
  --calls="${calls:-20000}" --benchmark_out="$out/plugin.json" --benchmark_out_format=json \
  >/dev/null 2>&1
"$build/oracle/oracle_concurrency_test" --gtest_filter='*TwentySessions*' \
  --gtest_output="json:$out/trips.json" >/dev/null 2>&1
echo "cores (nproc): $(nproc); repetitions: $reps, interleaved"
python3 - "$out" <<'PY'
import json, statistics, sys
out = sys.argv[1]
def runs(name, counter, only=""):
    try:
        doc = json.load(open(f"{out}/{name}.json"))
    except (OSError, ValueError):
        return []  # the benchmark wrote no JSON report
    return [b[counter] for b in doc["benchmarks"]
            if b.get("run_type") == "iteration" and counter in b and only in b.get("name", "")]
def over(name, key, measured, floor):
    # Each repetition of `measured` divided by the median of the floor's repetitions.
    def of(prefix):
        return [b[key] for b in doc["benchmarks"]
                if b.get("run_type") == "iteration" and b["name"].startswith(prefix) and key in b]
    try:
        doc = json.load(open(f"{out}/{name}.json"))
    except (OSError, ValueError):
        return []
    base = of(floor)
    return [v / statistics.median(base) for v in of(measured)] if base else []
def row(figure, floor, values, target, ok):
    if not values:
        print(f"{figure:58} | {floor:34} | no figure | missed (not measured)"); return
    med = statistics.median(values)
    spread = f"{min(values):.2f}-{max(values):.2f}"
    print(f"{figure:58} | {floor:34} | {med:6.2f} ({spread}) | target {target}: "
          + ("target met" if ok(med) else "missed"))
print(f"{'figure':58} | {'floor':34} | median (min-max) | target")
row("launch to handshake, metadata mode / floor", "static grpc++ server (startup_floor)",
    runs("startup", "ratio", "/metadata_mode/"), "<= 1.1", lambda m: m <= 1.1)
row("launch to handshake, TLS bootstrap / floor", "floor + HTTPS request + mTLS",
    runs("startup", "ratio", "/tls_bootstrap/"), "<= 1.0", lambda m: m <= 1.0)
rss = runs("plugin", "rss_after_calls_MiB")
row("RSS serving over TLS after the CreateUser calls, MiB", "20 MiB (absolute)", rss, "<= 20", lambda m: m <= 20)
row("RSS growth over the second half of the calls, MiB", "0 (absolute)", runs("plugin", "rss_growth_MiB"),
    "<= 0.5", lambda m: m <= 0.5)
row("plugin layer / bare callback, 1 caller, paired", "BM_PairedCallback floor", runs("layer", "ratio"), "<= 1.1", lambda m: m <= 1.1)
row("JSON log line, 3 pairs / spdlog", "spdlog, same run", runs("log", "ratio"), "<= 1.0", lambda m: m <= 1.0)
row("multiplexer 64-byte request/reply / raw socket pair", "raw socket pair, same run",
    over("mux_rr", "real_time", "BM_StreamRequestReply/", "BM_RawRequestReply/"), "<= 1.3",
    lambda m: m <= 1.3)
row("one stream's throughput / raw", "raw socket pair, same run",
    over("mux_one", "bytes_per_second", "BM_OneStream/", "BM_RawSocketPair/"), ">= 0.8",
    lambda m: m >= 0.8)
props = {}
for suite in json.load(open(f"{out}/trips.json"))["testsuites"]:
    for t in suite["testsuite"]:
        props.update({k: int(v) for k, v in t.items() if k.endswith("round_trips")})
for key, figure, target in [("create_round_trips", "round trips: CreateUser (2 statements)", 2),
                            ("revoke_0_sessions_round_trips", "round trips: RevokeUser, 0 sessions", 5),
                            ("revoke_20_sessions_round_trips", "round trips: RevokeUser, 20 sessions", 8),
                            ("warm_rotation_round_trips", "round trips: warm rotation", 2)]:
    n = props.get(key)
    floor = "stand-in side log, exact count"
    if n is None:
        print(f"{figure:58} | {floor:34} | no figure | missed (not measured)"); continue
    print(f"{figure:58} | {floor:34} | {n:6d} | target <= {target}: " + ("target met" if n <= target else "missed"))
PY
