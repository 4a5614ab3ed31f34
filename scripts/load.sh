#!/usr/bin/env bash
# A whole-program load run: a private MariaDB, the collector zabrnsvc beside its own
# config.ini, and zabrn_load sending realistic firewall records to it over loopback. Prints
# the sustained send rate and the records lost; exits 0 when none were lost.
#
#   scripts/load.sh                      2,000,000 records at 200,000 records/s
#   LOAD_COUNT=500000 LOAD_RATE=0 scripts/load.sh   (0: as fast as possible)
#   LOAD_COLLECTORS=5 LOAD_COUNT=1000000 LOAD_RATE=100000 scripts/load.sh
#                                        five collectors metering the same stream into one
#                                        database: their sums must add up, and any lock
#                                        conflict they report is counted
#   LOAD_KEYS=50000 LOAD_RATE=60000 scripts/load.sh
#                                        a large network: 50,000 distinct connection rows
#                                        per minute instead of 4,000
#   LOAD_SHAPE=one-destination LOAD_KEYS=50000 LOAD_RATE=150000 LOAD_CPU=3 scripts/load.sh
#                                        50,000 clients of one server (also one-source,
#                                        one-port, consecutive; mix is the default)
#   LOAD_SHAPE=one-source-users LOAD_KEYS=20000 LOAD_RATE=150000 LOAD_CPU=3 scripts/load.sh
#                                        20,000 users behind one address (a terminal server
#                                        or a proxy), all to one server and port
#   LOAD_AWAY=1 ...                      the database is stopped while the records are sent,
#                                        and started again afterwards
#
# Environment: LOAD_COUNT, LOAD_RATE, LOAD_SETTLE (seconds to wait for the last flushes, 20),
# LOAD_SAVE (the collector's flush period in ms, 1000), LOAD_COLLECTORS (1), LOAD_CAPTURE=1 (give
# each collector a syslog/ folder, so that it writes the capture file), LOAD_CPU (run the
# collectors on these CPUs only, as taskset -c takes them, e.g. 3; the database and the sender
# then run on the others), LOAD_KEYS (distinct
# connection rows of the mix, 4000), LOAD_SHAPE (how they spread: mix, one-destination,
# one-source, one-port, consecutive, one-source-users), LOAD_AWAY=1 (stop the database once the sender has
# read its table, send, then start it again), ZABRN_BUILD_DIR (build/),
# KEEP_LOAD_DIR=1 to keep the temp folder (logs, data) for a look afterwards.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZABRN_BUILD_DIR:-$root/build}
count=${LOAD_COUNT:-2000000}
rate=${LOAD_RATE:-200000}
settle=${LOAD_SETTLE:-20}
save=${LOAD_SAVE:-1000}
collectors=${LOAD_COLLECTORS:-1}
keys=${LOAD_KEYS:-4000}
shape=${LOAD_SHAPE:-mix}
away=${LOAD_AWAY:-0}
driver=${ZABRN_ODBC_DRIVER:-/usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so}

for tool in mariadbd mariadb-install-db mariadb mariadb-admin ss; do
  command -v "$tool" >/dev/null || { echo "load.sh: $tool is missing (scripts/deps.sh installs it)" >&2; exit 2; }
done
[ -r "$driver" ] || { echo "load.sh: MariaDB Connector/ODBC not found at $driver" >&2; exit 2; }

# Build only the two programs of the run; an existing build folder keeps its settings.
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target zabrnsvc zabrn_load >/dev/null

work=$(mktemp -d /tmp/zabrn-load.XXXXXX)
db_pid=""
svc_pids=()
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  for pid in "${svc_pids[@]}"; do
    kill -0 "$pid" 2>/dev/null || continue
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  if [ -n "$db_pid" ] && kill -0 "$db_pid" 2>/dev/null; then
    kill -TERM "$db_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$db_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$db_pid" 2>/dev/null || true
  fi
  wait 2>/dev/null || true
  if [ "${KEEP_LOAD_DIR:-0}" = 1 ]; then
    echo "load.sh: kept $work"
  else
    rm -rf "$work"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A port that nothing on this host listens on (TCP or UDP), from a random start.
free_port() {
  local proto=$1 port used
  used=$(ss -Hln"$proto" | awk '{print $5}' | sed 's/.*://' | sort -u)
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 40000))
    grep -qx "$port" <<<"$used" || { echo "$port"; return 0; }
  done
  echo "load.sh: no free $proto port found" >&2
  return 1
}

# --- the private MariaDB --------------------------------------------------------------------
db_port=$(free_port t)
user_opt=()
[ "$(id -u)" -eq 0 ] && user_opt=(--user=root)
echo "load.sh: private MariaDB on 127.0.0.1:$db_port (in $work)"
mariadb-install-db --no-defaults --datadir="$work/db" "${user_opt[@]}" \
  --auth-root-authentication-method=normal --skip-test-db >"$work/install.log" 2>&1 ||
  { echo "load.sh: mariadb-install-db failed:" >&2; tail -20 "$work/install.log" >&2; exit 2; }
