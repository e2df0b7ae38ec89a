#!/usr/bin/env bash
# Registers the application with the user's desktop: a desktop entry that
# opens URLs of the "corvane" scheme (x-scheme-handler/corvane), made the
# default handler of that scheme, and the icons. Per user, no root needed.
#
#   tools/install-desktop-entry.sh [--executable PATH] [--uninstall]
#
# PATH defaults to the application built in ./build. Honours XDG_DATA_HOME
# and XDG_CONFIG_HOME. Afterwards `gio open "corvane://auth/callback?..."`
# starts PATH with that URL as its argument (or hands it to the running
# instance).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
id=app.orlend.desktop
executable=$root/build/src/app/corvane_desktop_companion
uninstall=0
while [ $# -gt 0 ]; do
  case "$1" in
    --executable) executable=$2; shift 2 ;;
    --uninstall) uninstall=1; shift ;;
    *) echo "usage: $0 [--executable PATH] [--uninstall]" >&2; exit 2 ;;
  esac
done

data=${XDG_DATA_HOME:-$HOME/.local/share}
applications=$data/applications
entry=$applications/$id.desktop
icons=$data/icons/hicolor

if [ "$uninstall" = 1 ]; then
  rm -f "$entry" "$icons"/{32x32,128x128,256x256}/apps/$id.png
  command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q "$applications" || true
  exit 0
fi

case "$executable" in
  /*) ;;
  *) executable=$(pwd)/$executable ;;
esac
if [ ! -x "$executable" ]; then
  echo "install-desktop-entry: no executable at $executable" >&2
  exit 1
fi

# The Exec value: the path quoted for the desktop entry (", `, $ and \
# escaped inside double quotes), then the entry's own escapes (\ doubled, %
# doubled), then the URL field code.
quoted=$(printf '%s' "$executable" | sed -e 's/[\\"`$]/\\&/g')
exec_value=$(printf '"%s"' "$quoted" | sed -e 's/\\/\\\\/g' -e 's/%/%%/g')

mkdir -p "$applications" "$icons"/{32x32,128x128,256x256}/apps
install -m 0644 "$root/config/icons/32x32.png" "$icons/32x32/apps/$id.png"
install -m 0644 "$root/config/icons/128x128.png" "$icons/128x128/apps/$id.png"
install -m 0644 "$root/config/icons/128x128@2x.png" "$icons/256x256/apps/$id.png"

tmp=$(mktemp "$applications/.$id.XXXXXX")
cat > "$tmp" <<ENTRY
[Desktop Entry]
Type=Application
Version=1.0
Name=Orlend
Name[ru]=Orlend
Comment=Connects this computer to Orlend and keeps your AI coding apps in sync
Comment[ru]=Подключает этот компьютер к Orlend и синхронизирует ваши приложения ИИ для программирования
Exec=$exec_value %u
Icon=$id
Terminal=false
Categories=Utility;
MimeType=x-scheme-handler/corvane;
StartupNotify=false
ENTRY
chmod 0644 "$tmp"
mv -f "$tmp" "$entry"

command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q "$applications" || true
gio mime x-scheme-handler/corvane "$id.desktop" >/dev/null
echo "install-desktop-entry: $entry handles corvane: URLs"
