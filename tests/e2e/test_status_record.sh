#!/usr/bin/env bash
# The status record (HVX_STATUS_FILE), the monitor's pings (HVX_NOTIFY_URL)
# and the progress line (HVX_PROGRESS), with the real binary in a sandbox
# and a recording HTTP monitor on loopback.
. "$(dirname "$0")/lib.sh"
new_sandbox
D=example.com
REPO=$DUMP_D/$D
ST=$SB/status
mkdir -p "$ST"
echo "nightly" > "$SB/tmp/desc"
run "$SITEVAULT" --gen-server-keys

MONITORS=()
stop_monitors() {
  local pid
  for pid in "${MONITORS[@]}"; do kill "$pid" 2>/dev/null; done
  cleanup_sandbox
}
trap stop_monitors EXIT
# A recording monitor in DIR (monitor_server's modes); sets PORT.
start_monitor() {  # DIR [MODE [--tls CERT_DIR]]
  mkdir -p "$1"
  "$SRC/tests/support/monitor_server" "$1" --mode "${2:-ok}" "${@:3}" & MONITORS+=($!)
  for _ in $(seq 1 100); do [ -e "$1/port" ] && break; sleep 0.05; done
  PORT=$(cat "$1/port")
}
# A field of a JSON record (a file, or - for standard input) as Python
# prints it: None, True, a number or the text.
field() {  # FILE KEY
  python3 -c 'import json, sys
f = sys.stdin if sys.argv[1] == "-" else open(sys.argv[1], encoding="utf-8")
print(json.load(f)[sys.argv[2]])' "$1" "$2"
}
valid_json() { python3 -m json.tool "$1" >/dev/null 2>&1; }
# The Nth request the monitor in DIR got: its path, or a field of its body.
request_path() { sed -n "${2}p" "$1/requests" | python3 -c 'import json, sys; print(json.load(sys.stdin)["path"])'; }
request_field() {  # DIR N KEY
  sed -n "${2}p" "$1/requests" | python3 -c 'import json, sys
print(json.loads(json.load(sys.stdin)["body"])[sys.argv[1]])' "$3"
}
requests() { [ -e "$1/requests" ] && wc -l < "$1/requests" || echo 0; }
backup() { run "$SITEVAULT" --backup --verbose --domain-name $D --desc-file "$SB/tmp/desc" "$@"; }

start_monitor "$SB/mon"
MON=$SB/mon
URL="http://watch:s3cr3t@127.0.0.1:$PORT/ping/0f7c"
export HVX_STATUS_FILE="$ST/%d-%c.json" HVX_NOTIFY_URL="$URL" HVX_NOTIFY_SUFFIXES=1

# A backup: the record at the end, the start and success pings with the same
# JSON, the credentials of the URL sent but never printed.
HVXDUMP_PAD_MIB=2 backup --dump-file r1 --split-size 1
check_exit "backup exit" 0
R=$ST/$D-backup.json
check "record is valid JSON" valid_json "$R"
check_eq "record fields, in order" \
  "event command domain dump files bytes exit_status error started finished duration_s pid host version" \
  "$(python3 -c 'import json, sys; print(*json.load(open(sys.argv[1])))' "$R")"
check_eq "record event" success "$(field "$R" event)"
check_eq "record dump" r1 "$(field "$R" dump)"
check_eq "record files" 2 "$(field "$R" files)"
check_eq "record bytes" "$(cat "$REPO"/r1* | wc -c)" "$(field "$R" bytes)"
check_eq "record exit status" 0 "$(field "$R" exit_status)"
check_eq "record error" None "$(field "$R" error)"
check_eq "pings of a backup" "/ping/0f7c/start /ping/0f7c" \
  "$(request_path "$MON" 1) $(request_path "$MON" 2)"
check_eq "start ping event" start "$(request_field "$MON" 1 event)"
check_eq "ping body is the record" "$(cat "$R")" \
  "$(sed -n 2p "$MON/requests" | python3 -c 'import json, sys; print(json.load(sys.stdin)["body"], end="")')"
check_contains "ping content type" '"content_type": "application/json"' "$(sed -n 1p "$MON/requests")"
check_contains "credentials sent" '"authorization": "Basic ' "$(sed -n 1p "$MON/requests")"

# A failing writer: failure with its first message, the fail ping.
touch "$SB/var/sandbox/hvxdump-fail"
backup --dump-file r2
rm "$SB/var/sandbox/hvxdump-fail"
check_exit "failed backup exit" 1
check_eq "failed backup event" failure "$(field "$R" event)"
check_eq "failed backup status" 1 "$(field "$R" exit_status)"
check_contains "failed backup error" "Error during hvxdump execution" "$(field "$R" error)"
check_eq "failed backup ping" /ping/0f7c/fail "$(request_path "$MON" 4)"

