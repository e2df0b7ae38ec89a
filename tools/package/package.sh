#!/usr/bin/env bash
# Builds the release archive: a gzip-compressed tar whose single top-level
# folder "orlend" is the installed application (the executable, its desktop
# entry with the "corvane" URL handler, its icons and install.sh).
#
#   tools/package/package.sh --executable PATH --out FOLDER [--version V] [--strip]
#
# Prints the archive's path: FOLDER/orlend-<version>-linux-<arch>.tar.gz.
# The same inputs give the same bytes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
executable= out= version= strip=0
while [ $# -gt 0 ]; do
  case "$1" in
    --executable) executable=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --strip) strip=1; shift ;;
    *) echo "usage: $0 --executable PATH --out FOLDER [--version V] [--strip]" >&2; exit 2 ;;
  esac
done
[ -x "$executable" ] || { echo "package: no executable at '$executable'" >&2; exit 1; }
[ -n "$out" ] || { echo "package: --out is required" >&2; exit 2; }
if [ -z "$version" ]; then
  version=$(head -n 1 "$root/VERSION")
fi
arch=$(uname -m)

mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
bundle=$work/orlend
mkdir -p "$bundle/icons"
install -m 0755 "$executable" "$bundle/corvane-desktop-companion"
if [ "$strip" = 1 ]; then strip --strip-unneeded "$bundle/corvane-desktop-companion"; fi
install -m 0644 "$here/app.orlend.desktop.desktop" "$bundle/app.orlend.desktop.desktop"
install -m 0755 "$here/install.sh" "$bundle/install.sh"
install -m 0644 "$root/config/icons/32x32.png" "$bundle/icons/32x32.png"
install -m 0644 "$root/config/icons/128x128.png" "$bundle/icons/128x128.png"
install -m 0644 "$root/config/icons/128x128@2x.png" "$bundle/icons/256x256.png"

archive=$out/orlend-$version-linux-$arch.tar.gz
tar -C "$work" --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 \
  -cf - orlend | gzip -n -9 > "$archive.partial"
mv -f "$archive.partial" "$archive"
echo "$archive"
