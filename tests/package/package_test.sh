#!/usr/bin/env bash
# The release archive installs from itself alone: packs the given executable
# with tools/package/package.sh, unpacks the archive into a fresh folder,
# runs its install.sh in a private desktop session (tools/test-env.sh: its own
# HOME and XDG folders, display and bus), checks what it registered (the
# desktop entry valid by desktop-file-validate where it is installed), starts
# the installed application, installs again over it, and uninstalls.
#   package_test.sh <shipped executable>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if [ -z "${CORVANE_PACKAGE_TEST_ENV:-}" ]; then
  exec env CORVANE_PACKAGE_TEST_ENV=1 "$root/tools/test-env.sh" "$0" "$@"
fi
executable=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
committed=$(git -C "$root" log -1 --format=%ct 2>/dev/null || true)
archive=$("$root/tools/package/package.sh" --executable "$executable" --out "$work/out")
[ -f "$archive" ] || fail "no archive"
case "$archive" in */orlend-*-linux-*.tar.gz) ;; *) fail "archive name $archive" ;; esac

# Deterministic: the same inputs give the same bytes.
again=$("$root/tools/package/package.sh" --executable "$executable" --out "$work/again")
cmp -s "$archive" "$again" || fail "two packings differ"

listing=$(tar -tzf "$archive")
tops=$(printf '%s\n' "$listing" | cut -d/ -f1 | sort -u)
[ "$tops" = "orlend" ] || fail "top-level entries: $tops"
for member in orlend/corvane-desktop-companion orlend/corvane-install-update orlend/release.json \
    orlend/install.sh orlend/app.orlend.desktop.desktop \
    orlend/icons/32x32.png orlend/icons/128x128.png orlend/icons/256x256.png; do
  printf '%s\n' "$listing" | grep -qx "$member" || fail "archive lacks $member"
done

mkdir "$work/unpacked"
tar -xzf "$archive" -C "$work/unpacked"
# The release names itself inside the archive: the version and this
# computer's platform, exactly.
expected_release=$(printf '{"version": "%s", "platform": "linux-%s"}' "$(head -n 1 "$root/VERSION")" "$(uname -m)")
[ "$(cat "$work/unpacked/orlend/release.json")" = "$expected_release" ] ||
  fail "release.json: $(cat "$work/unpacked/orlend/release.json")"
[ -x "$work/unpacked/orlend/corvane-install-update" ] || fail "the install program is not executable"
# Every file is dated the last commit's time (SOURCE_DATE_EPOCH), not 1970.
if [ -n "$committed" ]; then
  dates=$(find "$work/unpacked/orlend" -printf '%T@\n' | cut -d. -f1 | sort -u)
  [ "$dates" = "$committed" ] || fail "archive dates $dates, not the last commit's $committed"
fi
"$work/unpacked/orlend/install.sh" >/dev/null

installed=$XDG_DATA_HOME/orlend
entry=$XDG_DATA_HOME/applications/app.orlend.desktop.desktop
[ -x "$installed/corvane-desktop-companion" ] || fail "no installed executable"
[ -f "$entry" ] || fail "no desktop entry"
grep -qx "Exec=\"$installed/corvane-desktop-companion\" %u" "$entry" || fail "Exec line: $(grep Exec= "$entry")"
grep -qx "MimeType=x-scheme-handler/corvane;" "$entry" || fail "no scheme handler in the entry"
grep -q '^Comment\[ru\]=' "$entry" && grep -q '^Name\[ru\]=' "$entry" || fail "no Russian name or comment"
if command -v desktop-file-validate >/dev/null 2>&1; then
  problems=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $problems"
else
  echo "package_test: desktop-file-validate is not installed; the entry is not validated" >&2
fi
[ -f "$XDG_DATA_HOME/icons/hicolor/128x128/apps/app.orlend.desktop.png" ] || fail "no icon"
handler=$(gio mime x-scheme-handler/corvane)
case "$handler" in
  *"app.orlend.desktop.desktop"*) ;;
  *) fail "not the corvane: handler: $handler" ;;
esac

# The installed application starts and keeps running.
log=$work/app.log
setsid "$installed/corvane-desktop-companion" >"$log" 2>&1 &
app=$!
for _ in $(seq 1 50); do
  grep -q . "$log" 2>/dev/null && break
  sleep 0.1
done
sleep 3
kill -0 "$app" 2>/dev/null || { cat "$log" >&2; fail "the installed application ended early"; }
kill -TERM -- "-$app" 2>/dev/null || true
wait "$app" 2>/dev/null || true

# Installing again replaces the folder and leaves nothing beside it.
echo stale > "$installed/stale-file"
"$work/unpacked/orlend/install.sh" >/dev/null
[ ! -e "$installed/stale-file" ] || fail "the earlier installation was not replaced"
leftovers=$(find "$XDG_DATA_HOME" -maxdepth 1 -name '.orlend.*')
[ -z "$leftovers" ] || fail "left behind: $leftovers"
# Run from the installed folder it only registers again.
"$installed/install.sh" >/dev/null
[ -x "$installed/corvane-desktop-companion" ] || fail "re-registering lost the installation"

"$installed/install.sh" --uninstall >/dev/null
[ ! -e "$installed" ] && [ ! -e "$entry" ] || fail "uninstall left files"
echo "1 passed, 0 failed"
