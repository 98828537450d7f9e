#!/usr/bin/env bash
# Installs what is missing, builds every program (so that each command of the
# README works afterwards) and starts a game against a server embedded in the
# same process. Extra arguments go to the client, e.g. --host HOST --port PORT
# to join someone else's server.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

"$root/scripts/setup.sh"
echo "play.sh: configuring $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
echo "play.sh: building the programs (the first build takes a few minutes)"
cmake --build "$build" --target gridlark-client gridlark-server gridlark-load tapeloom tallybin test_program
exec "$build/gridlark/gridlark-client" "$@"
