#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks that the program comes
# with a valid desktop entry and its icon where desktop menus look for them.
#
# usage: tests/install/desktop_install.sh BUILD_DIR
set -euo pipefail

build_dir=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/hotspot-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build_dir" --prefix "$prefix" >/dev/null

fail() { echo "FAIL: $*" >&2; exit 1; }

entry="$prefix/share/applications/quarn-hotspot.desktop"
png="$prefix/share/icons/hicolor/256x256/apps/quarn-hotspot.png"
svg="$prefix/share/icons/hicolor/scalable/apps/quarn-hotspot.svg"
for f in "$prefix/bin/quarn-hotspot" "$entry" "$png" "$svg"; do
  [ -s "$f" ] || fail "$f not installed"
done

desktop-file-validate "$entry" || fail "$entry does not validate"
# The menu starts the program by name and finds the icon by name.
for line in 'Name=Quarn Hotspot' 'Exec=quarn-hotspot' 'Icon=quarn-hotspot' 'Terminal=false'; do
  grep -qxF "$line" "$entry" || fail "$entry lacks '$line'"
done
grep -q '^Comment=.' "$entry" || fail "$entry has no comment"

# The PNG's header must say 256x256, the size of the folder it sits in.
header=$(od -An -tx1 -j12 -N12 "$png" | tr -d ' \n')
[ "$header" = "4948445200000100""00000100" ] || fail "$png is not a 256x256 PNG (IHDR $header)"
grep -q '<svg' "$svg" || fail "$svg is not an SVG"
echo "installed and valid: $entry, $png, $svg"
