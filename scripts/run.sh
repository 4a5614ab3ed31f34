#!/usr/bin/env bash
# Installs, builds and runs the Zabrin collector in the foreground (Ctrl-C stops it after
# writing what is pending).
#
# The programs are installed into $ZABRN_HOME (/opt/zabrn), beside their config.ini, with
# what the setup wizard gives the installation its own database and web server with
# (default/ templates, mysql/bin/, apache/bin/, zbwu/index.php; files it rendered stay). When
# that config.ini names no database (key conn of section zabdb), a private MariaDB is set up
# and started: data in $ZABRN_DATA (/var/lib/zabrn), listening on 127.0.0.1:$ZABRN_DB_PORT
# (3307), reached through the ODBC data source "zabrn". Safe to run again: what exists is
# kept, a stopped private server is started again.
#
# Settings for a new config.ini: ZABRN_PORT (UDP port, 514), ZABRN_FILTER, ZABRN_DROP and
# ZABRN_HTTP (the firewall's priority texts of its three kinds of record), ZABRN_WANIF.
# ZABRN_JOBS limits the cores of the build.
#
# --restart-database: restarts the private MariaDB only (stops it if it runs, starts it
# again) and ends, without building or running a collector.
set -euo pipefail
restart_database=0
case "${1:-}" in
  "") ;;
  --restart-database) restart_database=1 ;;
  *) echo "usage: $0 [--restart-database]" >&2; exit 2 ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
home=${ZABRN_HOME:-/opt/zabrn}
data=${ZABRN_DATA:-/var/lib/zabrn}
dbport=${ZABRN_DB_PORT:-3307}
dsn=zabrn
socket="$data/mariadb.sock"

"$root/scripts/deps.sh"
config="$home/config.ini"
private_marker="$data/private-database"

if [ "$restart_database" = 1 ]; then
  if [ ! -f "$private_marker" ]; then
    echo "No private database in $data: scripts/run.sh sets one up when config.ini names none." >&2
    exit 1
  fi
  if mariadb-admin --no-defaults --socket="$socket" -uroot ping >/dev/null 2>&1; then
    echo "Stopping the private MariaDB"
    # Waits until the server has ended.
    mariadb-admin --no-defaults --socket="$socket" -uroot shutdown
  fi
else
  # A build folder of its own, without tests and benchmarks.
  export ZABRN_BUILD_DIR=${ZABRN_BUILD_DIR:-$root/build-run}
  "$root/scripts/build.sh" -DZABRN_TESTS=OFF -DZABRN_BENCHMARKS=OFF
  cmake --install "$ZABRN_BUILD_DIR" --prefix "$home" >/dev/null
fi

