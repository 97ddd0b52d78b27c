#!/usr/bin/env bash
# The Debian package of scripts/package, checked as Debian's tools and a user
# would: its control fields and contents, installed with dpkg into a root made
# for this test (the machine's own dpkg database is never touched), its
# programs run from there, its desktop entry, metadata and manual pages
# validated, lintian on the .deb, and removed again without a trace.
#   tests/package/check.sh BUILD_DIR VERSION [CMAKE_ARGS...]
set -uo pipefail
cd "$(dirname "$0")/../.."
if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_DIR VERSION [CMAKE_ARGS...]" >&2
  exit 2
fi
build=$1 version=$2
shift 2

passed=0 failed=0
pass() { passed=$((passed + 1)); }
fail() {
  echo "FAIL: $*"
  failed=$((failed + 1))
}
# check WHAT COMMAND...: one check, passed when COMMAND succeeds.
check() {
  local what=$1
  shift
  if "$@"; then pass; else fail "$what"; fi
}
finish() {
  echo "package test: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}
# same WHAT EXPECTED ACTUAL
same() {
  if [ "$2" = "$3" ]; then pass; else fail "$1: expected '$2', got '$3'"; fi
}

echo "=== building the package"
if ! scripts/package "$build" "$@"; then
  fail "scripts/package"
  finish
fi
arch=$(dpkg --print-architecture)
deb=$build/exitwatch_${version}_${arch}.deb
if [ ! -f "$deb" ]; then
  fail "no package $deb"
  finish
fi

echo "=== control fields"
field() { dpkg-deb -f "$deb" "$1"; }
same Package exitwatch "$(field Package)"
same Version "$version" "$(field Version)"
same Architecture "$arch" "$(field Architecture)"
same Section net "$(field Section)"
same Priority optional "$(field Priority)"
same Recommends "tor, ca-certificates" "$(field Recommends)"
check "Maintainer is 'name <address>'" grep -qE '^[^<>]+ <[^@<> ]+@[^@<> ]+>$' <<<"$(field Maintainer)"
description=$(field Description)
check "Description has a synopsis and an extended text" \
  test "$(wc -l <<<"$description")" -ge 3 -a -n "$(head -1 <<<"$description")"
depends=$(field Depends)
echo "Depends: $depends"
# The package names in Depends, one a line.
depends_names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ |].*//')

