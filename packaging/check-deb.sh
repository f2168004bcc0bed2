#!/usr/bin/env bash
# Builds the Debian packages from a build directory and checks them as a
# maintainer would before shipping: lintian reports no error and no warning;
# the contents, conffiles and their permissions; a stripped binary whose
# symbols are in du-ze-reraror-dbgsym; a manual page naming every public
# option; the unit as it ships (check-unit.sh); then install, operator edit,
# upgrade, remove and purge with dpkg in a scratch root, and the maintainer
# scripts' service actions with systemd's tools stubbed. Exit 77 (skipped)
# before the install checks when not root.
#   check-deb.sh BUILD-DIR SYSTEMD-ANALYZE BINARY
set -euo pipefail
build=$1 analyze=${2:-systemd-analyze} binary=$3
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; exit 1; }
cpack --config "$build/CPackConfig.cmake" >/dev/null
"$here/make-dbgsym.sh" "$binary" "$build/packages" >/dev/null
# Under pipefail a reader that stops early (head, awk's exit) fails its pipe
# whenever the writer is not done yet: these read everything instead.
newest() { local f; f=$(ls -t "$@"); printf '%s\n' "${f%%$'\n'*}"; }
deb=$(newest "$build"/packages/du-ze-reraror_*.deb)
dbgsym=$(newest "$build"/packages/du-ze-reraror-dbgsym_*.deb)
version=$(dpkg-deb -f "$deb" Version)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# lintian: no error, no warning (the overrides shipped say why).
for p in "$deb" "$dbgsym"; do
  out=$(lintian "$p" 2>&1 | grep -v 'running with root privileges' || true)
  [ -z "$out" ] || { echo "$out"; fail "lintian on $p"; }
done

contents=$(dpkg-deb --contents "$deb")
for path in ./usr/bin/du-ze-reraror ./usr/lib/systemd/system/du-ze-reraror.service \
            ./usr/lib/tmpfiles.d/du-ze-reraror.conf ./usr/lib/sysusers.d/du-ze-reraror.conf \
            ./usr/share/man/man8/du-ze-reraror.8.gz ./usr/share/doc/du-ze-reraror/copyright \
            ./usr/share/doc/du-ze-reraror/changelog.gz; do
  grep -q " $path\$" <<<"$contents" || { echo "$contents"; fail "missing from $deb: $path"; }
done
# The files that may hold the token: conffiles, never readable by others.
dpkg-deb --control "$deb" "$work/control"
[ "$(sort "$work/control/conffiles")" = "$(printf '%s\n' /etc/default/du-ze-reraror /etc/halvex/du-ze-reraror.conf)" ] ||
  fail "conffiles: $(cat "$work/control/conffiles")"
for path in ./etc/default/du-ze-reraror ./etc/halvex/du-ze-reraror.conf; do
  grep -Eq "^-rw-r----- root/root .* $path\$" <<<"$contents" ||
    fail "$path is not root 0640: $(grep " $path\$" <<<"$contents")"
done
dpkg-deb -x "$deb" "$work/pkg"
python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$work/pkg/etc/halvex/du-ze-reraror.conf" ||
  fail "the installed configuration file is not JSON"
grep -Eq '^#?HX_HOST_ID=' "$work/pkg/etc/default/du-ze-reraror" &&
  grep -Eq '^#?HX_API_TOKEN=' "$work/pkg/etc/default/du-ze-reraror" || fail "/etc/default lacks HX_HOST_ID or HX_API_TOKEN"
[ "$(zcat "$work/pkg/usr/share/doc/du-ze-reraror/changelog.gz" | sed -n '1s/^du-ze-reraror (\([^)]*\)).*/\1/p')" = "$version" ] ||
  fail "debian/changelog's latest entry is not version $version"

# Stripped, and its symbols by build id in the -dbgsym package.
bin=$work/pkg/usr/bin/du-ze-reraror
sections=$(LC_ALL=C readelf -S "$bin")
if grep -Eq '\.symtab|\.debug_' <<<"$sections"; then fail "the packaged binary is not stripped"; fi
id=$(LC_ALL=C readelf -n "$bin" | awk '/Build ID:/ && !id { id = $3 } END { print id }')
dpkg-deb -x "$dbgsym" "$work/dbg"
debug=$work/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
[ -f "$debug" ] || fail "$dbgsym has no $debug"
grep -q '\.debug_info' <<<"$(LC_ALL=C readelf -S "$debug" 2>/dev/null)" || fail "$debug holds no debug information"
[ "$(dpkg-deb -f "$dbgsym" Depends)" = "du-ze-reraror (= $version)" ] || fail "dbgsym Depends: $(dpkg-deb -f "$dbgsym" Depends)"

