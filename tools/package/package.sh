#!/usr/bin/env bash
# Builds the release archive: a gzip-compressed tar whose single top-level
# folder "orlend" is the installed application (the executable, the install
# program that updates it with administrator rights, its desktop entry with
# the "corvane" URL handler, its icons, install.sh, and release.json, which
# names the release's version and platform inside the signed archive).
#
#   tools/package/package.sh --executable PATH --out FOLDER [--version V] [--strip]
#                            [--installer PATH]
#   tools/package/package.sh --executable PATH --libraries
#   tools/package/package.sh --executable PATH --check-readme
#
# The install program is the corvane_install_update built beside the
# executable unless --installer names it.
# Prints the archive's path: FOLDER/orlend-<version>-linux-<arch>.tar.gz.
# The same inputs give the same bytes: every file is dated SOURCE_DATE_EPOCH,
# by default the last commit's time (the executable's time outside a git
# checkout).
# --libraries prints the runtime libraries the executable needs (its NEEDED
# entries) with the Debian packages that hold them, as README.md lists them;
# --check-readme fails when README.md's list differs from that.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
executable= installer= out= version= strip=0 libraries=0 check_readme=0
while [ $# -gt 0 ]; do
  case "$1" in
    --executable) executable=$2; shift 2 ;;
    --installer) installer=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --strip) strip=1; shift ;;
    --libraries) libraries=1; shift ;;
    --check-readme) check_readme=1; shift ;;
    *) echo "usage: $0 --executable PATH (--out FOLDER [--version V] [--strip] [--installer PATH] | --libraries | --check-readme)" >&2
       exit 2 ;;
  esac
done
[ -x "$executable" ] || { echo "package: no executable at '$executable'" >&2; exit 1; }

# The README's list: the executable's NEEDED entries, each with the Debian
# package that holds the library the loader finds for it.
library_list() {
  local sonames soname path package packages=() cache
  cache=$(/sbin/ldconfig -p)
  sonames=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | LC_ALL=C sort -u)
  [ -n "$sonames" ] || { echo "package: no NEEDED entries in $1" >&2; return 1; }
  echo '| library | Debian 12 package |'
  echo '|---|---|'
  for soname in $sonames; do
    path=$(awk -v s="$soname" '$1 == s && /x86-64|AArch64|aarch64/ { print $NF; exit }' <<<"$cache")
    package=
    if [ -n "$path" ]; then
      package=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null || true)
      package=${package%%:*}
    fi
    echo "| \`$soname\` | \`${package:-not found}\` |"
    [ -z "$package" ] || packages+=("$package")
  done
  echo
  echo '    sudo apt-get install' $(printf '%s\n' "${packages[@]}" | LC_ALL=C sort -u)
}
if [ "$libraries" = 1 ]; then
  library_list "$executable"
  exit 0
fi
if [ "$check_readme" = 1 ]; then
  listed=$(sed -n '/^<!-- runtime-libraries /,/^<!-- \/runtime-libraries -->/p' "$root/README.md" | sed '1d;$d')
  derived=$(library_list "$executable")
  if [ "$listed" != "$derived" ]; then
    echo "package: README.md's runtime libraries differ from what $executable needs:" >&2
    diff <(printf '%s\n' "$listed") <(printf '%s\n' "$derived") >&2 || true
    echo "package: replace them with the output of $0 --executable $executable --libraries" >&2
    exit 1
  fi
  exit 0
fi
[ -n "$out" ] || { echo "package: --out is required" >&2; exit 2; }
installer=${installer:-$(dirname "$executable")/corvane_install_update}
[ -x "$installer" ] || { echo "package: no install program at '$installer' (build corvane_install_update)" >&2; exit 1; }
if [ -z "$version" ]; then
  version=$(head -n 1 "$root/VERSION")
fi
arch=$(uname -m)
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || stat -c %Y "$executable")
fi

mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
bundle=$work/orlend
mkdir -p "$bundle/icons"
install -m 0755 "$executable" "$bundle/corvane-desktop-companion"
install -m 0755 "$installer" "$bundle/corvane-install-update"
if [ "$strip" = 1 ]; then
  strip --strip-unneeded "$bundle/corvane-desktop-companion" "$bundle/corvane-install-update"
fi
# What the release is, inside the signed bytes: the install program refuses
# a release without it, an older one and another machine's.
printf '{"version": "%s", "platform": "linux-%s"}\n' "$version" "$arch" >"$bundle/release.json"
chmod 0644 "$bundle/release.json"
install -m 0644 "$here/app.orlend.desktop.desktop" "$bundle/app.orlend.desktop.desktop"
install -m 0755 "$here/install.sh" "$bundle/install.sh"
install -m 0644 "$root/config/icons/32x32.png" "$bundle/icons/32x32.png"
install -m 0644 "$root/config/icons/128x128.png" "$bundle/icons/128x128.png"
install -m 0644 "$root/config/icons/128x128@2x.png" "$bundle/icons/256x256.png"

archive=$out/orlend-$version-linux-$arch.tar.gz
tar -C "$work" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
  -cf - orlend | gzip -n -9 > "$archive.partial"
mv -f "$archive.partial" "$archive"
echo "$archive"
