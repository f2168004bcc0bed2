#!/usr/bin/env bash
# Builds du-ze-reraror-dbgsym beside the package that cpack made: the debug
# symbols of the agent as built, found by the build id of the stripped binary
# in the package, as Debian's debug-symbol packages hold them.
#   make-dbgsym.sh BINARY PACKAGE-DIR
set -euo pipefail
binary=$1 dir=$2
deb=$(ls -t "$dir"/du-ze-reraror_*.deb); deb=${deb%%$'\n'*}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

buildid() { LC_ALL=C readelf -n "$1" | awk '/Build ID:/ && !id { id = $3 } END { print id }'; }
dpkg-deb -x "$deb" "$work/main"
id=$(buildid "$work/main/usr/bin/du-ze-reraror")
[ -n "$id" ] || { echo "$deb: the agent has no build id"; exit 1; }
[ "$(buildid "$binary")" = "$id" ] ||
  { echo "$binary is not the binary packaged in $deb (build id $id): build again"; exit 1; }

root=$work/dbgsym
debug=$root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
mkdir -p "$(dirname "$debug")" "$root/DEBIAN" "$root/usr/share/doc"
objcopy --only-keep-debug --compress-debug-sections "$binary" "$debug"
chmod 0644 "$debug"
ln -s du-ze-reraror "$root/usr/share/doc/du-ze-reraror-dbgsym"

field() { dpkg-deb -f "$deb" "$1"; }
version=$(field Version) arch=$(field Architecture)
cat > "$root/DEBIAN/control" <<CONTROL
Package: du-ze-reraror-dbgsym
Source: du-ze-reraror
Version: $version
Auto-Built-Package: debug-symbols
Architecture: $arch
Maintainer: $(field Maintainer)
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: du-ze-reraror (= $version)
Section: debug
Priority: optional
Description: debug symbols for du-ze-reraror
Build-Ids: $id
CONTROL
(cd "$root" && find usr -type f -printf '%P\n' | sort | sed 's|^|usr/|' | xargs md5sum) > "$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
out=$dir/du-ze-reraror-dbgsym_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$out" >/dev/null
echo "CPack: - package: $out generated."