# Early failures leave a record: a bad option, a missing configuration key,
# a busy domain lock, a refused quota, a failed FTP login.
backup --dump-file r3 --bogus
check_exit "bad option exit" 1
check_eq "bad option record" "failure 1" "$(field "$R" event) $(field "$R" exit_status)"
cp "$SB/etc/hvx/hvx.conf" "$SB/hvx.conf.orig"
sed -i '/^DUMP_D/d' "$SB/etc/hvx/hvx.conf"
backup --dump-file r3
cp "$SB/hvx.conf.orig" "$SB/etc/hvx/hvx.conf"
check_exit "missing key exit" 1
check_contains "missing key record" "DUMP_D" "$(field "$R" error)"
flock "$REPO/backup_restore.lock" sleep 3 & holder=$!
sleep 0.5
backup --dump-file r3
check_exit "busy lock exit" 1
check_contains "busy lock record" "domain is already locked" "$(field "$R" error)"
wait $holder
sql "update Limits set value='1024' where id=100 and limit_name='disk_space'"
backup --dump-file r3
sql "update Limits set value='10737418240' where id=100 and limit_name='disk_space'"
check_exit "quota exit" 1
check_contains "quota record" "not enough disc space" "$(field "$R" error)"
FTP_LOGIN=$(test_env HVX_TEST_FTP_LOGIN) FTP_PASSWORD=wrong run "$SITEVAULT" --ftp-backup --verbose \
  --domain-name $D --dump-file f1 --desc-file "$SB/tmp/desc" \
  --ftp-server "127.0.0.1:$(test_env HVX_TEST_FTP_PORT)" --ftp-path e2e-status
check_exit "FTP login failure exit" 1
F=$ST/$D-ftp-backup.json
check_eq "FTP login failure record" "failure ftp-backup" "$(field "$F" event) $(field "$F" command)"
check "FTP login failure error" test "$(field "$F" error)" != None
check_not_contains "no credentials printed" "s3cr3t" "$ERR$OUT"

# The inventory and the remote check are recorded under their own names.
run "$SITEVAULT" --list-dumps --domain-name $D
check_exit "inventory exit" 0
check_eq "inventory record" "success list-dumps 0" \
  "$(field "$ST/$D-list-dumps.json" event) $(field "$ST/$D-list-dumps.json" command) $(field "$ST/$D-list-dumps.json" exit_status)"
FTP_LOGIN=$(test_env HVX_TEST_FTP_LOGIN) FTP_PASSWORD=wrong run "$SITEVAULT" --check-ftp-dump \
  --domain-name $D --dump-file f1 --ftp-server "127.0.0.1:$(test_env HVX_TEST_FTP_PORT)" \
  --ftp-path e2e-status
check_exit "remote check login failure exit" 1
check_eq "remote check record" "failure check-ftp-dump" \
  "$(field "$ST/$D-check-ftp-dump.json" event) $(field "$ST/$D-check-ftp-dump.json" command)"

# A termination request: failure with the signal named.
HVXDUMP_HOLD_FILE=$SB/hold HVXDUMP_PAD_MIB=2 "$SITEVAULT" --backup --verbose --domain-name $D \
  --dump-file sig --desc-file "$SB/tmp/desc" >/dev/null 2>&1 & victim=$!
touch "$SB/hold"
for _ in $(seq 1 100); do [ -e "$SB/hold.held" ] && break; sleep 0.1; done
kill -TERM $victim; wait $victim
check_eq "SIGTERM exit" 143 "$?"
rm -f "$SB/hold" "$SB/hold.held"
check_eq "SIGTERM record" "failure 143 Stopped by SIGTERM" \
  "$(field "$R" event) $(field "$R" exit_status) $(field "$R" error)"
check_eq "SIGTERM ping" /ping/0f7c/fail "$(request_path "$MON" "$(requests "$MON")")"

# A detached backup: the detached process writes the end.
"$SITEVAULT" --backup --domain-name $D --dump-file det --desc-file "$SB/tmp/desc" >/dev/null 2>&1 &
foreground=$!
wait $foreground
check "detached backup releases the lock" wait_unlocked $D
for _ in $(seq 1 40); do [ "$(field "$R" event)" = success ] && break; sleep 0.25; done
check_eq "detached record" "success det" "$(field "$R" event) $(field "$R" dump)"
check "detached record written by the detached process" test "$(field "$R" pid)" != "$foreground"

