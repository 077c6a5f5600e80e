#!/bin/sh
# install_and_remove.sh DEB SCRATCH: installs the package with dpkg into a copy-on-write
# view of this machine's root (an overlay in a private mount namespace, under SCRATCH),
# then removes and purges it there, and says what it found. The machine itself is never
# touched. Exit status 0 when every step was as a clean package makes it, 77 when this
# machine cannot give such a view (no root, no overlay), else 1.
set -u
deb=$1
work=$2/overlay
if [ "$(id -u)" -ne 0 ]; then echo "skip: needs root for a private overlay"; exit 77; fi
mkdir -p "$work/upper" "$work/work" "$work/root" || exit 1
if ! mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" "$work/root" 2>"$work/mount.log"; then
  echo "skip: no overlay here: $(cat "$work/mount.log")"
  exit 77
fi
mount --bind /proc "$work/root/proc" && mount --bind /dev "$work/root/dev" || exit 1
cp "$deb" "$work/root/tmp/package.deb" || exit 1

chroot "$work/root" sh -eu -c '
  fail() { echo "FAIL: $*"; exit 1; }
  before=$(mktemp)
  find /usr /etc /var/lib/systemd -xdev 2>/dev/null | sort >"$before"
  dpkg -i /tmp/package.deb >/tmp/install.log 2>&1 || { cat /tmp/install.log; fail "dpkg -i"; }
  /usr/bin/norixd --help >/dev/null || fail "the installed norixd does not run"
  [ -L /etc/systemd/user/default.target.wants/norixd.service ] || fail "the user unit is not enabled"
  dpkg -r norix-audio >/tmp/remove.log 2>&1 || { cat /tmp/remove.log; fail "dpkg -r"; }
  [ ! -e /usr/bin/norixd ] || fail "norixd stays after removal"
  dpkg -P norix-audio >/tmp/purge.log 2>&1 || { cat /tmp/purge.log; fail "dpkg -P"; }
  dpkg-query -W norix-audio >/dev/null 2>&1 && fail "dpkg still knows the package after purge"
  after=$(mktemp)
  find /usr /etc /var/lib/systemd -xdev 2>/dev/null | sort >"$after"
  # The triggers of the icon theme and the desktop database rewrite their caches; nothing else
  # may be left or gone.
  left=$(comm -3 "$before" "$after" | grep -v -e "^\s*/usr/share/icons/hicolor/icon-theme.cache$" \
                                               -e "^\s*/usr/share/applications/mimeinfo.cache$" || true)
  [ -z "$left" ] || fail "left or gone after purge: $left"
  echo "installed, removed and purged cleanly"
'
