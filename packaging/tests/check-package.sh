#!/usr/bin/env bash
# Builds the Debian package of the build directory $1 with cpack, unpacks it
# into a scratch root under $2 (dpkg-deb -x), and checks that every file is
# where the unit, the configuration and the README say, that the unit
# passes `systemd-analyze verify` in that root, and that the unpacked server
# starts with the unpacked configuration.
set -euo pipefail

fail() { echo "check-package: $*" >&2; exit 1; }
build=$(cd "$1" && pwd)
rm -rf "$2"
mkdir -p "$2"
scratch=$(cd "$2" && pwd)
mkdir -p "$scratch/out" "$scratch/root" "$scratch/control"
(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
debs=("$scratch"/out/gridlark_*_amd64.deb)
[ -f "${debs[0]}" ] || fail "no gridlark_*_amd64.deb in $scratch/out"
deb=${debs[0]}
echo "package: $(basename "$deb")"
dpkg-deb -x "$deb" "$scratch/root"
dpkg-deb -e "$deb" "$scratch/control"
root=$scratch/root

# The programs, the configuration, the unit and the documentation.
for program in gridlark-server gridlark-client gridlark-load tapeloom; do
    [ -x "$root/usr/bin/$program" ] || fail "/usr/bin/$program is missing or not executable"
done
unit=$root/lib/systemd/system/gridlark-server.service
conf=$root/etc/gridlark/gridlark-server.conf
for file in "$unit" "$conf" "$root/usr/share/doc/gridlark/README.md" "$root/usr/share/doc/gridlark/redis.md"; do
    [ -f "$file" ] || fail "${file#"$root"} is missing"
done
# Nothing else: tallybin's library and header are not part of it.
unexpected=$(cd "$root" && find . -type f | grep -v -E '^\./(usr/bin/(gridlark-server|gridlark-client|gridlark-load|tapeloom)|etc/gridlark/gridlark-server\.conf|lib/systemd/system/gridlark-server\.service|usr/share/doc/gridlark/(README|redis)\.md)$' || true)
[ -z "$unexpected" ] || fail "unexpected files in the package: $unexpected"

# The unit runs the packaged program on the packaged configuration, as the
# user the maintainer script makes, with the world in its state directory.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
set -- $exec_start
[ -x "$root$1" ] || fail "ExecStart runs $1, which the package does not hold"
[ "$2" = --config ] && [ -f "$root$3" ] || fail "ExecStart reads '$3', which the package does not hold"
grep -qx 'User=gridlark' "$unit" || fail "the unit does not run as gridlark"
postinst=$(tr '\\\n' '  ' <"$scratch/control/postinst")  # continued lines as one
[[ $postinst =~ adduser\ --system[^\;]*--ingroup\ gridlark[^\;]*\ gridlark\  ]] || fail "postinst does not make the user gridlark"
grep -qx 'StateDirectory=gridlark' "$unit" || fail "the unit's state directory is not /var/lib/gridlark"
grep -qx 'world = /var/lib/gridlark/world.db' "$conf" || fail "the configuration keeps the world outside /var/lib/gridlark"
grep -qx 'KillSignal=SIGTERM' "$unit" || fail "the unit does not stop the server with SIGTERM"
grep -qx 'Restart=on-failure' "$unit" || fail "the unit does not restart the server on failure"
for hardening in NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes; do
    grep -qx "$hardening" "$unit" || fail "the unit lacks $hardening"
done

# Control data: the configuration is a conffile (an upgrade keeps the
# operator's edits), the dependencies were found, removal keeps the world.
grep -qx /etc/gridlark/gridlark-server.conf "$scratch/control/conffiles" || fail "the configuration is not a conffile"
depends=$(sed -n 's/^Depends: //p' "$scratch/control/control")
for needed in adduser libhiredis libsqlite3 libboost-log libprotobuf; do
    [[ $depends == *$needed* ]] || fail "Depends lacks $needed: $depends"
done
for script in postinst prerm postrm; do
    [ -x "$scratch/control/$script" ] || fail "$script is missing"
    sh -n "$scratch/control/$script" || fail "$script is not valid sh"
done
if grep -E 'rm .*(/var/lib/gridlark|\$HOME)|deluser' "$scratch/control/postrm" | grep -v '^#' >/dev/null; then
    fail "postrm deletes the world or its user"
fi

# systemd's own reading of the unit, against the unpacked root.
if ! command -v systemd-analyze >/dev/null; then
    fail "systemd-analyze is missing (scripts/setup.sh installs the systemd package)"
fi
# The units the package's unit needs (sysinit.target, network-online.target
# and so on) come from this machine's systemd, as on the machine it is
# installed on; the checks of the package's own files are done above.
cp -rn /lib/systemd/system/. "$root/lib/systemd/system/"
verify_output=$(systemd-analyze verify --root="$root" "$unit" 2>&1) || { echo "$verify_output" >&2; fail "systemd-analyze verify failed"; }
[ -z "$verify_output" ] || { echo "$verify_output" >&2; fail "systemd-analyze verify warned"; }
echo "systemd-analyze verify: no complaint"
security=$(systemd-analyze security --offline=yes --root="$root" "$unit" 2>&1 | tail -1)
echo "systemd-analyze security: $security"

# The packaged server starts on the packaged configuration (its world put
# in the scratch directory) and ends cleanly on SIGTERM.
"$root/usr/bin/gridlark-server" --config "$conf" --world "$scratch/world.db" --port 0 >"$scratch/server.out" 2>&1 &
server=$!
for _ in $(seq 100); do
    grep -q '^listening on ' "$scratch/server.out" && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
done
grep -q '^listening on 127.0.0.1:' "$scratch/server.out" || { kill -9 "$server" 2>/dev/null; cat "$scratch/server.out" >&2; fail "the packaged server did not start"; }
kill -TERM "$server"
status=0
wait "$server" || status=$?
[ "$status" -eq 0 ] || fail "the packaged server ended with status $status on SIGTERM"
[ -f "$scratch/world.db" ] || fail "the packaged server wrote no world"
echo "check-package: all files in place"