echo "=== contents"
# Every file, and nothing else: a test program, library or header that the
# install rules let through would show here.
contents=$(dpkg-deb -c "$deb")
files=$(awk '$1 ~ /^-/ {print $6}' <<<"$contents" | sort)
check "only plain files and directories" test -z "$(awk '$1 !~ /^[-d]/' <<<"$contents")"
desktop=$(grep -E '^\./usr/share/applications/[^/]+\.desktop$' <<<"$files")
app_id=$(basename "$desktop" .desktop)
check "a desktop entry named by a reverse domain name ($app_id)" grep -qE '^[a-z0-9_]+(\.[A-Za-z0-9_-]+){2,}$' <<<"$app_id"
expected=$(sort <<EOF
./usr/bin/exitwatch
./usr/bin/exitwatch-cli
./usr/share/applications/$app_id.desktop
./usr/share/doc/exitwatch/changelog.gz
./usr/share/doc/exitwatch/copyright
./usr/share/icons/hicolor/48x48/apps/exitwatch.png
./usr/share/icons/hicolor/scalable/apps/exitwatch.svg
./usr/share/man/man1/exitwatch-cli.1.gz
./usr/share/man/man1/exitwatch.1.gz
./usr/share/metainfo/$app_id.metainfo.xml
EOF
)
if [ "$files" = "$expected" ]; then pass; else fail "package files:
$(diff <(echo "$expected") <(echo "$files"))"; fi
check "directories 0755, files 0644, programs 0755" \
  test -z "$(awk '($1 ~ /^d/ && $1 != "drwxr-xr-x") || ($1 ~ /^-/ && $6 ~ /^\.\/usr\/bin\// && $1 != "-rwxr-xr-x") ||
                  ($1 ~ /^-/ && $6 !~ /^\.\/usr\/bin\// && $1 != "-rw-r--r--") || $2 != "root/root"' <<<"$contents")"

echo "=== installing into a fresh root"
root=$(mktemp -d "${TMPDIR:-/tmp}/exitwatch-package-root.XXXXXX")
trap 'rm -rf "$root"' EXIT
# The skeleton of a dpkg database: an empty status file and its folders.
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" "$root/var/log"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
force=(--force-depends)
[ "$(id -u)" -ne 0 ] && force+=(--force-not-root)
# The root holds no other package, so the dependencies cannot be met there;
# the programs run on this machine's libraries.
if ! dpkg --root="$root" "${force[@]}" -i "$deb" >"$root.log" 2>&1; then
  cat "$root.log"
  rm -f "$root.log"
  fail "dpkg -i into the fresh root"
  finish
fi
rm -f "$root.log"
same "status in the root" "install ok installed" \
  "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' exitwatch 2>&1)"
installed=$(dpkg --root="$root" -L exitwatch)
for f in $expected; do
  path=${f#.}
  check "$path listed by dpkg -L" grep -qxF "$path" <<<"$installed"
  check "$path installed" test -f "$root$path"
done

echo "=== the installed programs"
bin=$root/usr/bin
run() { env -u DISPLAY -u WAYLAND_DISPLAY "$@"; }
same "exitwatch --version" "exitwatch $version" "$(run "$bin/exitwatch" --version 2>&1)"
same "exitwatch-cli --version" "exitwatch-cli $version" "$(run "$bin/exitwatch-cli" --version 2>&1)"
out=$(run "$bin/exitwatch" --help 2>&1)
same "exitwatch --help exit code" 0 $?
same "exitwatch --help" "Usage: exitwatch" "$(head -1 <<<"$out")"
cli_help=$(run "$bin/exitwatch-cli" --help 2>&1)
same "exitwatch-cli --help exit code" 0 $?
same "exitwatch-cli --help" "Usage: exitwatch-cli [--json] COMMAND [OPTIONS]" "$(head -1 <<<"$cli_help")"
run "$bin/exitwatch-cli" frobnicate >/dev/null 2>&1
same "exitwatch-cli with an unknown command: exit code" 2 $?
for p in exitwatch exitwatch-cli; do
  check "$p is a stripped ELF program" grep -q 'ELF .*, stripped$' <<<"$(file -b "$bin/$p")"
  check "$p has no .comment section" test -z "$(readelf -SW "$bin/$p" | grep -F ' .comment ')"
done
# Each library the programs load directly must come from a package that
# Depends names.
for lib in $(readelf -dW "$bin/exitwatch" "$bin/exitwatch-cli" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u); do
  # ldd shows the dynamic loader by its path alone, without "=>".
  path=$(ldd "$bin/exitwatch" "$bin/exitwatch-cli" | awk -v l="$lib" '
    $1 == l && $2 == "=>" {print $3; exit}
    $1 ~ /^\// && substr($1, length($1) - length(l)) == "/" l {print $1; exit}')
  owner=""
  for candidate in "$path" "$(readlink -f "$path")" "/usr$path" "${path#/usr}"; do
    owner=$(dpkg -S "$candidate" 2>/dev/null | head -1 | cut -d: -f1) && [ -n "$owner" ] && break
  done
  if [ -z "$owner" ]; then
    fail "no package owns $lib ($path)"
  else
    check "Depends names $owner (for $lib)" grep -qxF "$owner" <<<"$depends_names"
  fi
done
# So must the libraries they open only when first needed (https, cookies),
# which no NEEDED entry shows.
for lib in libssl.so.3 libpsl.so.5; do
  path=$(ldconfig -p | awk -v l="$lib" '$1 == l {print $NF; exit}')
  owner=""
  for candidate in "$path" "$(readlink -f "$path")" "/usr$path" "${path#/usr}"; do
    owner=$(dpkg -S "$candidate" 2>/dev/null | head -1 | cut -d: -f1) && [ -n "$owner" ] && break
  done
  if [ -z "$owner" ]; then
    fail "no package owns $lib ($path)"
  else
    check "Depends names $owner (for $lib, opened when needed)" grep -qxF "$owner" <<<"$depends_names"
  fi
done

echo "=== desktop entry, icon, metadata"
entry=$root/usr/share/applications/$app_id.desktop
out=$(desktop-file-validate "$entry" 2>&1)
rc=$?
if [ $rc -eq 0 ] && [ -z "$out" ]; then pass; else fail "desktop-file-validate: $out"; fi
for line in Type=Application Exec=exitwatch Icon=exitwatch Terminal=false; do
  check "$line in the desktop entry" grep -qxF "$line" "$entry"
done
check "Categories holds Network" grep -qE '^Categories=(.*;)?Network;' "$entry"
check "the 48 px icon is a 48 x 48 PNG" grep -q '^PNG image data, 48 x 48,' \
  <<<"$(file -b "$root/usr/share/icons/hicolor/48x48/apps/exitwatch.png")"
check "the scalable icon is SVG" grep -q '^SVG Scalable Vector Graphics image' \
  <<<"$(file -b "$root/usr/share/icons/hicolor/scalable/apps/exitwatch.svg")"
metainfo=$root/usr/share/metainfo/$app_id.metainfo.xml
out=$(appstreamcli validate --no-net --pedantic "$metainfo" 2>&1)
rc=$?
if [ $rc -eq 0 ]; then pass; else fail "appstreamcli validate: $out"; fi
# The tree as a software centre reads it: metadata, desktop entry and icon
# that find each other.
out=$(appstreamcli validate-tree --no-net --pedantic "$root" 2>&1)
rc=$?
if [ $rc -eq 0 ]; then pass; else fail "appstreamcli validate-tree: $out"; fi
check "the metadata's id is the desktop entry's" grep -qF "<id>$app_id</id>" "$metainfo"
check "the metadata launches the desktop entry" \
  grep -qF "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo"
same "the metadata's newest release" "$version" \
  "$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$metainfo" | head -1)"
same "the changelog's newest entry" "exitwatch ($version) unstable; urgency=medium" \
  "$(zcat "$root/usr/share/doc/exitwatch/changelog.gz" | head -1)"

echo "=== manual pages"
# The settings as the README's table names them: each setting and its
# environment variable must be in both pages.
settings=$(grep -oE '^\| `[A-Za-z]+` \| `EXITWATCH_[A-Z_]+`' README.md | tr -d '|`' | tr -s ' ')
check "the README's settings table is found" test -n "$settings"
for page in exitwatch exitwatch-cli; do
  gz=$root/usr/share/man/man1/$page.1.gz
  out=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$gz" 2>&1 >/dev/null)
  if [ -z "$out" ]; then pass; else fail "$page.1: roff warnings: $out"; fi
  text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -E UTF-8 -l "$gz" 2>/dev/null | col -b)
  check "$page.1 names the version" grep -qF "exitwatch $version" <<<"$text"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS SETTINGS ENVIRONMENT FILES "EXIT STATUS"; do
    check "$page.1 has the section $section" grep -qx "$section" <<<"$text"
  done
  while read -r name variable; do
    [ -n "$name" ] || continue
    check "$page.1 documents $name" grep -qw "$name" <<<"$text"
    check "$page.1 documents $variable" grep -qw "$variable" <<<"$text"
  done <<<"$settings"
  check "$page.1 documents the settings file" grep -qF 'exitwatch/settings.ini' <<<"$text"
  check "$page.1 documents XDG_CONFIG_HOME" grep -qw XDG_CONFIG_HOME <<<"$text"
done
# The sources read as they are (man -l data/man/...) show the version too.
for page in exitwatch exitwatch-cli; do
  src_text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -E UTF-8 -l "data/man/$page.1" 2>/dev/null | col -b)
  check "data/man/$page.1 names the version" grep -qF "exitwatch $version" <<<"$src_text"
