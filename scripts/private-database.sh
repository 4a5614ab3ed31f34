#!/usr/bin/env bash
# Sets up and starts the private MariaDB that scripts/run.sh gives a collector whose
# config.ini names no database: data in $ZABRN_DATA (/var/lib/zabrn), listening on
# 127.0.0.1:$ZABRN_DB_PORT (3307) and on $ZABRN_DATA/mariadb.sock, database zabrn with the
# schema of initdb/, and the ODBC data source "zabrn" in the system odbc.ini (the folder of
# ODBCSYSINI when set). Safe to run again: what exists is kept, a stopped server is started.
#
# --restart: stops the server if it runs, then does the same.
#
# The data source is written only when it is this script's own (its Description says so) or
# missing: a data source "zabrn" that someone else made, say the setup wizard, is left as it
# is, and the script stops before it changes anything, with status 1; with --if-own, which
# scripts/run.sh gives when config.ini names the data source already, with status 0, since
# the collector then uses that data source and needs no private server.
set -euo pipefail
restart=0 if_own=0
case "${1:-}" in
  "") ;;
  --restart) restart=1 ;;
  --if-own) if_own=1 ;;
  *) echo "usage: $0 [--restart | --if-own]" >&2; exit 2 ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
data=${ZABRN_DATA:-/var/lib/zabrn}
dbport=${ZABRN_DB_PORT:-3307}
dsn=zabrn
description="Zabrin private database of scripts/run.sh"
socket="$data/mariadb.sock"
private_marker="$data/private-database"
mysql=(mariadb --no-defaults --socket="$socket" -uroot --default-character-set=utf8mb4)

if [ "$restart" = 1 ] && [ ! -f "$private_marker" ]; then
  echo "No private database in $data: scripts/run.sh sets one up when config.ini names none." >&2
  exit 1
fi

# Everything that could refuse is checked before anything changes.
odbcini=$(odbcinst -j | awk -F': ' '/SYSTEM DATA SOURCES/ {print $2}')
odbcinstini=$(odbcinst -j | awk -F': ' '/^DRIVERS/ {print $2}')
driver=$(odbcinst -q -d 2>/dev/null | tr -d '[]' | grep -m1 -i mariadb || true)
if [ -z "$driver" ]; then
  echo "No MariaDB ODBC driver is registered in $odbcinstini, so the data source \"$dsn\" cannot be" >&2
  echo "written. Install odbc-mariadb (it registers the driver in /etc/odbcinst.ini); with ODBCSYSINI" >&2
  echo "set, copy /etc/odbcinst.ini into \$ODBCSYSINI." >&2
  exit 1
fi

# Prints the value of KEY in section [zabrn] of odbc.ini (names without regard to case, blanks
# around them trimmed, as unixODBC reads them); prints "present" for KEY "" when the section exists.
dsn_value() {
  [ -f "$odbcini" ] || return 0
  awk -v want="$(printf '%s' "$1" | tr '[:upper:]' '[:lower:]')" -v dsn="$dsn" '
    function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t\r]+$/, "", s); return s }
    /^[ \t]*\[/ { name = tolower(trim($0)); s = (name == "[" dsn "]"); if (s && want == "") { print "present"; exit } next }
    s { i = index($0, "="); if (i && tolower(trim(substr($0, 1, i - 1))) == want) { print trim(substr($0, i + 1)); exit } }' "$odbcini"
}
if [ -n "$(dsn_value "")" ] && [ "$(dsn_value Description)" != "$description" ]; then
  # Earlier versions of this script wrote the same section without a Description.
  if ! { [ -f "$private_marker" ] && [ -z "$(dsn_value Description)" ] && [ "$(dsn_value SERVER)" = 127.0.0.1 ] &&
         [ "$(dsn_value PORT)" = "$dbport" ] && [ "$(dsn_value DATABASE)" = zabrn ] && [ "$(dsn_value USER)" = zabrn ]; }; then
    if [ "$if_own" = 1 ]; then
      echo "The ODBC data source \"$dsn\" in $odbcini was not made by scripts/run.sh (server \"$(dsn_value SERVER)\"," \
           "database \"$(dsn_value DATABASE)\"): the collector uses it, and the private MariaDB is not started."
      exit 0
    fi
    cat >&2 <<EOF
