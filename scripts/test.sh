#!/usr/bin/env bash
# Installs what is needed, checks the formatting, then builds and runs the whole test suite
# twice: a normal build (g++, Release, with the benchmarks, which are built but not run; its
# release packages are then built and checked, and clang-tidy uses its compile commands on the
# whole tree) and a Clang build under AddressSanitizer +
# UndefinedBehaviorSanitizer (halting on the first error), which also checks the lock annotations
# (-Wthread-safety, errors) and runs each fuzz target for a short time. The packages whose tests
# are labelled "tsan" run a third time under ThreadSanitizer (g++), with the suppressions of
# scripts/tsan.supp (third-party code only).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)

# --- format check (first: fails in seconds) ---
echo "== format (clang-format, .clang-format) =="
git ls-files -z '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hh' '*.hpp' |
  xargs -0 -P "$jobs" -n 16 clang-format --style=file --dry-run -Werror ||
  { echo "test.sh: unformatted files above (clang-format -i FILE...)" >&2; exit 1; }
# --- end format check ---

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DTDP_BUILD_BENCH=OFF "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$((jobs > 2 ? jobs : 4))" --output-on-failure --no-tests=error
}

echo "== normal build (benchmarks built too, so that they keep compiling) =="
run_suite build/test -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release \
  -DTDP_BUILD_BENCH=ON

# --- the release packages of that build (scripts/check_package.sh) ---
echo "== release packages (.tar.gz and .deb: checksum, version, a handshake against the stand-in) =="
bash scripts/check_package.sh build/test
# --- end release packages ---

# --- clang-tidy on the whole tree (kept clean; scripts/tidy.sh without --all checks a change) ---
echo "== clang-tidy (whole tree) =="
bash scripts/tidy.sh -p build/test -j "$jobs" --all
# --- end clang-tidy ---

echo "== ASan + UBSan build (Clang, lock annotations checked) =="
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
run_suite build/asan-clang -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DTDP_SANITIZE=ON -DTDP_STATIC_THIRD_PARTY=OFF -DTDP_FUZZ=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"

echo "== fuzz targets (libFuzzer, ASan + UBSan, a few seconds each) =="
bash scripts/fuzz.sh build/asan-clang 8 "$((jobs > 4 ? 4 : 2))"

echo "== ThreadSanitizer build (the packages labelled tsan) =="
unset ASAN_OPTIONS UBSAN_OPTIONS
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
cmake -S . -B build/tsan -G Ninja -DTDP_BUILD_BENCH=OFF -DTDP_TSAN=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DTDP_STATIC_THIRD_PARTY=OFF \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
targets=$(cmake --build build/tsan --target help)
if grep -q '^tsan_tests:' <<<"$targets"; then
  cmake --build build/tsan -j "$jobs" --target tsan_tests
  ctest --test-dir build/tsan -L tsan -j "$((jobs > 2 ? jobs : 4))" --output-on-failure \
    --no-tests=error
fi

echo "test.sh: all builds passed"