# A check that finds the dump damaged answers 1 with status 0: a failure.
run "$SITEVAULT" --check-dump --domain-name $D --dump-file r1
C=$ST/$D-check-dump.json
check_eq "good check record" "success 2" "$(field "$C" event) $(field "$C" files)"
cp "$REPO/r1" "$SB/r1.orig"
sed -i '2s/example.com/exampl3.com/' "$REPO/r1"
run "$SITEVAULT" --check-dump --domain-name $D --dump-file r1
check_eq "damaged check answer" 1 "$(tail -n 1 <<<"$OUT")"
check_eq "damaged check record" "failure 0" "$(field "$C" event) $(field "$C" exit_status)"
check_contains "damaged check error" "checksum mismatch" "$(field "$C" error)"
cp "$SB/r1.orig" "$REPO/r1"

# Any byte of a value is escaped: a domain name with quotes, a line feed, a
# control character and invalid UTF-8 (refused, but named in the record,
# which lands under "_" instead of the name).
odd=$(printf 'a"b\n\001\377/../x')
run "$SITEVAULT" --remove-dump --domain-name "$odd" --dump-file r1
check_exit "odd domain refused" 1
O=$ST/_-remove-dump.json
check "odd domain record is valid JSON" valid_json "$O"
check_eq "odd domain kept in the record" "$(printf 'a"b\n\001\357\277\275/../x')" "$(field "$O" domain)"
check_eq "odd domain: nothing outside the status directory" "" "$(ls "$SB" | grep -v -e '^etc$' \
  -e '^usr$' -e '^var$' -e '^tmp$' -e '^status$' -e '^mon' -e 'orig$' -e '^hold')"

# The record's path is never followed nor blocking: a link, a directory, a
# FIFO and an unwritable directory are reported once, the run unchanged.
echo keep > "$SB/target"
ln -s "$SB/target" "$ST/$D-remove-dump.json"
run "$SITEVAULT" --remove-dump --domain-name $D --dump-file nothing-here
check_exit "link: result unchanged" 255
check_eq "link not followed" keep "$(cat "$SB/target")"
check "link left as it was" test -L "$ST/$D-remove-dump.json"
check_eq "link reported once" 1 "$(grep -c 'Status record not written: .*symbolic link' <<<"$ERR")"
check_not_contains "status problem not on stdout" "Status record" "$OUT"
rm "$ST/$D-remove-dump.json"
mkfifo "$ST/$D-remove-dump.json"
HVX_STATUS_FILE=$ST/%d-%c.json timeout 20 "$SITEVAULT" --remove-dump --domain-name $D \
  --dump-file nothing-here >/dev/null 2>"$SB/err"
check_eq "FIFO: result unchanged" 255 "$?"
check_contains "FIFO reported" "not a regular file" "$(cat "$SB/err")"
rm "$ST/$D-remove-dump.json"
HVX_STATUS_FILE=$SB/no/such/dir/s.json run "$SITEVAULT" --check-dump --domain-name $D --dump-file r1
check_eq "unwritable directory: result unchanged" "0 0" "$RC $OUT"
check_eq "unwritable directory reported once" 1 "$(grep -c 'Status record not written' <<<"$ERR")"

# Monitors that fail: bounded, reported on standard error and in the
# domain's log, the result unchanged.
start_monitor "$SB/hang" hang
HANG=$SB/hang
started=$(date +%s)
HVX_NOTIFY_TIMEOUT=1 HVX_NOTIFY_URL="http://watch:s3cr3t@127.0.0.1:$PORT/h" \
  run "$SITEVAULT" --check-dump --domain-name $D --dump-file r1
elapsed=$(( $(date +%s) - started ))
check_eq "hanging monitor: result unchanged" "0 0" "$RC $OUT"
check "hanging monitor: bounded (${elapsed}s)" test "$elapsed" -lt 20
check_eq "hanging monitor: one retry per ping" 4 "$(requests "$HANG")"
check_contains "hanging monitor reported" "Monitor ping to http://127.0.0.1:$PORT failed" "$ERR"
check_not_contains "hanging monitor: no credentials, no path" "s3cr3t" "$ERR"
check_not_contains "hanging monitor: not on stdout" "Monitor" "$OUT"
check_eq "hanging monitor: the check's record stands" success "$(field "$C" event)"
check_contains "hanging monitor in the domain's log" "Monitor ping to" "$(cat "$REPO/backup_restore.log")"
# A termination request while the start ping hangs ends the run at once,
# before its operation touches the domain; the record is written before the
# ping of the end is tried.
: > "$SB/var/sandbox/sitectl/calls.log"
HVX_NOTIFY_URL="http://127.0.0.1:$PORT/h" "$SITEVAULT" --backup --verbose --domain-name $D \
  --dump-file never --desc-file "$SB/tmp/desc" >/dev/null 2>&1 & victim=$!
