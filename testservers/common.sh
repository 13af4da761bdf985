# Shared by up and down (sourced, not run).
# HALYARD_TESTSERVERS_STATE chooses the state folder (certificates, Go build, env file, logs);
# by default testservers/state/, which git ignores.

ts_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ts_state=${HALYARD_TESTSERVERS_STATE:-$ts_here/state}
ts_env=$ts_state/env

ts_log() { printf '%s: %s\n' "${0##*/}" "$*" >&2; }

# ts_lock: one up or down at a time per state folder (held until the script exits).
ts_lock() {
  mkdir -p "$ts_state"
  exec 9>"$ts_state/lock"
  flock -w 120 9 || { ts_log "another up or down holds $ts_state/lock"; exit 1; }
}

# ts_start_time PID: the process's start time in clock ticks since boot (field 22 of its stat),
# which tells a process apart from a later one that got the same PID. Fails for a process that
# has ended (a zombie waiting for init to reap it counts as ended).
ts_start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) } # the command name may hold spaces and parentheses
  set -- $stat
  [[ $1 != Z && $1 != X ]] || return 1
  echo "${20}"
}

# ts_alive PID:START: true while that very process runs.
ts_alive() {
  local pid=${1%%:*} start=${1#*:} now
  now=$(ts_start_time "$pid") || return 1
  [[ $now == "$start" ]]
}

# ts_recorded_pids: the PID:START entries of the env file, one a line.
ts_recorded_pids() {
  [[ -f $ts_env ]] || return 0
  sed -n 's/^HALYARD_TESTSERVERS_PIDS="\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$ts_env" | tr ' ' '\n' | grep -v '^$' || true
}

# ts_wait_end PID:START SECONDS: true once the process has ended, false when time is up.
# (Not our child, so it cannot be waited for; its /proc entry is polled.)
ts_wait_end() {
  local i
  for ((i = 0; i < $2 * 20; i++)); do
    ts_alive "$1" || return 0
    sleep 0.05
  done
  ! ts_alive "$1"
}

# ts_stop PID:START...: SIGTERM to each one still running, SIGKILL after 10 s.
ts_stop() {
  local entry
  for entry in "$@"; do
    ts_alive "$entry" && kill -TERM "${entry%%:*}" 2>/dev/null || true
  done
  for entry in "$@"; do
    ts_wait_end "$entry" 10 && continue
    ts_log "process ${entry%%:*} ignored SIGTERM; killing it"
    kill -KILL "${entry%%:*}" 2>/dev/null || true
    ts_wait_end "$entry" 5 || ts_log "process ${entry%%:*} is still there"
  done
}