done
cli_text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -E UTF-8 -l "$root/usr/share/man/man1/exitwatch-cli.1.gz" 2>/dev/null | col -b)
# Every JSON field and option that exitwatch-cli --help names is in its page.
json_part=$(sed -n '/^JSON OUTPUT$/,/^SETTINGS$/p' <<<"$cli_text")
for json_field in $(grep -oE '"[a-z_]+"' <<<"$cli_help" | tr -d '"' | sort -u); do
  check "exitwatch-cli.1 lists the JSON field $json_field (from --help)" grep -qw -- "$json_field" <<<"$json_part"
done
for option in $(grep -oE '^  (-[A-Za-z], )?--[a-z]+' <<<"$cli_help" | grep -oE -- '--[a-z]+|-[A-Za-z]' | sort -u); do
  check "exitwatch-cli.1 documents $option (from --help)" grep -qw -- "$option" <<<"$cli_text"
done
# Every variable and exit code that exitwatch-cli --help names is in its page.
for variable in $(grep -oE 'EXITWATCH_[A-Z_]+' <<<"$cli_help" | sort -u); do
  check "exitwatch-cli.1 documents $variable (from --help)" grep -qw "$variable" <<<"$cli_text"
done
exit_codes=$(sed -n '/^EXIT STATUS$/,/^[A-Z]/p' <<<"$cli_text" | grep -oE '^ +[0-9]+ ' | tr -d ' ' | tr '\n' ' ')
same "exit codes in exitwatch-cli.1" "0 1 2 3 " "$exit_codes"

echo "=== lintian"
# Errors fail the test; warnings and the rest are shown.
lintian_out=$(lintian --fail-on error --display-level '>=info' "$deb" 2>&1 | grep -v 'running with root privileges')
rc=${PIPESTATUS[0]}
[ -n "$lintian_out" ] && echo "$lintian_out"
if [ "$rc" -eq 0 ] && ! grep -q '^E: ' <<<"$lintian_out"; then pass; else fail "lintian reports errors"; fi

echo "=== removing it again"
if dpkg --root="$root" "${force[@]}" --purge exitwatch >/dev/null 2>&1; then pass; else fail "dpkg --purge"; fi
same "status in the root after the purge" "" \
  "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' exitwatch 2>/dev/null)"
for path in $installed; do
  [ "$path" = /. ] && continue
  check "$path is gone" test ! -e "$root$path"
done
# Nothing but dpkg's own database and log is left in the root.
left=$(cd "$root" && find . -mindepth 1 -not -path './var' -not -path './var/lib' -not -path './var/lib/dpkg' \
  -not -path './var/lib/dpkg/*' -not -path './var/log' -not -path './var/log/dpkg.log')
if [ -z "$left" ]; then pass; else fail "left in the root: $left"; fi

finish
