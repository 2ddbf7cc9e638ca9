#!/usr/bin/env bash
# Builds the Debian package from a release build (build/release/talvorin_VERSION_amd64.deb)
# and checks what it holds: the files and their modes, the conffile, the maintainer scripts,
# the units, the manual page, that the packaged binary accepts the packaged configuration, and
# lintian (no error, no warning). As root on a machine without the package, it also installs
# it, enables the service and purges it again: nothing of it may remain.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target talvorin package_docs
(cd build/release && cpack -G DEB >/dev/null)
version=$(sed -n 's/^project(talvorin VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=build/release/talvorin_${version}_amd64.deb
fail() { echo "package check: $*" >&2; exit 1; }
[ -f "$deb" ] || fail "$deb was not built"

listing=$(dpkg-deb -c "$deb")
expect_entry() {  # MODE PATH
    grep -Eq "^$1 root/root +[0-9]+ [0-9-]+ [0-9:]+ \./$2\$" <<<"$listing" || fail "no $2 with mode $1"
}
expect_entry '-rwxr-xr-x' 'usr/bin/talvorin'
expect_entry '-rw-r--r--' 'etc/talvorin/config.yaml'
expect_entry '-rw-r--r--' 'usr/share/talvorin/config.yaml'
expect_entry '-rw-r--r--' 'usr/share/man/man1/talvorin.1.gz'
expect_entry '-rw-r--r--' 'usr/share/doc/talvorin/copyright'
expect_entry '-rw-r--r--' 'usr/share/doc/talvorin/changelog.gz'
expect_entry '-rw-r--r--' 'lib/systemd/system/talvorin.service'
expect_entry '-rw-r--r--' 'usr/lib/systemd/user/talvorin.service'
[ "$(dpkg-deb -f "$deb" Package)" = talvorin ] || fail "wrong package name"
dpkg-deb -f "$deb" Depends | grep -q adduser || fail "no dependency on adduser"
# The secret guard's matcher, found by the shared-library dependencies.
dpkg-deb -f "$deb" Depends | grep -q libhyperscan || fail "no dependency on libhyperscan"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -e "$deb" "$work/DEBIAN"
grep -qx /etc/talvorin/config.yaml "$work/DEBIAN/conffiles" || fail "the configuration is not a conffile"
[ -x "$work/DEBIAN/postinst" ] || fail "no postinst"
grep -q 'chmod 0640 /etc/talvorin/config.yaml' "$work/DEBIAN/postinst" || fail "postinst leaves the configuration readable"
[ -x "$work/DEBIAN/prerm" ] || fail "no prerm"
grep -q 'deb-systemd-invoke stop talvorin.service' "$work/DEBIAN/prerm" || fail "prerm does not stop the service"
[ -x "$work/DEBIAN/postrm" ] || fail "no postrm"
for what in 'deluser --system' 'delgroup --system' 'rm -rf /var/log/talvorin' \
            'multi-user.target.wants/talvorin.service'; do
    grep -qF "$what" "$work/DEBIAN/postrm" || fail "postrm purge lacks $what"
done
dpkg-deb -x "$deb" "$work/root"
unit=$work/root/lib/systemd/system/talvorin.service
for line in 'ExecStartPre=/usr/bin/talvorin --check -c /etc/talvorin/config.yaml' \
            'ExecReload=/bin/kill -HUP $MAINPID' 'NoNewPrivileges=yes' 'ProtectSystem=strict' \
            'PrivateTmp=yes' 'LogsDirectory=talvorin' 'User=talvorin' 'Environment=NO_COLOR=1' \
            'Documentation=man:talvorin(1)'; do
    grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done
user_unit=$work/root/usr/lib/systemd/user/talvorin.service
for line in 'Environment=NO_COLOR=1' 'Documentation=man:talvorin(1)'; do
    grep -qxF "$line" "$user_unit" || fail "the user unit lacks $line"
done
man_page=$work/root/usr/share/man/man1/talvorin.1.gz
for section in NAME SYNOPSIS OPTIONS FILES ENVIRONMENT SIGNALS 'EXIT STATUS'; do
    zcat "$man_page" | grep -qx "\.SH \"\?$section\"\?" || fail "the manual page lacks $section"
done
if command -v man >/dev/null 2>&1; then
    man_warnings=$(MANWIDTH=80 man --warnings -l "$man_page" 2>&1 >/dev/null || true)
    [ -z "$man_warnings" ] || fail "the manual page has warnings: $man_warnings"
fi
lintian --fail-on error,warning --tag-display-limit 0 "$deb" || fail "lintian finds faults"
grep -qF 'ExecStart=/usr/bin/talvorin -c %E/talvorin/config.yaml' \
    "$work/root/usr/lib/systemd/user/talvorin.service" || fail "the user unit lacks its ExecStart"
if command -v systemd-analyze >/dev/null 2>&1; then
    systemd-analyze verify --man=no "$unit" 2>&1 | grep -v 'Failed to .*/usr/bin/talvorin\|talvorin.service: Command' || true
fi
"$work/root/usr/bin/talvorin" --check -c "$work/root/etc/talvorin/config.yaml" >/dev/null ||
    fail "the packaged binary refuses the packaged configuration"

# Installed, enabled and purged on this machine, when that is safe: nothing may remain.
if [ "$(id -u)" = 0 ] && ! dpkg-query -W -f='${Status}' talvorin 2>/dev/null | grep -q installed &&
   ! getent passwd talvorin >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "./$deb" >/dev/null 2>&1 ||
        dpkg -i "$deb" >/dev/null || fail "the package does not install"
    getent passwd talvorin >/dev/null || fail "no talvorin user after installing"
    [ "$(stat -c '%a %U:%G' /etc/talvorin/config.yaml)" = "640 root:talvorin" ] ||
        fail "the installed configuration is readable by others"
    man -w talvorin >/dev/null 2>&1 || [ -f /usr/share/man/man1/talvorin.1.gz ] || fail "no manual page"
    systemctl enable talvorin.service >/dev/null 2>&1 || true
    [ -L /etc/systemd/system/multi-user.target.wants/talvorin.service ] ||
        ln -s /lib/systemd/system/talvorin.service /etc/systemd/system/multi-user.target.wants/talvorin.service
    mkdir -p /var/log/talvorin && touch /var/log/talvorin/talvorin.log
    dpkg --purge talvorin >/dev/null || fail "the package does not purge"
    for left in /etc/systemd/system/multi-user.target.wants/talvorin.service /var/log/talvorin \
                /etc/talvorin /usr/bin/talvorin; do
        [ ! -e "$left" ] && [ ! -L "$left" ] || fail "$left remains after purging"
    done
    ! getent passwd talvorin >/dev/null || fail "the talvorin user remains after purging"
    ! getent group talvorin >/dev/null || fail "the talvorin group remains after purging"
    echo "package check: installed, enabled and purged without a trace"
fi
echo "package check: $deb is sound"
