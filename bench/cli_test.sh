#!/usr/bin/env bash
# The benchmark programs' command lines, as CTest runs them (bench/soak.cmake):
#   cli_test.sh help PROGRAM...     each PROGRAM --help prints its usage and exits 0 at once,
#                                   without starting anything
#   cli_test.sh signal SOAK SIGNAL  a short soak under faults, sent SIGNAL (INT or TERM) once it
#                                   runs, ends within 3 s with status 128 + the signal, says so,
#                                   and leaves none of its emulator processes behind
set -uo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

case "${1:-}" in
help)
  shift
  for program in "$@"; do
    start=$SECONDS
    out=$(timeout 10 "$program" --help 2>&1)
    status=$?
    [ "$status" -eq 0 ] || fail "$program --help exited $status: $out"
    [ $((SECONDS - start)) -le 2 ] || fail "$program --help took $((SECONDS - start)) s"
    grep -qi "usage\|benchmark_filter" <<<"$out" || fail "$program --help printed no usage: $out"
    echo "ok: $(basename "$program") --help"
  done
  ;;
signal)
  soak=$2
  signal=$3
  case "$signal" in INT) number=2 ;; TERM) number=15 ;; *) fail "signal INT or TERM" ;; esac
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  "$soak" --faults --fault-period 20 --restart-period 20 --duration 60 --interval 1 >"$log" 2>&1 &
  pid=$!
  # Running: the first per-interval line is out (the emulators and the clients are up).
  for _ in $(seq 100); do
    grep -qE '^ +[0-9]+ +[0-9]+ ' "$log" && break
    kill -0 "$pid" 2>/dev/null || fail "the soak ended before it ran: $(cat "$log")"
    sleep 0.1
  done
  children=$(pgrep -P "$pid" | tr '\n' ' ')
  [ -n "$children" ] || fail "the soak has no emulator process"
  kill -s "$signal" "$pid"
  for _ in $(seq 30); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" $children 2>/dev/null
    fail "the soak still runs 3 s after SIG$signal"
  fi
  wait "$pid"
  status=$?
  for child in $children; do
    if kill -0 "$child" 2>/dev/null; then
      kill -KILL "$child"
      fail "emulator process $child outlived the soak"
    fi
  done
  [ "$status" -eq $((128 + number)) ] || fail "exit status $status, not $((128 + number)): $(cat "$log")"
  grep -q "interrupted by SIG$signal" "$log" || fail "no 'interrupted by SIG$signal': $(cat "$log")"
  grep -q "^summary:" "$log" || fail "no summary of what ran: $(cat "$log")"
  echo "ok: SIG$signal ended the soak (status $status) and its emulators ($children)"
  ;;
*)
  fail "usage: cli_test.sh help PROGRAM... | signal SOAK INT|TERM"
  ;;
esac