# With LOAD_CPU, the database and the sender run on the other cores: the collectors' core is
# theirs alone.
off_pin=()
if [ -n "${LOAD_CPU:-}" ]; then
  other_cpus=$(awk -v use="$LOAD_CPU" -v n="$(nproc --all)" 'BEGIN {
    k = split(use, parts, ",")
    for (i = 1; i <= k; i++) {
      if (split(parts[i], r, "-") == 2) { for (c = r[1] + 0; c <= r[2] + 0; c++) taken[c] = 1 } else taken[parts[i] + 0] = 1
    }
    for (c = 0; c < n; c++) if (!(c in taken)) out = out (out == "" ? "" : ",") c
    print out
  }')
  [ -n "$other_cpus" ] && off_pin=(taskset -c "$other_cpus")
fi
start_db() {
  "${off_pin[@]}" mariadbd --no-defaults --datadir="$work/db" "${user_opt[@]}" --socket="$work/db.sock" \
    --port="$db_port" --bind-address=127.0.0.1 --skip-name-resolve --skip-log-bin \
    --innodb-buffer-pool-size=256M --log-error="$work/db.err" --pid-file="$work/db.pid" \
    </dev/null >/dev/null 2>&1 &
  db_pid=$!
  for _ in $(seq 1 120); do
    mariadb-admin --no-defaults --socket="$work/db.sock" -uroot ping >/dev/null 2>&1 && break
    kill -0 "$db_pid" 2>/dev/null || break
    sleep 0.25
  done
  mariadb-admin --no-defaults --socket="$work/db.sock" -uroot ping >/dev/null 2>&1 ||
    { echo "load.sh: MariaDB did not start:" >&2; tail -20 "$work/db.err" >&2; exit 2; }
}
stop_db() {
  kill -TERM "$db_pid"
  for _ in $(seq 1 300); do kill -0 "$db_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$db_pid" 2>/dev/null && { echo "load.sh: MariaDB did not stop within 30 s" >&2; exit 2; }
  wait "$db_pid" 2>/dev/null || true
}
start_db

password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
mariadb --no-defaults --socket="$work/db.sock" -uroot <<SQL
CREATE DATABASE zabrn;
CREATE USER 'zabrn'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL ON zabrn.* TO 'zabrn'@'127.0.0.1';
SQL
mariadb --no-defaults --socket="$work/db.sock" -uroot zabrn <"$root/initdb/base.sql"

# --- ODBC: a driver and a data source of our own --------------------------------------------
mkdir -m 700 "$work/odbc"
cat >"$work/odbc/odbcinst.ini" <<INI
[MariaDB]
Description=MariaDB Connector/ODBC
Driver=$driver
INI
(
  umask 077
  cat >"$work/odbc/odbc.ini" <<INI
[zabrn_load]
Driver=MariaDB
SERVER=127.0.0.1
PORT=$db_port
DATABASE=zabrn
USER=zabrn
PASSWORD=$password
INI
)
export ODBCSYSINI="$work/odbc" ODBCINI="$work/odbc/odbc.ini"

# --- the collectors ---------------------------------------------------------------------------
ports=()
for i in $(seq 1 "$collectors"); do
  udp_port=$(free_port u)
  while [[ " ${ports[*]} " == *" $udp_port "* ]]; do udp_port=$(free_port u); done
  svc="$work/svc$i"
  mkdir "$svc"
  cp "$build/bin/zabrnsvc" "$svc/"
  cat >"$svc/config.ini" <<INI
[daemon]
filter=6
drop=4
http=5
port=$udp_port
buffer=8192
save=$save
wanif=wan1
ignore=
[zabdb]
conn=DSN=zabrn_load
[wan]
203.0.113.1=WAN1
INI
  [ "${LOAD_CAPTURE:-0}" = 1 ] && mkdir "$svc/syslog"
  pin=()
  [ -n "${LOAD_CPU:-}" ] && pin=(taskset -c "$LOAD_CPU")
  "${pin[@]}" "$svc/zabrnsvc" </dev/null >"$svc/stdout.log" 2>"$svc/stderr.log" &
  svc_pids+=($!)
  ports+=("$udp_port")
  for _ in $(seq 1 100); do
    ss -Hlun "sport = :$udp_port" | grep -q . && break
    kill -0 "${svc_pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  ss -Hlun "sport = :$udp_port" | grep -q . ||
    { echo "load.sh: zabrnsvc is not listening on UDP $udp_port:" >&2; cat "$svc/stderr.log" >&2; exit 2; }
  echo "load.sh: zabrnsvc (pid ${svc_pids[-1]}) listens on UDP 127.0.0.1:$udp_port, flushing every $save ms"
