#!/usr/bin/env bash
# Builds the Debian package tarnwicke_<version>_amd64.deb: the program and
# tarnwicke-db in /usr/bin, the web files in /usr/share/tarnwicke/web and a
# systemd service that runs the program as the system user tarnwicke in
# /var/lib/tarnwicke.
#
# Usage: scripts/package.sh [--prebuilt DIR] [--out DIR]
#   --prebuilt DIR  take tarnwicke and tarnwicke-db from DIR instead of
#                   building them (in build-package/ with Debian's flags)
#   --out DIR       where the package goes (default: build-package/)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
prebuilt=
out=$source_dir/build-package
while [ $# -gt 0 ]; do
  case "$1" in
    --prebuilt) prebuilt=$(cd "$2" && pwd); shift 2 ;;
    --out) mkdir -p "$2"; out=$(cd "$2" && pwd); shift 2 ;;
    *) sed -n '2,11p' "$0" >&2; exit 2 ;;
  esac
done

for tool in dpkg-deb dpkg-shlibdeps strip; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh test" >&2; exit 1; }
done

# The product's version and the number of this packaging of it.
product=$(sed -n 's/.*versionText() { return "\([^"]*\)".*/\1/p' "$source_dir/engine286/version.h")
version=$product.1
arch=$(dpkg --print-architecture)
maintainer='Tarnwicke maintainers <service@yunshan.example>'
# Dates in the package come from the last commit, so that the same sources
# give the same package.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || date +%s)}

if [ -z "$prebuilt" ]; then
  prebuilt=$source_dir/build-package
  # Debian's flags alone (optimisation, hardening), as Debian's own
  # packages are built: the build type adds none of its own. CMake reads
  # no CPPFLAGS, so the preprocessor's go with the compilers'.
  cppflags=$(dpkg-buildflags --get CPPFLAGS)
  CFLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
    LDFLAGS=$(dpkg-buildflags --get LDFLAGS) \
    cmake -S "$source_dir" -B "$prebuilt" -G Ninja -DCMAKE_BUILD_TYPE=None -DTARNWICKE_TESTS=OFF >/dev/null
  cmake --build "$prebuilt" -j "$(nproc)" --target tarnwicke tarnwicke-db
fi
for program in tarnwicke tarnwicke-db; do
  [ -x "$prebuilt/$program" ] || { echo "$prebuilt/$program is missing" >&2; exit 1; }
done

# dpkg-shlibdeps wants the package's files where a source package keeps them.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/debian/tarnwicke
doc=$root/usr/share/doc/tarnwicke

install -d "$root/usr/bin" "$root/usr/libexec/tarnwicke" "$root/usr/share/tarnwicke" \
  "$root/lib/systemd/system" "$root/usr/share/man/man1" "$doc" "$root/DEBIAN"
for program in tarnwicke tarnwicke-db; do
  install -m 0755 "$prebuilt/$program" "$root/usr/bin/$program"
  strip --remove-section=.comment --remove-section=.note --strip-unneeded "$root/usr/bin/$program"
done
install -m 0755 "$source_dir/scripts/copy-web-files.sh" "$root/usr/libexec/tarnwicke/copy-web-files"
cp -R "$source_dir/web" "$root/usr/share/tarnwicke/web"
install -m 0644 "$source_dir/packaging/tarnwicke.service" "$root/lib/systemd/system/tarnwicke.service"
for page in tarnwicke.1 tarnwicke-db.1; do
  gzip -9n <"$source_dir/packaging/$page" >"$root/usr/share/man/man1/$page.gz"
done
install -m 0644 "$source_dir/packaging/copyright" "$doc/copyright"
cat >"$work/changelog" <<EOF
tarnwicke ($version) stable; urgency=medium

  * The program, tarnwicke-db, the web files and the tarnwicke service.

 -- $maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")
EOF
gzip -9n <"$work/changelog" >"$doc/changelog.gz"
for script in postinst prerm postrm; do
  install -m 0755 "$source_dir/packaging/$script" "$root/DEBIAN/$script"
done
find "$root" -type d -exec chmod 0755 {} +
find "$root/usr/share" -type f -exec chmod 0644 {} +

# Dependencies from the libraries the built programs link.
cat >"$work/debian/control" <<EOF
Source: tarnwicke

Package: tarnwicke
Architecture: $arch
EOF
depends=$(cd "$work" && dpkg-shlibdeps -O -e"$root/usr/bin/tarnwicke" -e"$root/usr/bin/tarnwicke-db" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "dpkg-shlibdeps found no dependencies" >&2; exit 1; }

(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/md5sums"
cat >"$root/DEBIAN/control" <<EOF
Package: tarnwicke
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: $depends, adduser
Section: web
Priority: optional
Description: customer management system for a small company
 Staff keep the company's customers, their classifications and the
 employees who look after them in a web browser; the program is its own
 database and web server, and makes daily rotating backups. All texts the
 users see are in Traditional Chinese.
 .
 The service tarnwicke runs the program as the system user tarnwicke in
 /var/lib/tarnwicke and listens on port 8001 at first.
EOF

mkdir -p "$out"
package=$out/tarnwicke_${version}_$arch.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$package" >/dev/null
echo "$package"
