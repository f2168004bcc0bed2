#!/usr/bin/env bash
# Builds the Debian package from a build directory and checks what it holds;
# its unit is verified as it ships (check-unit.sh).
#   check-deb.sh BUILD-DIR SYSTEMD-ANALYZE
set -euo pipefail
build=$1 analyze=${2:-systemd-analyze}
cpack --config "$build/CPackConfig.cmake" -B "$build/packages" >/dev/null
deb=$(ls -t "$build"/packages/du-ze-reraror_*.deb | head -n 1)
contents=$(dpkg-deb --contents "$deb")
for path in ./usr/bin/du-ze-reraror ./usr/lib/systemd/system/du-ze-reraror.service \
            ./usr/lib/tmpfiles.d/du-ze-reraror.conf ./usr/lib/sysusers.d/du-ze-reraror.conf \
            ./usr/share/doc/du-ze-reraror/README.md; do
  grep -q " $path\$" <<<"$contents" || { echo "missing from $deb: $path"; echo "$contents"; exit 1; }
done
# The profilers come from the package that holds their libraries, which the
# agent loads by name at run time, unseen by the shared-library scan.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libprofiler.so.0 libtcmalloc.so.4; do
  path=$(ldconfig -p | awk -v lib="$lib" '$1 == lib && /x86-64/ { print $NF; exit }')
  [ -n "$path" ] || { echo "$lib is not installed on this machine"; exit 1; }
  package=$(dpkg-query -S "$(readlink -f "$path")" | head -n 1 | cut -d: -f1)
  grep -Eq "(^|, )$package( |,|\$)" <<<"$depends" || {
    echo "Depends does not name $package (holding $lib): $depends"; exit 1; }
done
# Installing starts nothing: the maintainer scripts never start or enable the service.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
scripts=$work/control
dpkg-deb --control "$deb" "$scripts"
if grep -Eq "systemctl (start|enable|restart)|deb-systemd-invoke|invoke-rc.d" "$scripts"/post* "$scripts"/pre* 2>/dev/null; then
  echo "a maintainer script starts the service"; exit 1
fi
# The unit as installed, run on the agent as installed.
dpkg-deb -x "$deb" "$work/root"
"$(dirname "$0")/check-unit.sh" "$analyze" "$work/root/usr/lib/systemd/system/du-ze-reraror.service" \
  "$work/root/usr/bin/du-ze-reraror"
echo "package ok: $deb"
