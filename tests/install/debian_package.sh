#!/usr/bin/env bash
# Makes the Debian package from the build tree as `cpack -G DEB` does, into a
# scratch folder, and checks what it holds and declares, never installing
# it: its files (the program, its data folder, the flasher, the desktop entry
# and icon, the AppStream description, the manual page), links that lead
# nowhere or into this machine's trees, its control fields, the AppStream
# validator's verdict, the manual page's rendering and its coverage of every
# console tool and option, and that the unpacked program finds its data
# folder beside itself. Without the guest kernel cpack must refuse, unless
# asked by name for a package to inspect; with it, the package carries it.
#
# usage: tests/install/debian_package.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
# The unpacked program must find its data folder by itself.
unset QUARN_HOTSPOT_DATA_DIR

build_dir=$(realpath "$1")
source_dir=$(realpath "$2")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/hotspot-deb-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb="$scratch/out/quarn-hotspot_${version}_${arch}.deb"

# --- the guest kernel: without it cpack refuses at once, naming the script
# that makes it (the kernel looked for here is one that does not exist).
if (cd "$build_dir" && cpack -G DEB -B "$scratch/refused" \
      -D "CPACK_HOTSPOT_KERNEL_FILES=$scratch/no-kernel/zImage" \
      -D CPACK_HOTSPOT_PACKAGE_WITHOUT_KERNEL=OFF) >"$scratch/refused.log" 2>&1; then
  fail "cpack made a package without the guest kernel"
fi
grep -q 'The guest kernel is missing' "$scratch/refused.log" \
  && grep -q 'scripts/build-vexpress-kernel' "$scratch/refused.log" \
  || fail "cpack's refusal does not say how to make the kernel: $(cat "$scratch/refused.log")"
if compgen -G "$scratch/refused/*.deb" >/dev/null; then fail "the refused cpack left a package"; fi
# A tree with the kernel packages it as it is; CI has none (it takes 25
# minutes to build), so the package checked below is then one made without
# it, asked for by name, for inspection only.
kernel_files=(data/vexpress-boot/zImage data/vexpress-boot/vexpress-v2p-ca15_a7.dtb)
with_kernel=1
for f in "${kernel_files[@]}"; do [ -s "$source_dir/$f" ] || with_kernel=0; done
cpack_options=()
[ "$with_kernel" = 1 ] || cpack_options=(-D HOTSPOT_PACKAGE_WITHOUT_KERNEL=ON)

if ! (cd "$build_dir" && cpack -G DEB -B "$scratch/out" "${cpack_options[@]}") >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack -G DEB failed"
fi
[ -s "$deb" ] || fail "no $(basename "$deb") (cpack made: $(ls "$scratch/out"))"

root="$scratch/root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -c "$deb" >"$scratch/list"

# --- files
appstream_id=org.quarn_hotspot.QuarnHotspot
for f in usr/bin/quarn-hotspot usr/share/quarn-hotspot/contents.json \
         usr/share/quarn-hotspot/ui.glade usr/share/quarn-hotspot/corvelle/main.yml \
         usr/share/quarn-hotspot/etcher-cli/balena-etcher \
         usr/share/applications/quarn-hotspot.desktop \
         usr/share/icons/hicolor/256x256/apps/quarn-hotspot.png \
         usr/share/icons/hicolor/scalable/apps/quarn-hotspot.svg \
         "usr/share/metainfo/$appstream_id.metainfo.xml" \
         usr/share/man/man1/quarn-hotspot.1.gz; do
  [ -f "$root/$f" ] && [ -s "$root/$f" ] || fail "the package lacks /$f"
done
for f in usr/bin/quarn-hotspot usr/share/quarn-hotspot/etcher-cli/balena-etcher; do
  [ -x "$root/$f" ] || fail "/$f is not executable"
  file -b "$root/$f" | grep -q 'ELF.*, stripped' || fail "/$f is not a stripped program"
