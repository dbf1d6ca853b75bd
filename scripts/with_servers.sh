#!/usr/bin/env bash
# Runs a command with every connector test server started (their facts in
# SORVAN_TEST_* variables) and stops the servers afterwards, whatever the
# command does; exits with the command's status.
#   scripts/with_servers.sh bash -c 'cd build && ctest -j4'
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/servers.sh
trap stop_servers EXIT
start_servers
set +e
"$@"
status=$?
exit $status
