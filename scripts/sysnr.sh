# System numbers for scripts (sourced, bash): a number that no program on this
# host uses, reserved the way the tests reserve theirs, and the removal of the
# objects that the script's own processes made under it. Another program's
# objects (of this number or any other) are never touched.

# The objects by key of system number $1, one line each: "m <id> <cpid>
# <cuid>" for a segment, "s <id> 0 <cuid>" for the semaphore set. Keys: magic
# 0x4C in bits 24-31, the kind (1 segment, 2 semaphore set) in bits 20-23, the
# system number in bits 12-19.
lk_sysnr_objects() {
  local nr=$1 t kind table
  for t in m s; do
    if [ "$t" = m ]; then kind=1 table=/proc/sysvipc/shm; else kind=2 table=/proc/sysvipc/sem; fi
    [ -r "$table" ] || continue
    # shm: key shmid perms size cpid lpid nattch uid gid cuid ...
    # sem: key semid perms nsems uid gid cuid ...
    awk -v nr="$nr" -v t="$t" -v kind="$kind" 'NR > 1 {
      k = $1 + 0; if (k < 0) k += 4294967296
      if (int(k / 16777216) % 256 != 76 || int(k / 1048576) % 16 != kind || int(k / 4096) % 256 != nr) next
      if (t == "m") print t, $2, $5, $10; else print t, $2, 0, $7
    }' "$table"
  done
}

# The named semaphores of system number $1 (files of /dev/shm).
lk_sysnr_named() {
  local p
  for p in /dev/shm/sem.*ORV_SYSTEM_SEM_"$1"_*; do
    [ -e "$p" ] && [[ "$p" =~ ORV_SYSTEM_SEM_$1_[0-9]+$ ]] && echo "$p"
  done
  return 0
}

# Reserves a system number from $1 on ($2 numbers; the benchmarks' range
# 80..89 by default) that has no object on this host: LK_SYSNR is the
# number, held by an exclusive lock on "<tmp>/lk_sysnr_<n>.lock" (descriptor
# LK_SYSNR_FD) until the script ends. The lock file lists the run's
# processes, one pid a line: this shell, and every program of the tests'
# helpers started with LK_RUN_PIDS (exported) notes itself and its children.
# Fails when every number is in use.
lk_sysnr_take() {
  local first=${1:-80} count=${2:-10} i n fd
  local dir=${TMPDIR:-/tmp}
  for ((i = 0; i < count; i++)); do
    n=$((first + i))
    # Opened for appending: the holder's list stays when the lock is refused.
    exec {fd}>>"$dir/lk_sysnr_$n.lock" || continue
    if flock -n "$fd" && [ -z "$(lk_sysnr_objects "$n")$(lk_sysnr_named "$n")" ]; then
      LK_SYSNR=$n
      LK_SYSNR_FD=$fd
      export LK_RUN_PIDS="$dir/lk_sysnr_$n.lock"
      echo $$ > "$LK_RUN_PIDS"
      return 0
    fi
    exec {fd}>&-
  done
  echo "no free system number in $first..$((first + count - 1)) on this host" >&2
  return 1
}

# Removes the objects of system number $1 that the run made, the run being
# the processes $2... and those listed in the file LK_RUN_PIDS: the segments
# they created (by creator pid); then, when no segment of the number is left,
# the semaphore set and the named semaphores of this user (they carry no
# creator). Answers 1 when something of the number is left.
lk_sysnr_remove_own() {
  local nr=$1 t id cpid cuid p left=0 me
  shift
  me=$(id -u)
  if [ -n "${LK_RUN_PIDS:-}" ] && [ -r "$LK_RUN_PIDS" ]; then set -- "$@" $(cat "$LK_RUN_PIDS"); fi
  while read -r t id cpid cuid; do
    [ "$t" = m ] || continue
    if [[ " $* " == *" $cpid "* ]]; then ipcrm -m "$id" 2>/dev/null || left=1; else left=1; fi
  done < <(lk_sysnr_objects "$nr")
  [ "$left" = 0 ] || return 1
  while read -r t id cpid cuid; do
    [ "$t" = s ] || continue
    if [ "$cuid" = "$me" ]; then ipcrm -s "$id" 2>/dev/null || left=1; else left=1; fi
  done < <(lk_sysnr_objects "$nr")
  while read -r p; do
    if [ "$(stat -c %u "$p")" = "$me" ]; then rm -f "$p"; else left=1; fi
  done < <(lk_sysnr_named "$nr")
  return "$left"
}
