#!/bin/sh
# Installs Orlend for the current user from the folder this script is in.
# The folder is copied to $XDG_DATA_HOME/orlend (by default
# ~/.local/share/orlend), replacing an earlier installation in one rename;
# then the desktop entry, its icons and the handler of "corvane:" URLs are
# registered for this user. Needs no root. Running it again repairs the
# registration.
#
#   ./install.sh              install or update
#   ./install.sh --uninstall  remove the installation and its registration
set -eu
id=app.orlend.desktop
executable=corvane-desktop-companion
here=$(cd "$(dirname "$0")" && pwd -P)
data=${XDG_DATA_HOME:-$HOME/.local/share}
target=$data/orlend
applications=$data/applications
icons=$data/icons/hicolor
sizes="32x32 128x128 256x256"

refresh() {
  if command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database -q "$applications" 2>/dev/null || true
  fi
}

if [ "${1:-}" = "--uninstall" ]; then
  rm -f "$applications/$id.desktop"
  for size in $sizes; do rm -f "$icons/$size/apps/$id.png"; done
  rm -rf "$target"
  refresh
  echo "install: removed $target"
  exit 0
fi
if [ $# -gt 0 ]; then
  echo "usage: $0 [--uninstall]" >&2
  exit 2
fi
if [ ! -x "$here/$executable" ]; then
  echo "install: $here holds no $executable" >&2
  exit 1
fi

mkdir -p "$data"
installed=$(cd "$target" 2>/dev/null && pwd -P || true)
if [ "$here" != "$installed" ]; then
  # A full copy first, beside the target; the installed folder is replaced
  # only once the copy is whole, and put back if the replacement fails.
  work=$(mktemp -d "$data/.orlend.install-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  cp -R "$here" "$work/orlend"
  if [ -e "$target" ] || [ -L "$target" ]; then
    mv -T "$target" "$work/previous"
  fi
  if ! mv -T "$work/orlend" "$target"; then
    if [ -e "$work/previous" ]; then mv -T "$work/previous" "$target"; fi
    echo "install: could not move the application into $target" >&2
    exit 1
  fi
fi

for size in $sizes; do
  mkdir -p "$icons/$size/apps"
  cp "$target/icons/$size.png" "$icons/$size/apps/$id.png"
done

# The Exec value: the path quoted for the desktop entry (", `, $ and \
# escaped inside double quotes), then the entry's own escapes (\ and %
# doubled), then the URL field code.
quoted=$(printf '%s' "$target/$executable" | sed -e 's/[\\"`$]/\\&/g')
exec_value=$(printf '"%s"' "$quoted" | sed -e 's/\\/\\\\/g' -e 's/%/%%/g')
mkdir -p "$applications"
entry=$(mktemp "$applications/.$id.XXXXXX")
sed -e "s|^Exec=.*|Exec=$(printf '%s' "$exec_value" | sed -e 's/[|&\\]/\\&/g') %u|" \
  "$target/$id.desktop" > "$entry"
chmod 0644 "$entry"
mv -f "$entry" "$applications/$id.desktop"
refresh

if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default "$id.desktop" x-scheme-handler/corvane
elif command -v gio >/dev/null 2>&1; then
  gio mime x-scheme-handler/corvane "$id.desktop" >/dev/null
else
  echo "install: neither xdg-mime nor gio found; corvane: links will not open Orlend" >&2
fi
echo "install: Orlend is installed in $target"
