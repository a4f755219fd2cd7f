#!/usr/bin/env bash
# chainrun with the real binary: key mode, chains of real commands, the
# semaphore states and the log lines.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/chainrun_lib.sh"
new_sandbox
W=$(mktemp -d "$SB/work.XXXXXX")

# chain KEY LOG TITLE UID FLAG COMMAND... (no domain; commands encoded here);
# a runner that hangs is stopped after two minutes and fails its checks.
chain() {
  local key=$1 log=$2 title=$3 uid=$4 flag=$5; shift 5
  local args=() c
  for c in "$@"; do args+=("$(enc "$c")"); done
  run timeout 120 "$CHAINRUN" "$key" "$log" "$title" "$uid" "$flag" "" "${args[@]}" </dev/null
}

# --- key mode -------------------------------------------------------------
run "$CHAINRUN"
check_eq "random key exit" 0 "$RC"
check "random key is a number" grep -qE '^[0-9]+$' <<<"$OUT"
KEYS+=("$OUT")
# Calls within one second hand out different keys, each reserved as a new
# semaphore that a chain then runs under.
rkeys=()
for _ in 1 2 3 4; do rkeys+=("$("$CHAINRUN")"); done
KEYS+=("${rkeys[@]}")
check_eq "random keys differ" 4 "$(printf '%s\n' "${rkeys[@]}" | sort -u | wc -l)"
check_eq "random keys reserved as new" "0 0 0 0" \
  "$(for k in "${rkeys[@]}"; do sem_value "$k"; done | tr '\n' ' ' | sed 's/ $//')"
for k in "${rkeys[@]:0:2}"; do
  run "$CHAINRUN" "$k" "$W/rkey.log" rkey 0 0 "" "true" </dev/null
done
check_eq "both reserved keys run" "1 1" "$(sem_value "${rkeys[0]}") $(sem_value "${rkeys[1]}")"
check_eq "both reserved keys logged" 2 "$(grep -c 'rkey ... done' "$W/rkey.log")"

# The key file sits where another user can reach it.
K=$(mktemp -d /tmp/chainrun-key.XXXXXX)
chmod 0755 "$K"
touch "$K/keyfile"
run "$CHAINRUN" "$K/keyfile"
read -r dev ino < <(stat -c '%d %i' "$K/keyfile")
check_eq "ftok key of the caller" "$(( (0 << 24) | ((dev & 0xff) << 16) | (ino & 0xffff) ))" "$OUT"
# A user id from 128 up puts the key at 2^31 or above.
hvxadm_uid=$(id -u hvxadm)
big=$(setpriv --reuid="$hvxadm_uid" --regid="$(id -g hvxadm)" --clear-groups "$CHAINRUN" "$K/keyfile")
rm -rf "$K"
check_eq "ftok key for another user" \
  "$(( ((hvxadm_uid & 0xff) << 24) | ((dev & 0xff) << 16) | (ino & 0xffff) ))" "$big"
run "$CHAINRUN" "$W/no-such-file"
check_eq "ftok of a missing file fails" 1 "$RC"
check_contains "ftok failure names the file" "$W/no-such-file" "$ERR"

# A key printed from 2^31 up works in pipeline mode.
KEY=$big; KEYS+=("$KEY")
chain "$KEY" "$W/big.log" big 0 0 "true"
check_eq "big key run" 0 "$RC"
check_eq "big key semaphore" 1 "$(sem_value "$KEY")"

# --- producer, filter, consumer -----------------------------------------
new_key
chain "$KEY" "$W/ok.log" "three commands" 0 0 \
  "printf 'b\na\nc/d\n'" "tr a-z A-Z" "sort"
check_eq "chain exit" 0 "$RC"
check_eq "chain output" "$(printf 'A\nB\nC/D')" "$OUT"
check_eq "log: title and done" "[T] three commands ... done" "$(tline "$W/ok.log" 1)"
check_eq "log: one line" 1 "$(wc -l <"$W/ok.log")"
check_eq "semaphore after success" 1 "$(sem_value "$KEY")"
check_eq "log copied to stderr" "$(cat "$W/ok.log")" "$ERR"

