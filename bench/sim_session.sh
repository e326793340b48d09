# Sourced by the benchmark scripts that run the orvane tool against one halvex-sim at the
# sensor's rate on loopback. Expects $build (the build folder); sets:
#   tmp      a scratch folder, removed on exit (with the emulator stopped)
#   sensor   the orvane options that reach the emulator (--sensor, --bind, --interface)
#   cpu_of   CMD...: runs CMD with its stdout in $tmp/out and stderr in $tmp/err, and prints
#            the CPU seconds (user + system) it used, from GNU time's %U and %S
tmp=$(mktemp -d)
sim=
cleanup() {
  [ -n "$sim" ] && kill "$sim" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
control=$(port)
stream=$(port)
"$build/tools/halvex-sim" --control "127.0.0.1:$control" --stream-port "$stream" --state idle \
  --log warn >"$tmp/sim.log" 2>&1 &
sim=$!
sleep 0.5
sensor=(--sensor "127.0.0.1:$control" --bind "127.0.0.1:$stream" --interface 127.0.0.1)

cpu_of() {
  /usr/bin/time -f '%U %S' -o "$tmp/time" "$@" >"$tmp/out" 2>"$tmp/err"
  awk '{printf "%.2f", $1 + $2}' "$tmp/time"
}
