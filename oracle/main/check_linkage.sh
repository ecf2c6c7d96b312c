#!/bin/sh
# Checks how the shipped plugin executable is linked: gRPC, Protocol Buffers, Abseil and their
# companions are inside it, OpenSSL stays shared (one OpenSSL in the process), and libcurl is
# not linked at all: the TLS bootstrap loads it at run time for its one request, so metadata
# mode and serving never map its tree of shared objects.
set -eu
exe=$1
libs=$(ldd "$exe")
if echo "$libs" | grep -E 'lib(grpc|gpr|protobuf|absl|cares|re2|upb|address_sorting|lz4|snappy)'; then
  echo "these libraries should be linked statically" >&2
  exit 1
fi
for need in libssl.so.3 libcrypto.so.3; do
  echo "$libs" | grep -q "$need" || { echo "$need should be a shared dependency" >&2; exit 1; }
done
if echo "$libs" | grep -E 'libcurl'; then
  echo "libcurl should be loaded at run time, not linked" >&2
  exit 1
fi
if nm -D --undefined-only "$exe" | grep -E ' curl_'; then
  echo "the program calls libcurl directly instead of through the run-time loader" >&2
  exit 1
fi
# OpenSSL's code must come from the shared library, not from a static copy inside the program.
if ! nm -D --undefined-only "$exe" | grep -qw SSL_CTX_new; then
  echo "the program carries its own copy of OpenSSL" >&2
  exit 1
fi
echo "linkage ok"