done
gzip -t "$root/usr/share/man/man1/quarn-hotspot.1.gz" || fail "the manual page is not gzip'd"
if [ "$with_kernel" = 1 ]; then
  for f in "${kernel_files[@]}"; do
    cmp -s "$source_dir/$f" "$root/usr/share/quarn-hotspot/${f#data/}" \
      || fail "the package does not carry the tree's $f"
  done
fi

# Every path lies under /usr, none under this machine's build or source tree.
paths=$(awk '{print $6}' "$scratch/list")
if bad=$(grep -v '^\./usr/' <<<"$paths"); then fail "paths outside /usr: $bad"; fi
for tree in "$build_dir" "$source_dir"; do
  if bad=$(grep -F "${tree#/}/" <<<"$paths"); then fail "paths from $tree: $bad"; fi
done

# A link leads into the package or to a file of a package it depends on
# (checked on this machine, which has them all), never into this machine's
# trees. ca-certificates makes its bundle when it is installed: no package
# owns the file.
depends=$(dpkg-deb -f "$deb" Depends)
depends_names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/[[:space:]]//g' | sed '/^$/d')
depends_on() { grep -qxF "$1" <<<"$depends_names"; }
while IFS= read -r -d '' link; do
  rel=${link#"$root"}
  target=$(readlink "$link")
  for tree in "$build_dir" "$source_dir"; do
    case "$target" in "$tree"/*) fail "$rel leads into $tree: $target" ;; esac
  done
  case "$target" in
    /*) resolved=$target ;;
    *) resolved=$(realpath -m "$(dirname "$rel")/$target") ;;
  esac
  [ -e "$root$resolved" ] && continue
  [ -e "$resolved" ] || fail "$rel -> $target leads nowhere"
  case "$resolved" in
    /etc/ssl/certs/ca-certificates.crt) owner=ca-certificates ;;
    *) owner=$(dpkg-query -S "$resolved" 2>/dev/null | head -n 1 | cut -d: -f1) ;;
  esac
  [ -n "$owner" ] || fail "$rel -> $target: no package holds $resolved"
  depends_on "$owner" || fail "$rel -> $target: the package does not depend on $owner"
done < <(find "$root" -type l -print0)
for tool in aria2c qemu-img qemu-system-arm ca-certificates.crt; do
  [ -L "$root/usr/share/quarn-hotspot/$tool" ] || fail "the data folder has no link to $tool"
done

# --- control fields
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quarn-hotspot ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
field Maintainer | grep -qE '^[^<]+ <[^@>]+@[^>]+>$' || fail "Maintainer: $(field Maintainer)"
[ -n "$(field Section)" ] || fail "no Section"
[ "$(field Description | wc -l)" -gt 2 ] || fail "no long description"
# The programs a build runs, and the library packages of every shared library
# the program loads directly (what dpkg-shlibdeps found).
for program in aria2 ca-certificates qemu-system-arm qemu-utils exfatprogs udisks2 mtools dosfstools; do
  depends_on "$program" || fail "Depends lacks $program: $depends"
done
# One dpkg-query for every library, each by its path, its real path, and the
# same with or without /usr (usrmerge: dpkg may know either).
declare -A library_path owner_of
while read -r library path; do library_path[$library]=$path; done \
  < <(ldd "$root/usr/bin/quarn-hotspot" | awk '$2 == "=>" {print $1, $3}')
candidates() { local p; for p in "$1" "$(realpath "$1")"; do echo "$p" "${p#/usr}" "/usr$p"; done; }
needed=$(objdump -p "$root/usr/bin/quarn-hotspot" | awk '$1 == "NEEDED" {print $2}')
while IFS= read -r line; do
  owner_of[${line#*: }]=${line%%:*}
done < <(for library in $needed; do candidates "${library_path[$library]:-/nonexistent}"; done \
           | xargs dpkg-query -S 2>/dev/null || true)
for library in $needed; do
  [ -n "${library_path[$library]:-}" ] || fail "cannot find $library, which the program loads"
  owner=""
  for path in $(candidates "${library_path[$library]}"); do
    owner=${owner_of[$path]:-}
    [ -n "$owner" ] && break
  done
  [ -n "$owner" ] || fail "no package holds ${library_path[$library]} ($library)"
  depends_on "$owner" || fail "Depends lacks $owner, which holds $library: $depends"
done

# --- AppStream: no error and no warning (pedantic notes are allowed)
metainfo="$root/usr/share/metainfo/$appstream_id.metainfo.xml"
if ! appstreamcli validate --no-net "$metainfo" >"$scratch/appstream" 2>&1 \
   || grep -qE '^[EW]:' "$scratch/appstream"; then
  cat "$scratch/appstream" >&2
  fail "appstreamcli does not accept $appstream_id.metainfo.xml"
fi
grep -qF '<launchable type="desktop-id">quarn-hotspot.desktop</launchable>' "$metainfo" \
  || fail "the metainfo does not launch quarn-hotspot.desktop"

# --- the manual page renders without a warning and names every tool and option
page="$scratch/quarn-hotspot.1"
zcat "$root/usr/share/man/man1/quarn-hotspot.1.gz" >"$page"
MANWIDTH=80 man --warnings -l "$page" >"$scratch/page.txt" 2>"$scratch/man.err" \
  || fail "man cannot render the page: $(cat "$scratch/man.err")"
[ ! -s "$scratch/man.err" ] || fail "man warns about the page: $(cat "$scratch/man.err")"

program="$root/usr/bin/quarn-hotspot"
# cli's help fetches the catalogs: a path that does not exist keeps it offline.
echo "{\"catalog_url\": \"$scratch/no-catalog.yml\"}" >"$scratch/offline.json"
help_of() { QUARN_HOTSPOT_SETTINGS="$scratch/offline.json" "$program" "$@" --help 2>/dev/null; }
subcommands() { sed -n '/^Subcommands:/,/^$/p' | awk 'NF && !/^Subcommands:/ {print $1}'; }
long_options() {
  sed -n '/^Options:/,/^$/p' | grep -oE '^ +(-[[:alnum:]],)?--[[:alnum:]][[:alnum:]-]*' \
    | sed 's/.*--//' | grep -vx help || true
}
check_options() { # check_options TOOL [SUBCOMMAND]
  local option
  for option in $(help_of "$@" | long_options); do
    grep -qF -- "\\-\\-${option//-/\\-}" "$page" || fail "the manual page lacks $* --$option"
  done
}
tools=$(QUARN_HOTSPOT_SETTINGS="$scratch/offline.json" "$program" --help | subcommands)
[ -n "$tools" ] || fail "quarn-hotspot --help lists no tool"
for tool in $tools; do
  grep -qE "^\.SS \"quarn\\\\-hotspot $tool( |\")" "$page" \
    || fail "the manual page has no section for the $tool tool"
  check_options "$tool"
  for sub in $(help_of "$tool" | subcommands); do
    grep -qw -- "$sub" "$scratch/page.txt" || fail "the manual page does not name $tool $sub"
    check_options "$tool" "$sub"
  done
done

# --- the unpacked program finds its data folder beside itself (../share/
# quarn-hotspot), not the source tree's: with the package's content list gone,
# the cache tool names the one it looked for.
mkdir "$scratch/build"
echo "{\"catalog_url\": \"$source_dir/tests/fixtures/catalogs/valid.yml\"}" >"$scratch/local.json"
cache_show() { QUARN_HOTSPOT_SETTINGS="$scratch/local.json" "$program" cache --build "$scratch/build" show 2>&1; }
out=$(cache_show) || fail "cache show with the package's data folder: $out"
rm "$root/usr/share/quarn-hotspot/contents.json"
out=$(cache_show) && fail "cache show without a content list succeeded: $out"
grep -qF "$root/usr/share/quarn-hotspot/contents.json" <<<"$out" \
  || fail "the program did not look in its own data folder: $out"

echo "$(basename "$deb"): $(wc -l <"$scratch/list") entries, Depends: $depends"
