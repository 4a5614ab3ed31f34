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

"$root/scripts/deps.sh"
config="$home/config.ini"

if [ "$restart_database" = 1 ]; then
  ZABRN_DATA="$data" ZABRN_DB_PORT="$dbport" "$root/scripts/private-database.sh" --restart
  echo "The private MariaDB runs on 127.0.0.1:$dbport (socket $data/mariadb.sock)."
  exit 0
fi

# A build folder of its own, without tests and benchmarks.
export ZABRN_BUILD_DIR=${ZABRN_BUILD_DIR:-$root/build-run}
"$root/scripts/build.sh" -DZABRN_TESTS=OFF -DZABRN_BENCHMARKS=OFF
cmake --install "$ZABRN_BUILD_DIR" --prefix "$home" >/dev/null

configured_conn=""
if [ -f "$config" ]; then
  configured_conn=$(awk -F= 'tolower($0) ~ /^[ \t]*\[zabdb\]/ {s=1; next} /^[ \t]*\[/ {s=0}
                             s && tolower($1) ~ /^[ \t]*conn[ \t]*$/ {sub(/^[^=]*=[ \t]*/, ""); print; exit}' "$config")
fi

if [ -z "$configured_conn" ] || [ -f "$data/private-database" ]; then
  # A connection string that config.ini has already names the data source that the collector
  # uses: the private server only while that data source is the private one.
  if_own=()
  [ -n "$configured_conn" ] && if_own=(--if-own)
  ZABRN_DATA="$data" ZABRN_DB_PORT="$dbport" "$root/scripts/private-database.sh" "${if_own[@]}"
  conn="Provider=MSDASQL.1;Persist Security Info=False;Data Source=$dsn"
  if [ ! -f "$config" ]; then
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

echo "Running $home/zabrnsvc (errors: $home/error.log); Ctrl-C stops it."
exec "$home/zabrnsvc"
