#!/usr/bin/env bash
# Runs a command in a network namespace of its own with only "lo", up: the
# client's compiled-in ports are then free whatever else runs on the
# machine, and nothing the command sends can leave it.
#   in_netns.sh COMMAND [ARGS...]
# Exits 77 (the test is skipped) where no namespace can be made.
set -euo pipefail
inner='ip link set lo up && exec "$@"'
if unshare --net true 2>/dev/null; then
  exec unshare --net -- bash -c "$inner" bash "$@"
elif unshare --net --map-root-user true 2>/dev/null; then
  exec unshare --net --map-root-user -- bash -c "$inner" bash "$@"
fi
echo "in_netns.sh: cannot make a network namespace here" >&2
exit 77