# Decoding: "+" and %2F as passed by the caller, a stray "%" copied.
printf 'x' >"$W/in file"
run "$CHAINRUN" "$KEY" "$W/dec.log" decode 0 0 "" "cat+%22$W%2Fin+file%22" "sed+s%2Fx%2F100%25%2F" </dev/null
check_eq "decoded commands" "100%" "$OUT"

# Started with standard input closed: the first command reads nothing.
run "$CHAINRUN" "$KEY" "$W/closed.log" closed 0 0 "" "cat" "wc+-c" <&-
check_eq "closed stdin: exit" 0 "$RC"
check_eq "closed stdin: output" 0 "$OUT"

# --- a failing middle command -------------------------------------------
new_key
chain "$KEY" "$W/fail.log" "middle fails" 0 0 \
  "seq 1 3" "cat >/dev/null; echo 'boom on stderr' >&2; exit 2" "cat"
check_eq "failing chain exit" 1 "$RC"
check_eq "semaphore after failure" 2 "$(sem_value "$KEY")"
check_eq "log: error line" "[T] middle fails ... error!" "$(tline "$W/fail.log" 1)"
check_eq "log: the command's error output" "boom on stderr" "$(line "$W/fail.log" 2)"
check_eq "log: the failing command, uid 0" \
  "An error was occured during execution: \"cat >/dev/null; echo 'boom on stderr' >&2; exit 2\"" \
  "$(line "$W/fail.log" 3)"
check_eq "log: nothing more" 3 "$(wc -l <"$W/fail.log")"

# Previous error, flag 0: nothing runs, nothing is logged.
before=$(cat "$W/fail.log")
chain "$KEY" "$W/fail.log" again 0 0 "touch $W/ran"
check_eq "previous error exit" 0 "$RC"
check "previous error: command not run" test ! -e "$W/ran"
check_eq "previous error: log unchanged" "$before" "$(cat "$W/fail.log")"
# Flag 1: a warning, then the run.
chain "$KEY" "$W/fail.log" again 0 1 "touch $W/ran"
check_eq "ignored error exit" 0 "$RC"
check "ignored error: command ran" test -e "$W/ran"
check_eq "warning line" "WARNING: previous error was ignored!" "$(line "$W/fail.log" 4)"
check_eq "title after warning" "[T] again ... done" "$(tline "$W/fail.log" 5)"
check_eq "semaphore after ignored error" 1 "$(sem_value "$KEY")"

# Parameter errors.
chain "$KEY" "$W/param.log" t 0 2 "touch $W/ran2"
check_eq "flag 2 exit" 1 "$RC"
check_eq "flag 2 line" "chainrun: 5 parameter value error 2 (valid values 0 and 1)" "$(line "$W/param.log" 1)"
chain "$KEY" "$W/param.log" t "" 0 "touch $W/ran2"
check_eq "empty uid refused" 1 "$RC"
chain "notakey" "$W/param.log" t 0 0 "touch $W/ran2"
check_eq "bad key refused" 1 "$RC"
check "refused runs started nothing" test ! -e "$W/ran2"

# Password masking in the reported command; other users' commands not shown.
new_key
chain "$KEY" "$W/mask.log" dump 0 0 "mysqldump() { return 5; }; mysqldump -uadmin -pTopSecret hvx"
check_eq "masked command" \
  "An error was occured during execution: \"mysqldump() { return 5; }; mysqldump -uadmin -p********* hvx\"" \
  "$(line "$W/mask.log" 2)"
check_not_contains "password not in the log" TopSecret "$(cat "$W/mask.log")"

# Every password form in a failing command's report; the log is new, so it
# is not readable by others.
new_key
secrets=(S1pw S2pw S3tail S4pw S5pw S6pw S7pw S8pw S9pw S10pw S11pw S12pw S13pw)
chain "$KEY" "$W/secrets.log" secrets 0 0 \
  "mysql() { :; }; mysql -uroot -pS1pw db; MYSQL_PWD=S2pw mysql; PGPASSWORD='S3 S3tail' true; \
tool() { :; }; tool --password S4pw; tool --password=S5pw; curl() { :; }; \
curl -u user:S6pw -T f ftp://user:S7pw@host/; sh -c \"mysqldump -pS8pw db\" ; \
tool --ftp-password 'S9pw x'; tool -u u,S10pw -U u%S11pw; SSHPASS=S12pw true; \
tool -passin pass:S13pw; exit 9"
check_eq "secrets: failed" 1 "$RC"
check "secrets: command reported" grep -q '^An error was occured during execution: "mysql() { :; }; mysql -uroot -p\*\*\*\* db' "$W/secrets.log"
for s in "${secrets[@]}"; do
  check_not_contains "secret $s not in the log" "$s" "$(cat "$W/secrets.log")"
