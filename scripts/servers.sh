# Sourced by scripts/test.sh and scripts/with_servers.sh: starts the servers
# of the connector tests. Every tests/servers/NAME.sh is started ("NAME.sh
# start" prints eval-able NAME=value lines, one of them SORVAN_TEST_..._DIR),
# its variables are exported, and "NAME.sh stop DIR" is queued for
# stop_servers. Set the EXIT trap before calling start_servers, so whatever
# started is stopped on failure too.
SERVER_STOPS=()
stop_servers() {
  local i
  for ((i = ${#SERVER_STOPS[@]} - 1; i >= 0; i--)); do ${SERVER_STOPS[$i]} || true; done
  SERVER_STOPS=()
}
start_servers() {
  local script facts name
  for script in tests/servers/*.sh; do
    echo "== $(basename "$script" .sh) test server" >&2
    facts=$("$script" start)
    eval "$facts"
    for name in $(printf '%s\n' "$facts" | sed -n 's/^\([A-Z_][A-Z0-9_]*\)=.*/\1/p'); do
      export "$name"
      case $name in SORVAN_TEST_*_DIR) SERVER_STOPS+=("$script stop ${!name}") ;; esac
    done
  done
}