done

# --- the run ------------------------------------------------------------------------------------
# CPU time (user + system, in clock ticks) of each collector's receiving thread: its main
# thread, which reads the socket, parses and aggregates.
thread_ticks() {
  local pid
  for pid in "${svc_pids[@]}"; do awk '{print $14 + $15}' "/proc/$pid/task/$pid/stat" 2>/dev/null || echo 0; done
}
# Waits until the sender has printed a line that starts with the text.
wait_for_line() {
  for _ in $(seq 1 3000); do
    grep -q "^$1" "$work/load.out" 2>/dev/null && return 0
    kill -0 "$load_pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

load_rc=0
port_list=$(IFS=,; echo "${ports[*]}")
: >"$work/load.out"  # there before tail looks for it
"${off_pin[@]}" "$build/bin/zabrn_load" --host 127.0.0.1 --port "$port_list" --conn "DSN=zabrn_load" \
  --count "$count" --rate "$rate" --settle "$settle" --keys "$keys" --shape "$shape" \
  --wait-for "$work/send" >"$work/load.out" 2>&1 &
load_pid=$!
tail -n +1 -f --pid="$load_pid" "$work/load.out" &
tail_pid=$!
if wait_for_line "waiting for"; then
  if [ "$away" = 1 ]; then
    stop_db
    echo "load.sh: the database is stopped while the records are sent"
  fi
  mapfile -t ticks_before < <(thread_ticks)
  send_start=$(date +%s.%N)
  touch "$work/send"
  if wait_for_line "sent:"; then
    mapfile -t ticks_after < <(thread_ticks)
    send_end=$(date +%s.%N)
    for i in $(seq 1 "$collectors"); do
      awk -v t="$(( ticks_after[i - 1] - ticks_before[i - 1] ))" -v hz="$(getconf CLK_TCK)" \
        -v s="$(awk -v a="$send_start" -v b="$send_end" 'BEGIN{print b - a}')" -v i="$i" -v away="$away" \
        'BEGIN{printf "zabrnsvc %d receiving thread: %.2f s CPU over %.1f s of sending (%.0f%%)%s\n",
               i, t / hz, s, (s > 0 ? 100 * t / hz / s : 0), (away == 1 ? ", the database away" : "")}'
    done
  fi
  if [ "$away" = 1 ]; then
    start_db
    echo "load.sh: the database is back"
  fi
fi
wait "$load_pid" || load_rc=$?
wait "$tail_pid" || true  # the sender's last lines

svc_rc=0
for i in $(seq 1 "$collectors"); do
  pid=${svc_pids[$((i - 1))]}
  svc="$work/svc$i"
  # The collector's CPU time over the run (user + system, clock ticks of /proc/PID/stat).
  if [ -r "/proc/$pid/stat" ]; then
    ticks=$(awk '{print $14 + $15}' "/proc/$pid/stat")
    echo "zabrnsvc $i CPU time: $(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN{printf "%.2f", t / hz}') s"
  fi
  kill -TERM "$pid"
  rc=0
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    echo "load.sh: zabrnsvc $i did not stop within 30 s of SIGTERM" >&2
    rc=1
  else
    wait "$pid" || rc=$?
  fi
  [ "$rc" -eq 0 ] || { echo "load.sh: zabrnsvc $i ended with status $rc" >&2; svc_rc=1; }
  if [ -s "$svc/stderr.log" ]; then
    echo "zabrnsvc $i reported:"
    sed 's/^/  /' "$svc/stderr.log" | head -20
  fi
  if [ -s "$svc/error.log" ]; then
    echo "zabrnsvc $i error.log: $(wc -l <"$svc/error.log") lines, first ones:"
    head -5 "$svc/error.log" | cut -c1-200 | sed 's/^/  /'
  fi
  if [ -d "$svc/syslog" ]; then
    echo "zabrnsvc $i capture file: $(cat "$svc/syslog"/*.txt | wc -l) lines"
  fi
done
svc_pids=()
conflicts=$(cat "$work"/svc*/stderr.log | grep -ci 'deadlock\|lock wait' || true)
echo "lock conflicts reported by the collectors: $conflicts"
# The server's own count: deadlocks it broke (whether or not a retry then succeeded).
mariadb --no-defaults --socket="$work/db.sock" -uroot -N -e \
  "SHOW GLOBAL STATUS WHERE Variable_name IN ('Innodb_deadlocks', 'Innodb_row_lock_waits')" |
  awk '{print "server: " $1 " " $2}'
rows=$(mariadb --no-defaults --socket="$work/db.sock" -uroot -N zabrn -e 'SELECT COUNT(*) FROM `filter`')
echo "table filter: $rows rows after the collectors stopped"

if [ "$load_rc" -ne 0 ] || [ "$svc_rc" -ne 0 ]; then
  exit 1
fi