done
check_eq "new log: no access for others" 640 "$(stat -c %a "$W/secrets.log")"
# An existing log keeps its mode, whichever it is.
install -m 0600 /dev/null "$W/private.log"
install -m 0644 /dev/null "$W/public.log"
chain "$KEY" "$W/private.log" t 0 1 "true"
chain "$KEY" "$W/public.log" t 0 1 "true"
check_eq "existing logs keep their modes" "600 644" \
  "$(stat -c %a "$W/private.log") $(stat -c %a "$W/public.log")"

# --- error output larger than a pipe holds ------------------------------
new_key
chain "$KEY" "$W/big-err.log" "loud success" 0 0 "head -c 1048576 /dev/zero | tr '\\0' e >&2"
check_eq "loud success does not block" 0 "$RC"
check_eq "loud success log" "[T] loud success ... done" "$(tline "$W/big-err.log" 1)"
head -c 1048576 /dev/urandom | base64 >"$W/noise"
chain "$KEY" "$W/big-fail.log" "loud failure" 1000 0 "true" "cat $W/noise >&2; exit 3"
check_eq "loud failure exit" 1 "$RC"
check_eq "loud failure semaphore" 2 "$(sem_value "$KEY")"
check_eq "loud failure: all its error output logged" "$(sha1sum <"$W/noise")" \
  "$(tail -n +2 "$W/big-fail.log" | sha1sum)"
check_eq "loud failure: title line" "[T] loud failure ... error!" "$(tline "$W/big-fail.log" 1)"

# --- fifty commands -----------------------------------------------------
new_key
cmds=("seq 1 20000")
for _ in $(seq 1 48); do cmds+=("cat"); done
cmds+=("sha1sum")
chain "$KEY" "$W/fifty.log" fifty 0 0 "${cmds[@]}"
check_eq "fifty commands exit" 0 "$RC"
check_eq "fifty commands output" "$(seq 1 20000 | sha1sum)" "$OUT"
check_eq "fifty commands log" "[T] fifty ... done" "$(tline "$W/fifty.log" 1)"

# --- the first command's user -------------------------------------------
new_key
chain "$KEY" "$W/uid.log" uid "$hvxadm_uid" 0 "id -u; id -G" "cat; id -u"
check_eq "first command under the given uid, later ones not" \
  "$(printf '%s\n%s\n0' "$hvxadm_uid" "$(id -G hvxadm)")" "$OUT"
# A uid without a passwd entry keeps none of root's groups either.
bare_uid=54321
while getent passwd "$bare_uid" >/dev/null; do bare_uid=$((bare_uid + 1)); done
nogroup=$(getent group nogroup | cut -d: -f3)
chain "$KEY" "$W/uid.log" uid "$bare_uid" 0 "id -u; id -G; id -rg" "cat; id -u"
check_eq "bare uid: no root group" "$(printf '%s\n%s\n%s\n0' "$bare_uid" "${nogroup:-65534}" "${nogroup:-65534}")" "$OUT"

# --- descriptors: commands see only their own three ---------------------
new_key
chain "$KEY" "$W/fd.log" fds 0 0 "true" \
  'for f in /proc/$$/fd/*; do n=${f##*/}; [ "$n" -gt 2 ] && readlink "$f"; done; true' "cat"
check_eq "fd listing exit" 0 "$RC"
check_not_contains "no foreign pipes in a command" "pipe:" "$OUT"

