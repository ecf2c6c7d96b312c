#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking the plugin needs.
# Later work adds to this one list only.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config clang-format git ccache python3
  # Clang, its sanitizer runtimes and clang-tidy (format and static checks in scripts/test.sh)
  clang clang-tidy libclang-rt-14-dev
  # gRPC, Protocol Buffers (and Abseil through them)
  libgrpc++-dev libgrpc-dev protobuf-compiler protobuf-compiler-grpc libprotobuf-dev
  # TLS, HTTP, compression, JSON
  libssl-dev openssl libcurl4-openssl-dev curl zlib1g-dev liblz4-dev libsnappy-dev
  nlohmann-json3-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev
  # the release packages (scripts/check_package.sh): dpkg-shlibdeps fills the .deb's Depends
  dpkg-dev
  # the zone database the Oracle driver checks its "loc" option against
  tzdata
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