# The manual page names every public option the agent takes, and has the
# sections an operator looks for; the unit points at it.
page=$(MANWIDTH=100 man -l "$work/pkg/usr/share/man/man8/du-ze-reraror.8.gz" 2>"$work/man.err")
[ ! -s "$work/man.err" ] || { cat "$work/man.err"; fail "man -l warns"; }
warnings=$(zcat "$work/pkg/usr/share/man/man8/du-ze-reraror.8.gz" | groff -man -Tutf8 -ww -z 2>&1)
[ -z "$warnings" ] || { echo "$warnings"; fail "groff warns"; }
options=$("$bin" -config-file= -help-json | python3 -c 'import json, sys; print("\n".join(o["name"] for o in json.load(sys.stdin)["options"]))')
[ -n "$options" ] || fail "-help-json listed no option"
for name in $options; do
  grep -Eq "^ +-$name( |\$)" <<<"$page" || fail "the manual page does not list -$name"
done
for heading in SYNOPSIS COMMANDS OPTIONS "EXIT STATUS" SIGNALS FILES ENVIRONMENT EXAMPLES; do
  grep -qx "$heading" <<<"$page" || fail "the manual page has no $heading section"
done
for status in 0 1 2 3 4 5 7 125; do
  grep -Eq "^ +$status( |\$)" <<<"$page" || fail "the manual page does not explain exit status $status"
done
grep -qx 'Documentation=man:du-ze-reraror(8)' "$work/pkg/usr/lib/systemd/system/du-ze-reraror.service" ||
  fail "the unit's Documentation= does not name du-ze-reraror(8)"

# The profilers come from the package that holds their libraries, which the
# agent loads by name at run time, unseen by the shared-library scan.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libprofiler.so.0 libtcmalloc.so.4; do
  path=$(ldconfig -p | awk -v lib="$lib" '$1 == lib && /x86-64/ && !p { p = $NF } END { print p }')
  [ -n "$path" ] || fail "$lib is not installed on this machine"
  package=$(dpkg-query -S "$(readlink -f "$path")" | awk -F: 'NR == 1 { print $1 }')
  grep -Eq "(^|, )$package( |,|\$)" <<<"$depends" || fail "Depends does not name $package (holding $lib): $depends"
done
# The unit as installed, run on the agent as installed.
"$here/check-unit.sh" "$analyze" "$work/pkg/usr/lib/systemd/system/du-ze-reraror.service" "$bin"

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing into a scratch root needs root (the package itself checks out)"
  exit 77
fi

# Stubs of systemd's tools on PATH, each recording its call.
stubs=$work/stubs calls=$work/calls
mkdir -p "$stubs"
for tool in deb-systemd-helper deb-systemd-invoke systemctl systemd-tmpfiles; do
  printf '#!/bin/sh\necho "%s $*" >> "%s"\n' "$tool" "$calls" > "$stubs/$tool"
  chmod +x "$stubs/$tool"
done
called() { cat "$calls" 2>/dev/null || true; : > "$calls"; }

# dpkg itself, in a scratch root: its scripts run outside it with DPKG_ROOT
# set (the user comes from the real systemd-sysusers, into that root).
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/usr/bin"
touch "$root/var/lib/dpkg/status"
cp "$stubs/deb-systemd-helper" "$root/usr/bin/"  # postrm looks for it in the root
dpkg_() { PATH=$stubs:$PATH dpkg --root="$root" --force-script-chrootless --force-depends \
            --force-confold --log="$work/dpkg.log" "$@" >>"$work/dpkg.out" 2>&1 ||
            { cat "$work/dpkg.out"; fail "dpkg $*"; }; }
gid() { awk -F: '$1 == "halvex" { print $3 }' "$root/etc/group"; }
token_files_ok() {  # what: both token files are root:halvex 0640
  for f in /etc/default/du-ze-reraror /etc/halvex/du-ze-reraror.conf; do
    [ "$(stat -c '%a %u %g' "$root$f")" = "640 0 $(gid)" ] ||
      fail "$1: $f is $(stat -c '%a %u:%g' "$root$f"), not 640 root:halvex ($(gid))"
  done
}

