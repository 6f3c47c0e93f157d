#!/usr/bin/env bash
# The Windows Installer package for 32-bit Windows, installed with msiexec in
# a 32-bit Wine prefix of its own (QZ_MSI_WINEPREFIX, by default
# build/wineprefix-msi32), as on the 32-bit Windows of many host runtimes:
#  - the registry holds the rows of the 32-bit DLLs, in the installed folder;
#  - every file lies in the folder, the README is the installed folder's and
#    the uninstall entry names the publisher, folder and help;
#  - a late-bound client creates every component from the installed files;
#  - the installed qzhost.exe drives the installed component through COM;
#  - msiexec /x leaves no entry and no file.
# Leftovers of an interrupted run are removed first. Runs under 32-bit Wine
# (QZ_WINE_ARCH=win32).
# Usage: installer32.sh REPO QZMSIROWS VERSION WIN32_BUILD WORKDIR
set -uo pipefail
repo=$1 rows_tool=$2 version=$3 build32=$4 work=$5
wine_run=$repo/scripts/wine-run
export QZ_WINE_ARCH=win32
export QZ_WINEPREFIX=${QZ_MSI_WINEPREFIX:-$repo/build/wineprefix-msi32}
# shellcheck source=tests/win/msi-common.sh
source "$repo/tests/win/msi-common.sh"
dir32='C:\Program Files\QZ Drivers'
unix32="$drive_c/Program Files/QZ Drivers"

[ -f "$build32/CMakeCache.txt" ] || die "no build in $build32"
stage=$work/stage
rm -rf "$stage" && mkdir -p "$stage" || die "cannot make $stage"
cmake --install "$build32" --prefix "$stage" >/dev/null || die "cmake --install $build32"
pkg=$(bash "$repo/installer/make-msi.sh" win32 "$version" "$stage" "$work/qzdrivers-$version-win32.msi" \
  "$wine_run" "$rows_tool" | tail -n 1) || die "building the win32 package"

rows=$(wrun "$rows_tool" win32 | tr -d '\r') || die "qzmsirows win32"
progids=$(printf '%s\n' "$rows" | awk -F'\t' '$2 !~ /\\/ && $3 == "" { print $2 }')
stems=$(printf '%s\n' "$rows" | cut -f1 | awk '!seen[$0]++')
[ -n "$progids" ] || die "qzmsirows printed no ProgID"

# The value a row names, as the registry shows it ("" when absent): the
# named value (/v NAME), or the key's default value (/ve) for a row without
# a name.
value_of() {
  local which=(/ve)
  [ -z "$2" ] || which=(/v "$2")
  wrun reg query "$classes\\$1" "${which[@]}" 2>/dev/null | tr -d '\r' |
    awk '/    REG_/ { n = index($0, "    REG_"); rest = substr($0, n + 4);
                      m = index(rest, "    "); print (m == 0) ? "" : substr(rest, m + 4) }' |
    sed 's/^\\\\?\\//' | head -n 1
}

for code in $(products); do
  wrun msiexec /x "$code" /qn >/dev/null 2>&1 || true
done
rm -rf "$unix32"
[ -z "$(products)" ] || die "an earlier installation could not be removed: $(products)"

wrun msiexec /i "$(winpath "$pkg")" /qn || die "msiexec /i $pkg (exit $?)"
[ "$(products | grep -c .)" -eq 1 ] || fail "installed: expected one product, found: $(products)"
# Every row of the 32-bit DLLs, with the installed folder; the help folder
# of a type library may carry a final backslash.
while IFS=$'\t' read -r stem key name data; do
  [ -n "$key" ] || continue
  case $data in
    '<module>') data="$dir32\\$stem.dll" ;;
    '<folder>') data="$dir32" ;;
  esac
  got=$(value_of "$key" "$name")
  [ "${got%\\}" = "${data%\\}" ] || fail "row $key ${name:-(Default)}: '$got', expected '$data'"
done <<<"$rows"
same_files "$stage/win32" "$unix32" "installed"
check_entry "$(products)" "$dir32" "installed"
check_readme "$unix32" "installed"

out=$(LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 wrun cscript.exe //nologo \
  "$(winpath "$repo/tests/win/installer-client.js")" $progids 2>&1)
printf '%s\n' "$out" | tr -d '\r'
[ "$(printf '%s\n' "$out" | tr -d '\r' | grep -v '^$' | tail -n 1)" = ALL-OK ] ||
  fail "a late-bound client could not use every installed component"

check_sample "$dir32" "installed"

out=$(wrun "$dir32\\qzhost.exe" run --com --cycles 2 --interval 0 --format csv 2>&1 | tr -d '\r')
grep -qF "QZ34M.DevObj ($dir32\\QZ34M.dll" <<<"$out" && [ "$(grep -c '^20' <<<"$out")" -eq 2 ] ||
  fail "the installed qzhost.exe could not drive the installed QZ34M: $out"

wrun msiexec /x "$(winpath "$pkg")" /qn || fail "msiexec /x (exit $?)"
[ -z "$(products)" ] || fail "still installed after msiexec /x: $(products)"
for progid in $progids QzSample.Line; do
  if wrun reg query "$classes\\$progid" >/dev/null 2>&1; then
    fail "key left after msiexec /x: $progid"
  fi
done
[ ! -e "$unix32" ] || fail "left after msiexec /x: $unix32 ($(ls -A "$unix32" | tr '\n' ' '))"

[ "$failures" -eq 0 ] && echo "installer (32-bit Windows): all checks passed"
[ "$failures" -eq 0 ]
