#!/usr/bin/env bash
# The plugin's main job end to end, on the bundled Oracle stand-in: installs what is needed,
# builds the plugin, the host tool and the stand-in, seeds a database with a root account, and
# drives one plugin process through a whole credential lifecycle:
#   configure -> create a user -> log in as it -> revoke it while that session is open
#   -> rotate the root password -> configure again with the returned map -> create and revoke;
# then the check of a root account that lacks privileges; then the same under the database's password verify function, with a password policy and a
# user-name template; then the expiry fail-safe: a user whose revocation never comes is ended
# by its scheduler job once the expiration and the grace have passed.
# Everything it makes at run time lives in one temporary directory, removed on exit.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=build/demo
echo "== building the plugin, the host tool and the Oracle stand-in (in $build)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTDP_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target oracle_database_plugin dbplugin_host \
  oracle_standin oracle_standin_tool

plugin=$build/bin/oracle-database-plugin
host=$build/bin/dbplugin-host
standin=$build/tests/standin/bin/oracle-standin

work=$(mktemp -d "${TMPDIR:-/tmp}/oracle-plugin-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"

# A fresh root password for this run only (never printed).
root_password="Demo$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
connect="localhost:1521/XE"

echo "== seeding the stand-in database: root account SYSTEM (DBA), connect identifier $connect"
"$standin" init "$work/state.json" --root SYSTEM "$root_password" --connect "$connect" >/dev/null
export ORACLE_STANDIN_STATE="$work/state.json"
# The stand-in runs PL/SQL blocks (a revocation ends an account's sessions in one block), as a
# database does; by default it only records them.
"$standin" set "$work/state.json" plsql '"run"' >/dev/null
export LD_LIBRARY_PATH="$PWD/$build/tests/standin/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

umask 077
cat >"$work/config.json" <<JSON
{
  "connection_url": "{{username}}/{{password}}@$connect",
  "username": "SYSTEM",
  "password": "$root_password",
  "max_open_connections": 2,
  "max_connection_lifetime": "1h"
}
JSON
cat >"$work/creation.sql" <<'SQL'
CREATE USER {{name}} IDENTIFIED BY "{{password}}";
GRANT CONNECT, CREATE SESSION TO {{name}}
SQL

echo "== running the plugin through the host tool"
"$host" -plugin "$plugin" -log-level info \
  type \
  init -config "@$work/config.json" \
  create-user -creation "@$work/creation.sql" -display-name demo -role-name reader -ttl 1h \
  hold-session -connect "$connect" \
  revoke-user \
  expect-session-ended -timeout 10s \
  rotate-root \
  init -config last \
  create-user -creation "@$work/creation.sql" -display-name demo -role-name after -no-expiration \
  revoke-user

echo "== the root account's check at Init: a root with too few privileges"
# Init reads what the account holds and names, in one line at warn level, what the operations
# need and it lacks (verify_privileges "warn", the default); "error" fails Init with that line.
narrow_password="Nr$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
"$standin" add-user "$work/state.json" TARVO_NARROW "$narrow_password" "CREATE SESSION" \
  "CREATE USER" "ALTER USER" "DROP USER" "SELECT ANY DICTIONARY" >/dev/null
cat >"$work/narrow.json" <<JSON
{
  "connection_url": "{{username}}/{{password}}@$connect",
  "username": "TARVO_NARROW",
  "password": "$narrow_password"
}
JSON
"$host" -plugin "$plugin" -log-level warn init -config "@$work/narrow.json" >"$work/narrow.txt" 2>&1
grep -o 'root TARVO_NARROW lacks .*' "$work/narrow.txt" | sed -E 's/ \(checked against.*//'
sed -i 's/"password": ".*"/"password": "'"$narrow_password"'", "verify_privileges": "error"/' \
  "$work/narrow.json"
if "$host" -plugin "$plugin" -log-level off init -config "@$work/narrow.json" \
  >"$work/narrow.txt" 2>&1; then
  echo "demo: Init passed a root that lacks privileges under verify_privileges=error" >&2
  exit 1
fi
echo "-- with verify_privileges \"error\" the same Init fails"

echo "== a password policy and a user-name template under the database's password verify function"
# Oracle's 12c strong verify function asks for 9 characters and two of each class; the default
# passwords ("A1a_" and 16 letters and digits) fail it. Oracle demands REPLACE <old password> of
# an account that changes its own password without ALTER USER; the rotation statement below
# names it, so it works for such a root too (this one holds ALTER USER: a revocation locks the
# account first).
"$standin" set "$work/state.json" password_verify \
  '{"min_length":9,"min_upper":2,"min_lower":2,"min_digits":2,"min_special":2}'
policy_root_password="Rt$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
"$standin" add-user "$work/state.json" C##TARVO_ROOT "$policy_root_password" "CREATE SESSION" \
  "CREATE USER" "ALTER USER" "DROP USER" "ALTER SYSTEM" "GRANT ANY ROLE" "GRANT ANY PRIVILEGE" \
  "SELECT ANY DICTIONARY"
cat >"$work/policy-root.json" <<JSON
{
  "connection_url": "{{username}}/{{password}}@$connect",
  "username": "C##TARVO_ROOT",
  "password": "$policy_root_password"
}
JSON
echo "-- without a policy the database refuses the generated password:"
if "$host" -plugin "$plugin" -log-level off init -config "@$work/policy-root.json" \
  create-user -creation "@$work/creation.sql" >"$work/refused.txt" 2>&1; then
  echo "demo: the default password passed the verify function" >&2
  exit 1
fi
grep -o 'ORA-28003: .*' "$work/refused.txt"
cat >"$work/policy.json" <<JSON
{
  "connection_url": "{{username}}/{{password}}@$connect",
  "username": "C##TARVO_ROOT",
  "password": "$policy_root_password",
  "password_length": 24,
  "password_min_upper": 2,
  "password_min_lower": 2,
  "password_min_digits": 2,
  "password_min_special": 2,
  "username_template": "C##demo_{{role_name}}_{{random 8}}"
}
JSON
echo "-- with two of each class, 24 characters, and names from C##demo_{{role_name}}_{{random 8}}:"
"$host" -plugin "$plugin" -log-level warn -show-shape \
  init -config "@$work/policy.json" \
  create-user -creation "@$work/creation.sql" -display-name "O'Brien; DROP" -role-name Read-Only \
  hold-session -connect "$connect" \
  revoke-user \
  expect-session-ended -timeout 10s \
  rotate-root -statements \
  'ALTER USER {{username}} IDENTIFIED BY {{password}} REPLACE {{old_password}}' \
  init -config last \
  create-user -creation "@$work/creation.sql" -role-name writer \
  revoke-user
if "$standin" show "$work/state.json" users | grep -q "\"password\": \"$policy_root_password\""; then
  echo "demo: the policy root password was not rotated" >&2
  exit 1
fi

echo "== the expiry fail-safe: the server's revocation never comes"
# A root with what the job needs granted directly (a scheduler job has no roles), blocks that run,
# and a user with a 1-minute expiration whose session stays open (its password keys satisfy the
# verify function switched on above).
failsafe_password="Fs$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
"$standin" add-user "$work/state.json" TARVO_FS "$failsafe_password" "CREATE SESSION" \
  "CREATE USER" "ALTER USER" "DROP USER" "ALTER SYSTEM" "GRANT ANY ROLE" "GRANT ANY PRIVILEGE" \
  "SELECT ANY DICTIONARY" "CREATE JOB" >/dev/null
cat >"$work/failsafe.json" <<JSON
{
  "connection_url": "{{username}}/{{password}}@$connect",
  "username": "TARVO_FS",
  "password": "$failsafe_password",
  "password_length": 24,
  "password_min_upper": 2,
  "password_min_lower": 2,
  "password_min_digits": 2,
  "password_min_special": 2,
  "expiry_failsafe": true,
  "expiry_failsafe_grace": "10m"
}
JSON
"$host" -plugin "$plugin" -log-level warn \
  init -config "@$work/failsafe.json" \
  create-user -creation "@$work/creation.sql" -display-name demo -role-name failsafe -ttl 1m \
  hold-session -connect "$connect" \
  expect-session-ended -timeout 60s >"$work/failsafe.txt" 2>&1 &
host_pid=$!
held=""
for _ in $(seq 1 100); do
  held=$("$standin" show "$work/state.json" sessions | grep -o '"username": "V_DEMO_FAILSAFE[^"]*"' |
    head -n 1 | sed -E 's/.*: "(.*)"/\1/') || true
  [ -n "$held" ] && break
  sleep 0.2
done
if [ -z "$held" ]; then
  echo "demo: the fail-safe user never logged in" >&2
  cat "$work/failsafe.txt" >&2
  exit 1
fi
echo "-- $held is logged in; its job:"
"$standin" show "$work/state.json" scheduler_jobs | grep -E '"(owner|job_name|start_date|state)"'
due=$(date -u -d '+12 minutes' '+%Y-%m-%d %H:%M:%S')
echo "-- no revocation is sent; the jobs due at $due (expiration + grace) run:"
"$standin" run-due "$work/state.json" --at "$due"
if ! wait "$host_pid"; then
  echo "demo: the held session was not ended" >&2
  cat "$work/failsafe.txt" >&2
  exit 1
fi
if "$standin" show "$work/state.json" users | grep -q "\"$held\""; then
  echo "demo: the fail-safe job left $held in place" >&2
  exit 1
fi
echo "-- $held is gone and its session was killed; the job dropped itself:"
"$standin" show "$work/state.json" scheduler_jobs
echo "== a sweep for orphans: accounts that hold the managed role and that no lease names"
sweep_root_password="Sw$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
"$standin" add-user "$work/state.json" SWEEP_ROOT "$sweep_root_password" "CREATE SESSION" \
  "CREATE USER" "ALTER USER" "DROP USER" "ALTER SYSTEM" "GRANT ANY ROLE" "GRANT ANY PRIVILEGE" \
  "SELECT ANY DICTIONARY"
"$standin" set "$work/state.json" roles \
  '{"DEMO_SWEEP": {"privileges": [], "admin": [], "created_by": "SWEEP_ROOT"}}'
cat >"$work/sweep.json" <<JSON
{
  "connection_url": "{{username}}/{{password}}@$connect",
  "username": "SWEEP_ROOT",
  "password": "$sweep_root_password",
  "managed_role": "demo_sweep",
  "password_length": 24,
  "password_min_upper": 2,
  "password_min_lower": 2,
  "password_min_digits": 2,
  "password_min_special": 2
}
JSON
"$host" -plugin "$plugin" -log-level warn \
  init -config "@$work/sweep.json" \
  create-user -creation "@$work/creation.sql" -role-name leased \
  create-user -creation "@$work/creation.sql" -role-name orphan >"$work/marked.txt"
grep 'created user' "$work/marked.txt"
# Both hold the managed role, which the plugin granted after the creation statements; the
# server still knows the first account's lease only.
grep -o 'created user [^ ]*' "$work/marked.txt" | head -1 | cut -d' ' -f3 >"$work/leases.txt"
"$host" -plugin "$plugin" -log-level warn \
  init -config "@$work/sweep.json" sweep sweep -revoke <"$work/leases.txt" | grep -E '^   (orphan|revoked|sweep)'
# The lease that the server still holds ends as usual.
"$host" -plugin "$plugin" -log-level warn \
  init -config "@$work/sweep.json" revoke-user -username "$(cat "$work/leases.txt")" |
  grep '^   revoked'

echo "== the stand-in database afterwards (passwords hidden)"
"$standin" show "$work/state.json" users | sed -E 's/("password": )"[^"]*"/\1"[hidden]"/'
if "$standin" show "$work/state.json" users | grep -q "\"password\": \"$root_password\""; then
  echo "demo: the root password was not rotated" >&2
  exit 1
fi
echo "== done: the root password changed, every created user is gone, the plugin has exited"
