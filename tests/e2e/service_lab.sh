# Node services in the namespaces of a lab (p2p/tools/lab_test_common.sh,
# sourced first), for the end-to-end scripts. Needs $VQ (the velquin program)
# and $WORK (lab_init); each namespace has its own loopback, so every service
# keeps the default API port.

# node NAME ARGS: the client in NAME's namespace against its own home.
node() {
  local name=$1
  shift
  lab_exec "$name" env VELQUIN_LOG=warn "$VQ" --home "$WORK/$name" "$@"
}
# start NAME ARGS: a node service in NAME's namespace, its log appended to $WORK/NAME.log.
start() {
  local name=$1
  shift
  node "$name" > /dev/null  # creates the home
  lab_exec "$name" env VELQUIN_LOG=info,velquin::swarm_loop=debug "$VQ" --home "$WORK/$name" --daemon "$@" \
    >> "$WORK/$name.log" 2>&1 &
  PIDS+=($!)
}
# ready NAME: waits for NAME's service to answer (its status in $WORK/NAME.status); fails the test after 30 s.
ready() {
  for ((i = 0; i < 300; i++)); do
    node "$1" --status > "$WORK/$1.status" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "$1 did not start"
}
# value FILE KEY: the value of the first "KEY value" line of FILE.
value() { sed -n "s/^$2 //p" "$1" | head -1; }