configured_conn=""
if [ -f "$config" ]; then
  configured_conn=$(awk -F= 'tolower($0) ~ /^[ \t]*\[zabdb\]/ {s=1; next} /^[ \t]*\[/ {s=0}
                             s && tolower($1) ~ /^[ \t]*conn[ \t]*$/ {sub(/^[^=]*=[ \t]*/, ""); print; exit}' "$config")
fi

if [ -z "$configured_conn" ] || [ -f "$private_marker" ]; then
  mkdir -p "$data"
  chmod 700 "$data"
  user_opt=()
  [ "$(id -u)" -eq 0 ] && user_opt=(--user=root)
  if [ ! -d "$data/mariadb/mysql" ]; then
    echo "Creating the private database in $data/mariadb"
    mariadb-install-db --no-defaults --datadir="$data/mariadb" "${user_opt[@]}" \
      --auth-root-authentication-method=socket --skip-test-db >/dev/null
  fi
  if ! mariadb-admin --no-defaults --socket="$socket" -uroot ping >/dev/null 2>&1; then
    echo "Starting the private MariaDB on 127.0.0.1:$dbport"
    setsid mariadbd --no-defaults --datadir="$data/mariadb" "${user_opt[@]}" --socket="$socket" \
      --port="$dbport" --bind-address=127.0.0.1 --skip-log-bin --log-error="$data/mariadb.err" \
      --pid-file="$data/mariadb.pid" </dev/null >/dev/null 2>&1 &
    for _ in $(seq 1 60); do
      mariadb-admin --no-defaults --socket="$socket" -uroot ping >/dev/null 2>&1 && break
      sleep 0.5
    done
    mariadb-admin --no-defaults --socket="$socket" -uroot ping >/dev/null 2>&1 || {
      echo "The private MariaDB did not start; see $data/mariadb.err" >&2; exit 1; }
  fi
  umask 077
  [ -s "$data/db-password" ] || head -c 24 /dev/urandom | base64 | tr -d '/+=' > "$data/db-password"
  password=$(cat "$data/db-password")
  mariadb --no-defaults --socket="$socket" -uroot <<SQL
CREATE DATABASE IF NOT EXISTS zabrn;
CREATE USER IF NOT EXISTS 'zabrn'@'127.0.0.1' IDENTIFIED BY '$password';
ALTER USER 'zabrn'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL ON zabrn.* TO 'zabrn'@'127.0.0.1';
SQL
  mariadb --no-defaults --socket="$socket" -uroot zabrn < "$root/initdb/base.sql"
  mariadb --no-defaults --socket="$socket" -uroot zabrn -e "INSERT IGNORE INTO \`version\` (\`version\`) VALUES ('base.sql');"

  # The data source "zabrn" in the system odbc.ini, replaced as a whole section. The file
  # holds the password: readable by its owner only.
  odbcini="$(odbcinst -j | awk -F': ' '/SYSTEM DATA SOURCES/ {print $2}')"
  driver=$(odbcinst -q -d | tr -d '[]' | grep -m1 -i mariadb)
  touch "$odbcini"
  awk -v dsn="[$dsn]" 'BEGIN{skip=0} /^\[/ {skip = ($0 == dsn)} !skip' "$odbcini" > "$odbcini.new"
  cat >> "$odbcini.new" <<INI
[$dsn]
Driver=$driver
SERVER=127.0.0.1
PORT=$dbport
DATABASE=zabrn
USER=zabrn
PASSWORD=$password
INI
  chmod 600 "$odbcini.new"
  mv "$odbcini.new" "$odbcini"
  touch "$private_marker"

  conn="Provider=MSDASQL.1;Persist Security Info=False;Data Source=$dsn"
  if [ "$restart_database" = 1 ]; then
    :  # config.ini stays as it is
  elif [ ! -f "$config" ]; then
    cat > "$config" <<INI
[daemon]
filter=${ZABRN_FILTER:-}
http=${ZABRN_HTTP:-}
drop=${ZABRN_DROP:-}
port=${ZABRN_PORT:-514}
buffer=131072
save=1000
wanif=${ZABRN_WANIF:-}
ignore=
[zabdb]
conn=$conn
INI
    echo "Wrote $config; set the firewall's priority texts there (section daemon)."
  elif [ -z "$configured_conn" ]; then
    # Keep the file; put conn into its [zabdb] section (added at the end when missing).
    awk -v conn="conn=$conn" '
      /^[ \t]*\[/ { if (s && !done) { print conn; done=1 } s = (tolower($0) ~ /^[ \t]*\[zabdb\]/) ; print; next }
      s && tolower($0) ~ /^[ \t]*conn[ \t]*=/ { if (!done) { print conn; done=1 } next }
      { print }
      END { if (!done) { if (!s) print "[zabdb]"; print conn } }' "$config" > "$config.new"
    mv "$config.new" "$config"
    echo "Set the private database's connection in $config."
  fi
fi

if [ "$restart_database" = 1 ]; then
  echo "The private MariaDB runs on 127.0.0.1:$dbport (socket $socket)."
  exit 0
fi
echo "Running $home/zabrnsvc (errors: $home/error.log); Ctrl-C stops it."
exec "$home/zabrnsvc"
