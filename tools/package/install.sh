#!/bin/sh
# Installs Orlend for the current user from the folder this script is in.
# The folder is copied to $XDG_DATA_HOME/orlend (by default
# ~/.local/share/orlend), replacing an earlier installation in one rename;
# then the desktop entry, its icons and the handler of "corvane:" URLs are
# registered for this user. Needs no root. Running it again repairs the
# registration.
#
#   ./install.sh                      install or update
#   ./install.sh --uninstall          remove the installation and what it and the
#                                     application made for running; keep the
#                                     user's data
#   ./install.sh --uninstall --purge  remove the user's data too
#
# --uninstall removes the installed folder (and the self-updates' lock file
# beside it), the desktop entry, its icons (and the icon folders left empty),
# the "corvane:" handler line that names this entry in mimeapps.list, the
# start-at-login entry the application wrote, and the web view's data and
# cache (app.orlend.desktop under $XDG_DATA_HOME and $XDG_CACHE_HOME). It
# keeps the user's data: ~/.corvane (the enrolment, the client runtime and the
# sync records) and the items in the login keyring (the computer's client
# credentials), so that installing again finds the computer enrolled. --purge
# removes those as well.
set -eu
id=app.orlend.desktop
executable=corvane-desktop-companion
here=$(cd "$(dirname "$0")" && pwd -P)
data=${XDG_DATA_HOME:-$HOME/.local/share}
config=${XDG_CONFIG_HOME:-$HOME/.config}
cache=${XDG_CACHE_HOME:-$HOME/.cache}
target=$data/orlend
applications=$data/applications
icons=$data/icons/hicolor
sizes="32x32 128x128 256x256"
usage="usage: $0 [--uninstall [--purge]]"

refresh() {
  if command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database -q "$applications" 2>/dev/null || true
  fi
}

# Drops $id.desktop from the x-scheme-handler/corvane lines of a mimeapps.list
# (a line left with no handler goes), keeping everything else as it was.
forget_handler() {
  [ -f "$1" ] || return 0
  grep -q "^x-scheme-handler/corvane=" "$1" || return 0
  awk -v entry="$id.desktop" '
    /^x-scheme-handler\/corvane=/ {
      n = split(substr($0, length("x-scheme-handler/corvane=") + 1), handlers, ";")
      kept = ""
      for (i = 1; i <= n; i++) if (handlers[i] != "" && handlers[i] != entry) kept = kept handlers[i] ";"
      if (kept != "") print "x-scheme-handler/corvane=" kept
      next
    }
    { print }
  ' "$1" > "$1.orlend-uninstall"
  mv -f "$1.orlend-uninstall" "$1"
}

if [ "${1:-}" = "--uninstall" ]; then
  purge=0
  case "${2:-}" in
    "") ;;
    --purge) purge=1 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  rm -f "$applications/$id.desktop"
  for size in $sizes; do
    rm -f "$icons/$size/apps/$id.png"
    rmdir "$icons/$size/apps" "$icons/$size" 2>/dev/null || true
  done
  rmdir "$icons" "$data/icons" 2>/dev/null || true
  forget_handler "$config/mimeapps.list"
  forget_handler "$applications/mimeapps.list"
  rm -f "$config/autostart/$id.desktop"
  rmdir "$config/autostart" 2>/dev/null || true
  # The installs' lock file beside the folder goes with it.
  rm -rf "$target" "$data/.orlend.lock" "$data/$id" "$cache/$id"
  # The desktop's index of the entries left, or none when none is left.
  if ls "$applications"/*.desktop >/dev/null 2>&1; then
    refresh
  else
    rm -f "$applications/mimeinfo.cache"
    rmdir "$applications" 2>/dev/null || true
  fi
  if [ "$purge" = 1 ]; then
    rm -rf "$HOME/.corvane"
    if command -v secret-tool >/dev/null 2>&1; then
      secret-tool clear service "$id" 2>/dev/null || true
    else
      echo "install: secret-tool not found; the keyring items of service $id are left" >&2
    fi
    echo "install: removed $target, its registration, ~/.corvane and the keyring items"
  else
    echo "install: removed $target and its registration; kept ~/.corvane and the keyring items" \
      "(--uninstall --purge removes them)"
  fi
  exit 0
fi
if [ $# -gt 0 ]; then
  echo "$usage" >&2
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