for _ in $(seq 1 100); do [ "$(requests "$HANG")" -gt 4 ] && break; sleep 0.1; done
kill -TERM $victim
for _ in $(seq 1 50); do [ "$(field "$R" event) $(field "$R" dump)" = "failure never" ] && break; sleep 0.1; done
check_eq "stopped during the start ping: record" "failure 143 Stopped by SIGTERM" \
  "$(field "$R" event) $(field "$R" exit_status) $(field "$R" error)"
check_eq "stopped during the start ping: domain untouched" "" "$(cat "$SB/var/sandbox/sitectl/calls.log")"
kill -KILL $victim 2>/dev/null; wait $victim 2>/dev/null
start_monitor "$SB/redirect" "redirect:ftp://127.0.0.1/x"
HVX_NOTIFY_URL="http://127.0.0.1:$PORT/r" run "$SITEVAULT" --check-dump --domain-name $D --dump-file r1
check_eq "redirecting monitor: result unchanged" "0 0" "$RC $OUT"
check_contains "redirect not followed" "answered HTTP 302" "$ERR"
HVX_NOTIFY_URL="ftp://127.0.0.1:$PORT/x" run "$SITEVAULT" --check-dump --domain-name $D --dump-file r1
check_eq "ftp URL: result unchanged" "0 0" "$RC $OUT"
check_contains "ftp URL refused" "HVX_NOTIFY_URL is not an http or https URL" "$ERR"

# An https monitor is checked as FTPS servers are: against HVX_FTP_CA_FILE,
# else the system's store, which does not know the test CA.
start_monitor "$SB/tls" ok --tls "$(test_env HVX_TEST_FTPES_STATE)"
HVX_FTP_CA_FILE=$(test_env HVX_TEST_FTPES_CA) HVX_NOTIFY_URL="https://127.0.0.1:$PORT/t" \
  run "$SITEVAULT" --check-dump --domain-name $D --dump-file r1
check_eq "https monitor with its CA: pinged" "0 2" "$RC $(requests "$SB/tls")"
check_eq "https monitor with its CA: quiet" "" "$ERR"
HVX_NOTIFY_URL="https://127.0.0.1:$PORT/t" run "$SITEVAULT" --check-dump --domain-name $D --dump-file r1
check_eq "https monitor of an unknown CA: not pinged, result unchanged" "0 0 2" \
  "$RC $OUT $(requests "$SB/tls")"
check_contains "https monitor of an unknown CA: reported" "Monitor ping to https://127.0.0.1:$PORT failed" "$ERR"

# Commands outside the list leave no record.
rm -rf "${ST:?}"/*
run "$SITEVAULT" --get-dump-info --domain-name $D --dump-file r1
run "$SITEVAULT" --bu-test
check_eq "no record of inspection commands" "" "$(ls "$ST")"

# Progress: on a terminal's standard error only, with --verbose; nothing on
# standard output and nothing without a terminal or with HVX_PROGRESS=0.
unset HVX_NOTIFY_URL HVX_STATUS_FILE
esc=$(printf '\033')
script -qec "'$SITEVAULT' --restore --verbose --client-login owner --domain-name $D \
  --domain-ip 192.0.2.10 --dump-file r1 >'$SB/out'" "$SB/tty" >/dev/null
check_contains "progress line on the terminal" "restoring " "$(cat "$SB/tty")"
check_contains "progress line with percent" "100%" "$(cat "$SB/tty")"
check_eq "progress line erased at the end" "" \
  "$(python3 -c 'import sys; print(open(sys.argv[1], errors="replace").read().split("\x1b[K")[-1].split("Script done")[0].strip())' "$SB/tty")"
check_eq "progress: only the restorer's line on stdout" "hvxrestore: domain $D restored" \
  "$(cat "$SB/out")"
script -qec "'$SITEVAULT' --check-dump --verbose --domain-name $D --dump-file r1 >'$SB/out'" \
  "$SB/tty" >/dev/null
check_contains "progress of a check" "verifying " "$(cat "$SB/tty")"
check_eq "progress: only the check's answer on stdout" 0 "$(cat "$SB/out")"
HVX_PROGRESS=0 script -qec "'$SITEVAULT' --check-dump --verbose --domain-name $D --dump-file r1" \
  "$SB/tty" >/dev/null
check_not_contains "HVX_PROGRESS=0: no line" "${esc}[K" "$(cat "$SB/tty")"
run "$SITEVAULT" --restore --verbose --client-login owner --domain-name $D --domain-ip 192.0.2.10 \
  --dump-file r1
check_exit "restore without a terminal" 0
check_not_contains "no terminal: no line" "restoring" "$ERR"

finish