# --- a command killed by a signal ---------------------------------------
new_key
chain "$KEY" "$W/kill.log" killed 0 0 'kill -KILL $PPID'
check_eq "killed command exit" 1 "$RC"
check_eq "killed command semaphore" 2 "$(sem_value "$KEY")"
check "killed command log" grep -qE '^The child process with pid [0-9]+ was terminated by other process\.$' "$W/kill.log"
check_eq "killed command title" "[T] killed ... error!" "$(tline "$W/kill.log" 1)"

# --- one chain per key --------------------------------------------------
new_key
chain "$KEY" "$W/busy.log" first 0 0 "true"
( enc_sleep=$(enc "sleep 3")
  "$CHAINRUN" "$KEY" "$W/busy.log" long 0 0 "" "$enc_sleep" </dev/null >/dev/null 2>&1 ) &
bg=$!
for _ in $(seq 1 50); do [ "$(sem_value "$KEY")" = 3 ] && break; sleep 0.1; done
check_eq "running chain sets 3" 3 "$(sem_value "$KEY")"
chain "$KEY" "$W/busy.log" second 0 0 "touch $W/second"
check_eq "second chain exit" 0 "$RC"
check "second chain did not run" test ! -e "$W/second"
wait "$bg"
check_eq "busy log: two titles only" "[T] first ... done|[T] long ... done" \
  "$(tline "$W/busy.log" 1)|$(tline "$W/busy.log" 2)"
check_eq "busy log lines" 2 "$(wc -l <"$W/busy.log")"

# --- runners started together under one key -----------------------------
# Eight runners at once, their log a FIFO that nobody reads yet: a runner
# that goes on blocks at its first log line until the seven others have
# ended, so they all meet a decided key. One chain runs (each run leaves a
# line); the others exit 0 and log nothing, as for a chain running.
T=$W/together; mkdir -p "$T"; mkfifo "$T/log"
new_key
together "$T" 8 "$KEY" "$T/log" together 0 "echo ran >>$T/ran"
check "together: seven ended, one waits to log" wait_ended "$T" 7
check_eq "together: running while the others ended" 3 "$(sem_value "$KEY")"
check_eq "together: the others exit 0" "0 0 0 0 0 0 0" "$(cat "$T"/rc.* | tr '\n' ' ' | sed 's/ $//')"
check_eq "together: the others wrote nothing" "" "$(cat "$T"/err.*)"
exec {log}<>"$T/log"
check "together: all ended" wait_ended "$T" 8
check_eq "together: one chain ran" 1 "$(wc -l <"$T/ran" 2>/dev/null)"
check_eq "together: all exit 0" 8 "$(grep -lx 0 "$T"/rc.* | wc -l)"
check_eq "together: one title line" "[T] together ... done" "$(fifo_lines "$log" | sed "s/^$TIME_RE /[T] /")"
exec {log}>&-
check_eq "together: semaphore after" 1 "$(sem_value "$KEY")"
check "together: the key's lock file in DUMP_D" test -f "$DUMP_D/.chain-$KEY.lock"

# The same after a runner was killed: one runner takes the abandoned key
# over (one warning), the others find the new chain running.
T=$W/abandoned; mkdir -p "$T"; mkfifo "$T/log"
new_key
chain "$KEY" "$W/abandoned.log" killed 0 0 'kill -KILL $(ps -o ppid= -p $PPID)'
check_eq "abandoned: runner killed" "137|3" "$RC|$(sem_value "$KEY")"
together "$T" 8 "$KEY" "$T/log" takeover 0 "echo ran >>$T/ran"
check "abandoned: seven ended, one waits to log" wait_ended "$T" 7
exec {log}<>"$T/log"
check "abandoned: all ended" wait_ended "$T" 8
check_eq "abandoned: one chain ran" 1 "$(wc -l <"$T/ran" 2>/dev/null)"
check_eq "abandoned: all exit 0" 8 "$(grep -lx 0 "$T"/rc.* | wc -l)"
check_eq "abandoned: one warning, one title" \
  "WARNING: the previous chain was interrupted (its runner N is gone)!|[T] takeover ... done" \
  "$(fifo_lines "$log" | sed "s/^$TIME_RE /[T] /; s/runner [0-9]* is/runner N is/" | paste -sd '|')"
exec {log}>&-
check_eq "abandoned: semaphore after" 1 "$(sem_value "$KEY")"

finish
