#!/usr/bin/env bash
# The development-only pieces of the shell (namespace shell::dev: the page
# control) are linked into the development executable and nowhere into the
# shipped one. Reads the executables' symbol tables, so both must be built
# unstripped, as every test build is.
#   shipped_without_dev_pieces.sh <shipped executable> <development executable>
set -euo pipefail
shipped=$1
development=$2

symbols() {
  local listing
  if ! listing=$(nm -C --defined-only "$1"); then
    echo "cannot read the symbols of $1" >&2
    exit 1
  fi
  if [ -z "$listing" ]; then
    echo "$1 has no symbols to check (stripped?)" >&2
    exit 1
  fi
  printf '%s\n' "$listing"
}

# Without this, a renamed namespace would make the check below pass vacuously.
# (The listings are read whole first: grep -q ending a pipe early would fail
# it under pipefail.)
development_symbols=$(symbols "$development")
shipped_symbols=$(symbols "$shipped")
if ! grep -q 'shell::dev::start_page_control' <<<"$development_symbols"; then
  echo "the development executable lacks shell::dev::start_page_control; the check looks for the wrong name" >&2
  exit 1
fi

found=$(grep 'shell::dev::' <<<"$shipped_symbols" || true)
if [ -n "$found" ]; then
  echo "the shipped executable links development-only code:" >&2
  printf '%s\n' "$found" | head -20 >&2
  exit 1
fi
echo "the shipped executable links no development-only code"
