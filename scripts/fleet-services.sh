# The fleet's servers for scripts and benchmarks: a Mosquitto broker and a
# throw-away PostgreSQL cluster (initdb + pg_ctl) under a folder of the build
# tree, each on a free loopback port. Source it from bash:
#
#   . scripts/fleet-services.sh
#   fleet_services_start build          # or: fleet_services_start build DIR
#   trap fleet_services_stop EXIT
#   build/fleet/collector/lumetra-collector $(fleet_collector_args) &
#
# After the start: fleet_dir, fleet_broker_port, fleet_db_port, fleet_db_name,
# fleet_db_user, fleet_db_password_file (mode 0600, owned by the caller).
# Run as root, the servers run as "nobody" (PostgreSQL refuses root).
# fleet_services_stop stops both and removes the folder.

_fleet_as_service() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
  else
    "$@"
  fi
}

# A port nothing listens on now.
_fleet_free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$(( 20000 + RANDOM % 40000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

_fleet_wait_port() {
  local port=$1 what=$2
  for _ in $(seq 1 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "fleet-services: $what did not start on port $port" >&2
  return 1
}

_fleet_pg_bin() {
  local d
  d=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
  [ -n "$d" ] && echo "$d" || dirname "$(command -v initdb)"
}

# fleet_services_start BUILD [DIR]
fleet_services_start() {
  local build=$1
  fleet_dir=${2:-$build/fleet-run}
  local pgbin
  pgbin=$(_fleet_pg_bin)
  if ! command -v mosquitto >/dev/null && [ ! -x /usr/sbin/mosquitto ]; then
    echo "fleet-services: mosquitto is not installed (scripts/setup.sh installs it)" >&2
    return 1
  fi
  if [ ! -x "$pgbin/initdb" ]; then
    echo "fleet-services: PostgreSQL's initdb is not installed (scripts/setup.sh installs it)" >&2
    return 1
  fi
  rm -rf "$fleet_dir"
  mkdir -p "$fleet_dir"
  fleet_dir=$(cd "$fleet_dir" && pwd)
  # As root the servers run as nobody, who must reach the folder; a build
  # tree under a private home folder is out of its reach.
  if [ "$(id -u)" -eq 0 ] && ! setpriv --reuid=nobody --regid=nogroup --clear-groups -- test -x "$fleet_dir"; then
    rmdir "$fleet_dir"
    fleet_dir=$(mktemp -d /tmp/lw-fleet-XXXXXX)
    echo "fleet-services: nobody cannot reach the build tree; the servers run under $fleet_dir" >&2
  fi
  mkdir -p "$fleet_dir/broker/persist" "$fleet_dir/pg"
  chmod 755 "$fleet_dir" "$fleet_dir/broker" "$fleet_dir/pg"
  [ "$(id -u)" -eq 0 ] && chown nobody:nogroup "$fleet_dir/broker" "$fleet_dir/broker/persist" "$fleet_dir/pg"

  # The broker: anonymous on loopback, queues kept for a collector that is away.
  fleet_broker_port=$(_fleet_free_port) || return 1
  cat > "$fleet_dir/broker/mosquitto.conf" <<EOF
listener $fleet_broker_port 127.0.0.1
allow_anonymous true
persistence true
persistence_location $fleet_dir/broker/persist/
max_queued_messages 1000000
log_dest file $fleet_dir/broker/mosquitto.log
EOF
  local mosquitto
  mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
  # Started straight from this shell, so that its pid is the broker's own.
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$mosquitto" -c "$fleet_dir/broker/mosquitto.conf" \
      >/dev/null 2>&1 &
  else
    "$mosquitto" -c "$fleet_dir/broker/mosquitto.conf" >/dev/null 2>&1 &
  fi
  fleet_broker_pid=$!
  _fleet_wait_port "$fleet_broker_port" mosquitto || return 1

  # The cluster: passwords for every login, a random one each time.
  fleet_db_port=$(_fleet_free_port) || return 1
  fleet_db_name=lumetra_fleet
  fleet_db_user=lumetra_collector
  local super db_password
  super=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
  db_password=$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')
  printf '%s\n' "$super" > "$fleet_dir/pg/pwfile"
  chmod 644 "$fleet_dir/pg/pwfile"
  _fleet_as_service "$pgbin/initdb" -D "$fleet_dir/pg/data" -U postgres --pwfile "$fleet_dir/pg/pwfile" \
    -A scram-sha-256 -E UTF8 --locale=C -N > "$fleet_dir/pg/initdb.log" 2>&1 || {
    echo "fleet-services: initdb failed (see $fleet_dir/pg/initdb.log)" >&2
    return 1
  }
  rm -f "$fleet_dir/pg/pwfile"
  cat >> "$fleet_dir/pg/data/postgresql.conf" <<EOF
port = $fleet_db_port
listen_addresses = '127.0.0.1'
unix_socket_directories = ''
EOF
  _fleet_as_service "$pgbin/pg_ctl" -D "$fleet_dir/pg/data" -l "$fleet_dir/pg/postgres.log" -w -t 60 start \
    >/dev/null || {
    echo "fleet-services: PostgreSQL did not start (see $fleet_dir/pg/postgres.log)" >&2
    return 1
  }
  local pgpass="$fleet_dir/pg/super.pgpass"
  printf '127.0.0.1:%s:*:postgres:%s\n' "$fleet_db_port" "$super" > "$pgpass"
  chmod 600 "$pgpass"
  PGPASSFILE=$pgpass "$pgbin/psql" -q -h 127.0.0.1 -p "$fleet_db_port" -U postgres -d postgres \
    -v ON_ERROR_STOP=1 >/dev/null <<EOF || { echo "fleet-services: cannot create the database" >&2; return 1; }
CREATE ROLE $fleet_db_user LOGIN PASSWORD '$db_password';
CREATE DATABASE $fleet_db_name OWNER $fleet_db_user ENCODING 'UTF8' TEMPLATE template0;
EOF
  fleet_db_password_file="$fleet_dir/collector.pass"
  (umask 077 && printf '%s\n' "$db_password" > "$fleet_db_password_file")
  echo "fleet-services: mosquitto on 127.0.0.1:$fleet_broker_port, PostgreSQL on 127.0.0.1:$fleet_db_port" \
       "(database $fleet_db_name, user $fleet_db_user), under $fleet_dir" >&2
}

# The collector's options for these servers.
fleet_collector_args() {
  echo --broker-host 127.0.0.1 --broker-port "$fleet_broker_port" \
       --database-host 127.0.0.1 --database-port "$fleet_db_port" --database-name "$fleet_db_name" \
       --database-user "$fleet_db_user" --database-password-file "$fleet_db_password_file" \
       --database-sslmode disable
}

fleet_services_stop() {
  [ -n "${fleet_dir:-}" ] || return 0
  local pgbin
  pgbin=$(_fleet_pg_bin)
  if [ -f "$fleet_dir/pg/data/postmaster.pid" ]; then
    _fleet_as_service "$pgbin/pg_ctl" -D "$fleet_dir/pg/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  if [ -n "${fleet_broker_pid:-}" ]; then
    kill "$fleet_broker_pid" 2>/dev/null || true
    wait "$fleet_broker_pid" 2>/dev/null || true
  fi
  rm -rf "$fleet_dir"
  fleet_dir=
  fleet_broker_pid=
}
