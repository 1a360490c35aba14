#!/usr/bin/env bash
# A throw-away SMB server for the tests: Debian's smbd on loopback only, with
# a configuration, state and share of its own below one folder.
#
#   smb_server.sh start <folder> <port> <user> <share path>   (password on stdin)
#   smb_server.sh stop  <folder>
#   smb_server.sh pause <folder>    stops smbd but keeps the folder
#   smb_server.sh resume <folder>   starts it again with the same setup
#
# The user must exist as a local account; the password is read from standard
# input and handed to smbpasswd the same way, never on a command line.
set -euo pipefail

cmd="$1"; dir="$2"
conf="$dir/smb.conf"

start_smbd() {
  smbd --daemon --configfile="$conf" </dev/null >/dev/null 2>&1
  for _ in $(seq 1 100); do
    if [ -n "$(pidfile)" ] && ss -ltn 2>/dev/null | grep -q ":$(cat "$dir/port") "; then return 0; fi
    sleep 0.05
  done
  echo "smbd did not start; log:" >&2
  tail -n 20 "$dir/log.smbd" >&2 || true
  return 1
}

pidfile() { ls "$dir"/pid/*.pid 2>/dev/null | head -n 1; }

stop_smbd() {
  local file; file="$(pidfile)"
  [ -n "$file" ] || return 0
  local pid; pid="$(cat "$file")"
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$file"
}

case "$cmd" in
  start)
    port="$3"; user="$4"; share="$5"
    IFS= read -r password
    mkdir -p "$dir"/{private,state,cache,lock,pid,ncalrpc}
    echo "$port" > "$dir/port"
    cat > "$conf" <<CONF
[global]
  server role = standalone server
  workgroup = WORKGROUP
  security = user
  map to guest = Never
  restrict anonymous = 2
  passdb backend = tdbsam:$dir/private/passdb.tdb
  private dir = $dir/private
  state directory = $dir/state
  cache directory = $dir/cache
  lock directory = $dir/lock
  pid directory = $dir/pid
  ncalrpc dir = $dir/ncalrpc
  log file = $dir/log.smbd
  log level = 1
  smb ports = $port
  bind interfaces only = yes
  interfaces = lo
  disable netbios = yes
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
  server min protocol = SMB2_10

[store]
  path = $share
  read only = no
  valid users = $user
  create mask = 0640
  directory mask = 0750
CONF
    printf '%s\n%s\n' "$password" "$password" | smbpasswd -c "$conf" -s -a "$user" >/dev/null
    start_smbd
    ;;
  stop)
    stop_smbd
    ;;
  pause)
    stop_smbd
    ;;
  resume)
    start_smbd
    ;;
  *)
    echo "unknown command $cmd" >&2; exit 2 ;;
esac