dpkg_ -i "$deb"
[ -n "$(gid)" ] || fail "install: no group halvex in $root/etc/group"
grep -q '^halvex:' "$root/etc/passwd" || fail "install: no user halvex"
token_files_ok install
c=$(called); if grep -Eq 'invoke|enable|start' <<<"$c"; then fail "install starts or enables the service: $c"; fi
# The operator's edits survive an upgrade, and so do the files' owner and mode.
echo 'HX_HOST_ID=12345' >> "$root/etc/default/du-ze-reraror"
printf '{ "host-id": 12345 }\n' > "$root/etc/halvex/du-ze-reraror.conf"
dpkg-deb -R "$deb" "$work/next"
sed -i "s/^Version: .*/Version: $version.1/" "$work/next/DEBIAN/control"
dpkg-deb --root-owner-group --build "$work/next" "$work/next.deb" >/dev/null
dpkg_ -i "$work/next.deb"
[ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Version}' du-ze-reraror)" = "$version.1" ] || fail "upgrade did not happen"
grep -qx 'HX_HOST_ID=12345' "$root/etc/default/du-ze-reraror" || fail "upgrade lost the edit of /etc/default/du-ze-reraror"
grep -q '"host-id": 12345' "$root/etc/halvex/du-ze-reraror.conf" || fail "upgrade lost the edit of du-ze-reraror.conf"
token_files_ok upgrade
called >/dev/null
mkdir -p "$root/var/log/halvex" "$root/run/lock/halvex"
touch "$root/var/log/halvex/du-ze-reraror_12345.log" "$root/var/log/halvex/du-ze-reraror_12345.log.20270101.0300" \
      "$root/var/log/halvex/za-razororivo.log" "$root/run/lock/halvex/du-ze-reraror_12345"
dpkg_ -r du-ze-reraror
[ ! -e "$root/usr/bin/du-ze-reraror" ] || fail "remove left the binary"
[ -f "$root/etc/default/du-ze-reraror" ] || fail "remove took the conffiles"
[ -f "$root/var/log/halvex/du-ze-reraror_12345.log" ] || fail "remove took the log"
[ "$(called)" = "deb-systemd-helper mask du-ze-reraror.service" ] || fail "remove: not masked"
dpkg_ -P du-ze-reraror
c=$(called)
[ "$c" = "$(printf 'deb-systemd-helper purge du-ze-reraror.service\ndeb-systemd-helper unmask du-ze-reraror.service')" ] ||
  fail "purge: $c"
for gone in /etc/default/du-ze-reraror /etc/halvex /var/log/halvex/du-ze-reraror_12345.log \
            /var/log/halvex/du-ze-reraror_12345.log.20270101.0300 /run/lock/halvex; do
  [ ! -e "$root$gone" ] || fail "purge left $gone"
done
[ -f "$root/var/log/halvex/za-razororivo.log" ] || fail "purge took another agent's log"
grep -q '^halvex:' "$root/etc/passwd" || fail "purge removed the user halvex"

# The service actions, which dpkg --root skips: the scripts run as dpkg runs
# them on a live system, in a mount namespace whose /run/systemd/system says
# systemd is running; systemd-sysusers is stubbed too, so nothing on this
# host changes.
printf '#!/bin/sh\necho "systemd-sysusers $*" >> "%s"\n' "$calls" > "$stubs/systemd-sysusers"
chmod +x "$stubs/systemd-sysusers"
s=$work/control
live() {  # script args...: the calls it made
  unshare -m --propagation private sh -c 'mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system &&
    PATH="$0:$PATH" "$@"' "$stubs" "$@" || fail "$* failed"
  called
}
expect() {  # what got want
  [ "$2" = "$3" ] || { printf 'got:\n%s\nwanted:\n%s\n' "$2" "$3"; fail "$1"; }
}
configure='systemd-sysusers du-ze-reraror.conf
systemd-tmpfiles --create du-ze-reraror.conf
deb-systemd-helper unmask du-ze-reraror.service
deb-systemd-helper update-state du-ze-reraror.service
systemctl --system daemon-reload'
called >/dev/null
expect "install" "$(live "$s/postinst" configure)" "$configure"
# An upgrade leaves the agent running until the new postinst, which restarts
# it only if it is running (try-restart); nothing enables or starts it.
expect "upgrade: prerm" "$(live "$s/prerm" upgrade "$version.1")" ""
expect "upgrade: postinst" "$(live "$s/postinst" configure "$version")" \
  "$configure
deb-systemd-invoke try-restart du-ze-reraror.service"
expect "remove: prerm" "$(live "$s/prerm" remove)" "deb-systemd-invoke stop du-ze-reraror.service"
echo "package ok: $deb, $dbgsym"
