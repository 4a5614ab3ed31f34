#!/usr/bin/env bash
# scripts/private-database.sh against a real MariaDB and unixODBC, in a temp folder of its own
# (data folder, loopback port, ODBCSYSINI): it writes only a data source of its own, tells
# which file lacks the driver, and records the same schema history as the setup wizard.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
script="$root/scripts/private-database.sh"
work=$(mktemp -d)
export ZABRN_DATA="$work/data" ODBCSYSINI="$work/odbc"
mkdir -p "$ODBCSYSINI"
failures=0 passes=0
check() {  # check NAME COMMAND...: one result line per check
  if "${@:2}"; then passes=$((passes + 1)); else echo "FAILED: $1" >&2; failures=$((failures + 1)); fi
}
cleanup() {
  mariadb-admin --no-defaults --socket="$ZABRN_DATA/mariadb.sock" -uroot shutdown >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# A loopback port below the ephemeral range that nothing listens on now.
while :; do
  port=$((20000 + RANDOM % 10000))
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
done
export ZABRN_DB_PORT=$port

# No MariaDB driver registered: the message names the file, nothing is set up.
: >"$ODBCSYSINI/odbcinst.ini"
"$script" >"$work/out" 2>&1
check "refused without a driver" test $? -ne 0
check "names the odbcinst.ini that lacks the driver" grep -q "registered in $ODBCSYSINI/odbcinst.ini" "$work/out"
check "nothing set up without a driver" test ! -e "$ZABRN_DATA"
cp /etc/odbcinst.ini "$ODBCSYSINI/odbcinst.ini"

# A data source "zabrn" that someone else wrote (as the setup wizard does) stays as it is.
printf '[ODBC Data Sources]\nzabrn=MariaDB\n\n[Zabrn]\nDriver=MariaDB Unicode\nDATABASE=ZabrnMixed\nSERVER=db.example\nUID=u\nPWD=p\n' \
  >"$ODBCSYSINI/odbc.ini"
cp "$ODBCSYSINI/odbc.ini" "$work/foreign.ini"
"$script" >"$work/out" 2>&1
check "refused over another data source" test $? -ne 0
check "names the data source and its file" grep -q "data source \"zabrn\" in $ODBCSYSINI/odbc.ini was not made" "$work/out"
check "says how to go on" grep -q "DSN=zabrn" "$work/out"
check "the other data source is unchanged" cmp -s "$ODBCSYSINI/odbc.ini" "$work/foreign.ini"
check "nothing set up over another data source" test ! -e "$ZABRN_DATA"
# As scripts/run.sh calls it when config.ini names the data source already: the collector
# uses that data source, so the script ends well, and still changes nothing.
"$script" --if-own >"$work/out" 2>&1
check "another data source in use is no failure" test $? -eq 0
check "says that the private server is not started" grep -q "the private MariaDB is not started" "$work/out"
check "the data source in use is unchanged" cmp -s "$ODBCSYSINI/odbc.ini" "$work/foreign.ini"
check "nothing set up beside a data source in use" test ! -e "$ZABRN_DATA"
rm "$ODBCSYSINI/odbc.ini"

# A first run sets everything up; its history is the wizard's: each patch, not the schema script.
expected=$(cd "$root/initdb" && ls -- *.sql | grep -vx base.sql)
history() {
  mariadb --no-defaults --socket="$ZABRN_DATA/mariadb.sock" -uroot -N zabrn -e 'SELECT `version` FROM `version` ORDER BY `version`'
}
"$script" >"$work/out" 2>&1
check "a first run succeeds" test $? -eq 0 || cat "$work/out" >&2
check "the patches are recorded, the schema script is not" test "$(history)" = "$expected"
check "the data source is marked as the script's own" grep -qx "Description=Zabrin private database of scripts/run.sh" "$ODBCSYSINI/odbc.ini"
check "the data source reaches the database" \
  sh -c 'echo "SELECT COUNT(*) FROM commit_marker" | isql -b zabrn >/dev/null'

# Again (as scripts/run.sh does once config.ini names the data source), and as a restart: its
# own data source is accepted, the history does not change.
"$script" --if-own >"$work/out" 2>&1
check "a second run succeeds" test $? -eq 0 || cat "$work/out" >&2
"$script" --restart >"$work/out" 2>&1
check "a restart succeeds" test $? -eq 0 || cat "$work/out" >&2
check "the history is unchanged" test "$(history)" = "$expected"

# A data source and history of an earlier version of the script (no Description, the schema
# script listed) are taken as its own and brought to today's form.
sed -i '/^Description=/d' "$ODBCSYSINI/odbc.ini"
mariadb --no-defaults --socket="$ZABRN_DATA/mariadb.sock" -uroot zabrn -e "INSERT INTO \`version\` (\`version\`) VALUES ('base.sql')"
"$script" >"$work/out" 2>&1
check "an earlier version's data source is taken" test $? -eq 0 || cat "$work/out" >&2
check "an earlier version's history is mended" test "$(history)" = "$expected"
check "the data source is marked again" grep -q "^Description=" "$ODBCSYSINI/odbc.ini"

echo "$passes passed, $failures failed"
test "$failures" -eq 0
