#!/usr/bin/env bash
# Builds the Debian package from a release build (build/release/talvorin_VERSION_amd64.deb)
# and checks what it holds: the files and their modes, the conffile, the maintainer scripts,
# the units, and that the packaged binary accepts the packaged configuration.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target talvorin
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
expect_entry '-rw-r-----' 'etc/talvorin/config.yaml'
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
dpkg-deb -x "$deb" "$work/root"
unit=$work/root/lib/systemd/system/talvorin.service
for line in 'ExecStartPre=/usr/bin/talvorin --check -c /etc/talvorin/config.yaml' \
            'ExecReload=/bin/kill -HUP $MAINPID' 'NoNewPrivileges=yes' 'ProtectSystem=strict' \
            'PrivateTmp=yes' 'LogsDirectory=talvorin' 'User=talvorin'; do
    grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done
grep -qF 'ExecStart=/usr/bin/talvorin -c %E/talvorin/config.yaml' \
    "$work/root/usr/lib/systemd/user/talvorin.service" || fail "the user unit lacks its ExecStart"
if command -v systemd-analyze >/dev/null 2>&1; then
    systemd-analyze verify --man=no "$unit" 2>&1 | grep -v 'Failed to .*/usr/bin/talvorin\|talvorin.service: Command' || true
fi
"$work/root/usr/bin/talvorin" --check -c "$work/root/etc/talvorin/config.yaml" >/dev/null ||
    fail "the packaged binary refuses the packaged configuration"
echo "package check: $deb is sound"
