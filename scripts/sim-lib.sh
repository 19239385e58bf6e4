# shellcheck shell=bash
# Starting the local iCloud simulator for a script, and giving it an account
# the way a sign-in would have stored one. Sourced (bash) by scripts/demo and
# bench/requests; needs $root, the top of the source tree.
#
# Sourcing it makes a scratch folder, $sim_dir, and sets an EXIT trap that stops
# every simulator started here and removes that folder: a script that sources
# it must not set an EXIT trap of its own.

: "${root:?the script sourcing sim-lib.sh sets root}"
sim_dir=$(mktemp -d)
sim_pids=()

sim_stop_all() {
  local pid
  for pid in "${sim_pids[@]}"; do
    if kill "$pid" 2>/dev/null; then
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$sim_dir"
}
trap sim_stop_all EXIT

# sim_start NAME STATE: a simulator with the state file STATE on a free port,
# its port in $sim_dir/NAME.port and its log in $sim_dir/NAME.jsonl. Returns
# once it accepts connections, or fails after about 10 s.
sim_start() {
  python3 "$root/sim/icloud_sim.py" --state "$2" --port 0 --log "$sim_dir/$1.jsonl" \
    >"$sim_dir/$1.port" &
  sim_pids+=($!)
  for _ in $(seq 100); do
    [ -s "$sim_dir/$1.port" ] && return 0
    sleep 0.1
  done
  return 1
}

# sim_url NAME: the base URL of simulator NAME, for PINGOLO_SANDBOX_URL.
sim_url() {
  echo "http://127.0.0.1:$(head -n1 "$sim_dir/$1.port")"
}

# sim_seed_account HOME STATE APPLE_ID: what auth_interactive stores for the
# account APPLE_ID of the state file STATE: the Apple ID file in HOME, and the
# password in the keyring of the running Secret Service (test/with-services).
sim_seed_account() {
  mkdir -p "$1/.pingolo"
  printf '%s' "$3" >"$1/.pingolo/apple_id"
  python3 -c 'import json, sys
for a in json.load(open(sys.argv[1]))["accounts"]:
    if a["apple_id"] == sys.argv[2]: sys.stdout.write(a["password"])' "$2" "$3" |
    secret-tool store --label=Pingolo service Pingolo account "$3"
}
