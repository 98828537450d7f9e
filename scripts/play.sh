#!/usr/bin/env bash
# Installs what is missing, builds the game client and starts a game against
# a server embedded in the same process. Extra arguments go to the client,
# e.g. --host HOST --port PORT to join someone else's server.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target gridlark-client
exec "$build/gridlark/gridlark-client" "$@"
