#!/usr/bin/env bash
# Builds the release packages of a configured and built tree and checks them as an operator
# would use them: the .tar.gz and the .deb hold the plugin, dbplugin-host, the README and
# SHA256SUMS; the packaged plugin's checksum is the one SHA256SUMS gives; it prints its version;
# and the packaged dbplugin-host completes a handshake with it and an Init against the Oracle
# stand-in of the same tree.
#
# Usage: scripts/check_package.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/check_package.sh BUILD_DIR}

echo "== package (CPack: .tar.gz and .deb)"
cmake --build "$build" --target package
version=$(sed -n 's/^#define TDP_VERSION "\(.*\)"$/\1/p' "$build/gen/build_info.h")
tgz=$(ls "$build"/oracle-database-plugin-"$version"-Linux-*.tar.gz)
deb=$(ls "$build"/oracle-database-plugin_"$version"_*.deb)

work=$(mktemp -d "${TMPDIR:-/tmp}/check-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "check_package: $*" >&2
  exit 1
}

# The .deb holds the same programs and documents under /usr.
deb_files=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for f in ./usr/bin/oracle-database-plugin ./usr/bin/dbplugin-host \
  ./usr/share/doc/oracle-database-plugin/README.md \
  ./usr/share/doc/oracle-database-plugin/SHA256SUMS; do
  grep -qxF "$f" <<<"$deb_files" || fail "$deb lacks $f"
done
mkdir "$work/deb"
dpkg-deb -x "$deb" "$work/deb"
(cd "$work/deb/usr/bin" && sha256sum --quiet -c ../share/doc/oracle-database-plugin/SHA256SUMS) ||
  fail "the plugin in $deb does not match its SHA256SUMS"

tar xzf "$tgz" -C "$work"
root=$(ls -d "$work"/oracle-database-plugin-"$version"-Linux-*)
plugin=$root/bin/oracle-database-plugin
host=$root/bin/dbplugin-host
doc=$root/share/doc/oracle-database-plugin
[[ -f $doc/README.md ]] || fail "$tgz lacks the README"
echo "-- SHA256SUMS: $(cat "$doc/SHA256SUMS")"
(cd "$root/bin" && sha256sum --quiet -c "$doc/SHA256SUMS") ||
  fail "the plugin in $tgz does not match its SHA256SUMS"
cmp -s "$plugin" "$work/deb/usr/bin/oracle-database-plugin" ||
  fail "the two packages hold different plugins"

out=$("$plugin" -version) || fail "the packaged plugin's -version failed"
echo "$out"
grep -q "^oracle-database-plugin $version (commit " <<<"$out" ||
  fail "the packaged plugin does not print version $version"
"$host" -version | grep -q "^dbplugin-host $version (commit " ||
  fail "the packaged dbplugin-host does not print version $version"

echo "-- a handshake and an Init through the packaged programs, against the stand-in"
standin_tool=$build/tests/standin/bin/oracle-standin
standin_lib=$build/tests/standin/lib
[[ -x $standin_tool && -d $standin_lib ]] || fail "build the stand-in first (oracle_standin_tool)"
password="Pkg$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
"$standin_tool" init "$work/state.json" --root SYSTEM "$password" --connect localhost:1521/XE \
  >/dev/null
umask 077
cat >"$work/config.json" <<JSON
{"connection_url": "{{username}}/{{password}}@localhost:1521/XE", "username": "SYSTEM",
 "password": "$password"}
JSON
ORACLE_STANDIN_STATE=$work/state.json LD_LIBRARY_PATH=$PWD/$standin_lib TMPDIR=$work \
  "$host" -plugin "$plugin" -log-level warn init -config "@$work/config.json" \
  >"$work/host.out" 2>&1 || { cat "$work/host.out" >&2; fail "the packaged programs failed"; }
cat "$work/host.out"
grep -q "connected: protocol version 4, mutual TLS" "$work/host.out" || fail "no handshake"
grep -q "the plugin exited with status 0" "$work/host.out" || fail "the plugin did not exit 0"
if grep -q "$password" "$work/host.out"; then fail "the root password was printed"; fi
echo "check_package: ok ($(basename "$tgz"), $(basename "$deb"))"