The ODBC data source "$dsn" in $odbcini was not made by scripts/run.sh (server "$(dsn_value SERVER)",
database "$(dsn_value DATABASE)"), and is left as it is. To run the collector on the database it
names, set the collector's connection string to DSN=$dsn (key conn of section [zabdb] in
config.ini, or "Configure Zabrin now" of the setup wizard) and run scripts/run.sh again. To set up
the private database beside it instead, give scripts/run.sh a data source folder of its own:
ODBCSYSINI=/path/to/folder, holding a copy of /etc/odbcinst.ini.
EOF
    exit 1
  fi
fi

mkdir -p "$data"
chmod 700 "$data"
user_opt=()
[ "$(id -u)" -eq 0 ] && user_opt=(--user=root)
ping() { mariadb-admin --no-defaults --socket="$socket" -uroot ping >/dev/null 2>&1; }
if [ "$restart" = 1 ] && ping; then
  echo "Stopping the private MariaDB"
  # Waits until the server has ended.
  mariadb-admin --no-defaults --socket="$socket" -uroot shutdown
fi
if [ ! -d "$data/mariadb/mysql" ]; then
  echo "Creating the private database in $data/mariadb"
  mariadb-install-db --no-defaults --datadir="$data/mariadb" "${user_opt[@]}" \
    --auth-root-authentication-method=socket --skip-test-db >/dev/null
fi
if ! ping; then
  echo "Starting the private MariaDB on 127.0.0.1:$dbport"
  setsid mariadbd --no-defaults --datadir="$data/mariadb" "${user_opt[@]}" --socket="$socket" \
    --port="$dbport" --bind-address=127.0.0.1 --skip-log-bin --log-error="$data/mariadb.err" \
    --pid-file="$data/mariadb.pid" </dev/null >/dev/null 2>&1 &
  for _ in $(seq 1 60); do
    ping && break
    sleep 0.5
  done
  ping || { echo "The private MariaDB did not start; see $data/mariadb.err" >&2; exit 1; }
fi
umask 077
[ -s "$data/db-password" ] || head -c 24 /dev/urandom | base64 | tr -d '/+=' > "$data/db-password"
password=$(cat "$data/db-password")
"${mysql[@]}" <<SQL
CREATE DATABASE IF NOT EXISTS zabrn;
CREATE USER IF NOT EXISTS 'zabrn'@'127.0.0.1' IDENTIFIED BY '$password';
ALTER USER 'zabrn'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL ON zabrn.* TO 'zabrn'@'127.0.0.1';
SQL
# The schema, then each patch that table version does not list yet, recorded there: the
# history that the setup wizard gives a database too (the schema script itself is not listed).
# Every script can run on any earlier state of the schema, so the schema script's run on an
# existing database changes nothing.
"${mysql[@]}" zabrn < "$root/initdb/base.sql"
for patch in "$root"/initdb/*.sql; do
  name=$(basename "$patch")
  [ "$name" = base.sql ] && continue
  if [ -z "$("${mysql[@]}" -N zabrn -e "SELECT 1 FROM \`version\` WHERE \`version\`='$name'")" ]; then
    "${mysql[@]}" zabrn < "$patch"
    "${mysql[@]}" zabrn -e "INSERT IGNORE INTO \`version\` (\`version\`) VALUES ('$name');"
  fi
done
# Earlier versions of this script listed the schema script itself.
"${mysql[@]}" zabrn -e "DELETE FROM \`version\` WHERE \`version\`='base.sql';"

# The data source "zabrn", replaced as a whole section. The file holds the password: readable
# by its owner only.
touch "$odbcini"
awk -v dsn="[$dsn]" 'BEGIN{skip=0}
  /^[ \t]*\[/ { t = $0; gsub(/^[ \t]+|[ \t\r]+$/, "", t); skip = (tolower(t) == dsn) } !skip' "$odbcini" > "$odbcini.new"
cat >> "$odbcini.new" <<INI
[$dsn]
Description=$description
Driver=$driver
SERVER=127.0.0.1
PORT=$dbport
DATABASE=zabrn
USER=zabrn
PASSWORD=$password
CHARSET=utf8mb4
INI
chmod 600 "$odbcini.new"
mv "$odbcini.new" "$odbcini"
touch "$private_marker"
