#!/usr/bin/env bash
# The Windows Installer package for 64-bit Windows, installed with msiexec in
# a Wine prefix of its own (QZ_MSI_WINEPREFIX, by default
# build/wineprefix-msi; never the prefix of the other tests, whatever
# QZ_WINEPREFIX says), so that their registrations stay as they are:
#  - the package is built from the installed layout of both Windows builds;
#  - after msiexec /i, the 64-bit registry holds exactly what regsvr32 writes
#    for the same DLLs in the same folder, and the 32-bit registry the rows
#    of the 32-bit DLLs, which lie in the 32-bit Program Files;
#  - a late-bound client creates every component from the installed files;
#  - qzhost.exe lies beside the DLLs of its bitness, and the 64-bit one
#    drives the installed component through COM;
#  - the package for 32-bit Windows writes the type libraries' help folder
#    on 32-bit Windows only: alone in this prefix it writes its rows but
#    that; installed after the 64-bit package and removed again, it
#    leaves the help folder naming the 64-bit folder and
#    every entry and file of the 64-bit package in place;
#  - a rebuild of the same version and a newer version replace the
#    installed package, an older one is refused;
#  - every file of both bitnesses lies in its folder (help files, HTML
#    reference and sample scripts too), the README is the installed folder's,
#    and the uninstall entry names the publisher, folder and help;
#  - msiexec /x with the product code leaves no entry and no file;
#  - INSTALLDIR64 and INSTALLDIR32 put the files, the registry and the
#    uninstall entry where they say; an upgrade keeps those folders and
#    removal finds them.
# The package for 32-bit Windows is built too and checked for its platform.
# Leftovers of an interrupted run are removed first.
# Usage: installer.sh REPO QZMSIROWS VERSION WIN64_BUILD WIN32_BUILD WORKDIR
set -uo pipefail
repo=$1 rows_tool=$2 version=$3 build64=$4 build32=$5 work=$6
wine_run=$repo/scripts/wine-run
export QZ_WINEPREFIX=${QZ_MSI_WINEPREFIX:-$repo/build/wineprefix-msi}
# shellcheck source=tests/win/msi-common.sh
source "$repo/tests/win/msi-common.sh"

# ---- The packages ----
for b in "$build64" "$build32"; do
  [ -f "$b/CMakeCache.txt" ] ||
    die "no build in $b: the package holds both bitnesses (scripts/test win64 builds both)"
done
stage=$work/stage
rm -rf "$stage" && mkdir -p "$work" || die "cannot make $work"
for b in "$build32" "$build64"; do
  cmake --install "$b" --prefix "$stage" >/dev/null || die "cmake --install $b"
done
msi() {  # msi ARCH VERSION: builds the package, prints its path
  bash "$repo/installer/make-msi.sh" "$1" "$2" "$stage" "$work/qzdrivers-$2-$1.msi" \
    "$wine_run" "$rows_tool" | tail -n 1
}
pkg=$(msi win64 "$version") || die "building the win64 package"
pkg32=$(msi win32 "$version") || die "building the win32 package"

# The 32-bit package: x86 platform, every component in the 32-bit registry.
msiinfo suminfo "$pkg32" | grep -q '^Template: Intel;1033' || fail "win32 package: not an x86 package"
# (msidbComponentAttributes64bit, 256, in no component's attributes.)
msiinfo export "$pkg32" Component | tr -d '\r' | awk -F'\t' 'NR > 3 && int($4 / 256) % 2 == 1 { bad = 1 }
  END { exit bad }' || fail "win32 package: a 64-bit component"
msiinfo suminfo "$pkg" | grep -q '^Template: x64;1033' || fail "win64 package: not an x64 package"

# ---- What the rows say ----
rows64=$(wrun "$rows_tool" win64 | tr -d '\r') || die "qzmsirows win64"
rows32=$(wrun "$rows_tool" win32 | tr -d '\r') || die "qzmsirows win32"
# The trees the rows lie in: CLSID\{...}, TypeLib\{...}, Interface\{...},
# and the ProgIDs.
roots=$(printf '%s\n%s\n' "$rows64" "$rows32" | cut -f2 | awk -F'\\' '
  { r = ($1 == "CLSID" || $1 == "TypeLib" || $1 == "Interface") ? $1 "\\" $2 : $1 }
  !seen[tolower(r)]++ { print r }')
progids=$(printf '%s\n' "$rows64" | awk -F'\t' '$2 !~ /\\/ && $3 == "" { print $2 }')
stems=$(printf '%s\n' "$rows64" | cut -f1 | awk '!seen[$0]++')

# Every value under the trees in one view (64 or 32), one "key|name|type|data"
# line each, keys relative to HKLM\Software\Classes and lower-cased, sorted.
# Wine names a type library file and folder with the long-path prefix \\?\,
# which is left out, as for the self-registration checks. The help folder
# (HELPDIR) is shown without a final backslash: the platform writes none, a
# package can only name a folder with one ([INSTALLDIR64]).
dump() {
  local view=$1 root
  while IFS= read -r root; do
    wrun reg query "$classes\\$root" /s /reg:"$view" 2>/dev/null | tr -d '\r' |
      awk '
      /^HKEY_LOCAL_MACHINE/ { key = tolower(substr($0, length("HKEY_LOCAL_MACHINE\\Software\\Classes\\") + 1)); next }
      /^    / {
        line = substr($0, 5)
        n = index(line, "    REG_")
        if (n == 0) next
        name = substr(line, 1, n - 1)
        rest = substr(line, n + 4)
        m = index(rest, "    ")
        type = (m == 0) ? rest : substr(rest, 1, m - 1)
        data = (m == 0) ? "" : substr(rest, m + 4)
        if (substr(data, 1, 4) == "\\\\?\\") data = substr(data, 5)
        if (key ~ /\\helpdir$/ && name == "(Default)") sub(/\\$/, "", data)
        print key "|" name "|" type "|" data
      }'
  done <<<"$roots" | LC_ALL=C sort
}

# The rows of one bitness as dump() shows them, with the DLLs in FOLDER.
expected() {
  printf '%s\n' "$1" | F="$2" awk -F'\t' '{
    v = $4
    if (v == "<module>") v = ENVIRON["F"] "\\" $1 ".dll"
    else if (v == "<folder>") v = ENVIRON["F"]
    print tolower($2) "|" ($3 == "" ? "(Default)" : $3) "|REG_SZ|" v
  }' | LC_ALL=C sort
}

dir64='C:\Program Files\QZ Drivers'
dir32='C:\Program Files (x86)\QZ Drivers'
unix64="$drive_c/Program Files/QZ Drivers"
unix32="$drive_c/Program Files (x86)/QZ Drivers"

# ---- Leftovers of an earlier run ----
for code in $(products); do
  wrun msiexec /x "$code" /qn >/dev/null 2>&1 || true
done
while IFS= read -r root; do
  for view in 64 32; do
    wrun reg delete "$classes\\$root" /f /reg:$view >/dev/null 2>&1 || true
  done
done <<<"$roots"
rm -rf "$unix64" "$unix32" "$drive_c/QZ"
[ -z "$(products)" ] || die "an earlier installation could not be removed: $(products)"

# ---- What regsvr32 writes for the 64-bit DLLs in the installed folder ----
mkdir -p "$unix64"
for stem in $stems; do
  cp "$stage/win64/$stem.dll" "$unix64/" || die "no $stage/win64/$stem.dll"
  wrun regsvr32 /s "$dir64\\$stem.dll" || fail "regsvr32 $stem.dll"
done
# Wine records the flags of the library as loaded, LIBFLAG_FHASDISKIMAGE (8)
# included, which says how this process got the library and is no flag of
# the library; the package writes the library's own flags (none: 0).
reference=$(dump 64 | sed 's/^\(typelib\\[^|]*\\flags|(Default)|REG_SZ|\)8$/\10/')
[ -n "$reference" ] || die "regsvr32 wrote nothing under the trees of the rows"
for stem in $stems; do
  wrun regsvr32 /u /s "$dir64\\$stem.dll" || fail "regsvr32 /u $stem.dll"
done
rm -rf "$unix64"
[ -z "$(dump 64)" ] || die "regsvr32 /u left entries: $(dump 64)"

# What the package must leave. The 64-bit view: what regsvr32 wrote. The
# 32-bit view: the rows of the 32-bit DLLs in their folder. Both views show
# one TypeLib tree (as 64-bit Windows keeps it since Windows 7), which holds
# regsvr32's entries and the 32-bit libraries' own: their file entry beside
# the 64-bit one, the same name and flags, and no help folder of theirs.
typelib_tree() { grep '^typelib\\' || true; }
other_trees() { grep -v '^typelib\\' || true; }
rows32_packed=$(printf '%s\n' "$rows32" | awk -F'\t' '!($2 ~ /^TypeLib\\/ && $4 == "<folder>")')
expected32=$(expected "$rows32_packed" "$dir32")
shared=$( (typelib_tree <<<"$reference"; typelib_tree <<<"$expected32") | LC_ALL=C sort -u)
want64=$( (other_trees <<<"$reference"; printf '%s\n' "$shared") | LC_ALL=C sort)
want32=$( (other_trees <<<"$expected32"; printf '%s\n' "$shared") | LC_ALL=C sort)

# ---- The 32-bit package alone on 64-bit Windows ----
# Its help folders are for 32-bit Windows only: in the package every HELPDIR
# row lies in their component; installed here, the registry holds its rows
# but those; removed, nothing is left.
bad=$(msiinfo export "$pkg32" Registry | tr -d '\r' |
  awk -F'\t' 'NR > 3 && $3 ~ /\\HELPDIR$/ && $6 != "w32_helpdir"')
[ -z "$bad" ] || fail "win32 package: help folders outside their component: $bad"
wrun msiexec /i "$(winpath "$pkg32")" /qn || fail "msiexec /i of the 32-bit package alone (exit $?)"
got=$(dump 32)
if [ "$got" != "$expected32" ]; then
  fail "the 32-bit package alone on 64-bit Windows (< rows but the help folders, > registry):"
  diff <(printf '%s\n' "$expected32") <(printf '%s\n' "$got") >&2
fi
wrun msiexec /x "$(winpath "$pkg32")" /qn || fail "msiexec /x of the 32-bit package alone (exit $?)"
[ -z "$(products)" ] || fail "still installed after the 32-bit package's msiexec /x: $(products)"
left=$(dump 64; dump 32)
[ -z "$left" ] || fail "entries left after the 32-bit package's msiexec /x: $left"

# ---- Installed ----
# check_installed WHAT: the registry in both views, the files.
check_installed() {
  local got
  got=$(dump 64)
  if [ "$got" != "$want64" ]; then
    fail "$1: the 64-bit registry differs from regsvr32's (< regsvr32, > package):"
    diff <(printf '%s\n' "$want64") <(printf '%s\n' "$got") >&2
  fi
  got=$(dump 32)
  if [ "$got" != "$want32" ]; then
    fail "$1: the 32-bit registry differs from the rows (< rows, > registry):"
    diff <(printf '%s\n' "$want32") <(printf '%s\n' "$got") >&2
  fi
  same_files "$stage/win64" "$unix64" "$1"
  same_files "$stage/win32" "$unix32" "$1"
}

# one_product WHAT: exactly one product of the family, of version VERSION.
one_product() {
  local codes
  codes=$(products)
  if [ "$(printf '%s\n' "$codes" | grep -c .)" -ne 1 ]; then
    fail "$2: expected one installed product, found: ${codes:-none}"
    return
  fi
  local shown
  shown=$(wrun reg query "$uninstall_key\\$codes" /v DisplayVersion 2>/dev/null | tr -d '\r' |
    awk '/DisplayVersion/ { print $NF }')
  [ "$shown" = "$1" ] || fail "$2: installed version '$shown', expected $1"
}

wrun msiexec /i "$(winpath "$pkg")" /qn || die "msiexec /i $pkg (exit $?)"
check_installed "installed"
one_product "$version" "installed"
check_entry "$(products)" "$dir64" "installed"
check_readme "$unix64" "installed"

out=$(LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 wrun cscript.exe //nologo \
  "$(winpath "$repo/tests/win/installer-client.js")" $progids 2>&1)
printf '%s\n' "$out" | tr -d '\r'
[ "$(printf '%s\n' "$out" | tr -d '\r' | grep -v '^$' | tail -n 1)" = ALL-OK ] ||
  fail "a late-bound client could not use every installed component"

check_sample "$dir64" "installed"

# The installed bench host, from its folder, on the installed component with
# a simulated instrument: it names the DLL the package registered.
out=$(wrun "$dir64\\qzhost.exe" run --com --cycles 2 --interval 0 --format csv 2>&1 | tr -d '\r')
grep -qF "QZ34M.DevObj ($dir64\\QZ34M.dll" <<<"$out" && [ "$(grep -c '^20' <<<"$out")" -eq 2 ] ||
  fail "the installed qzhost.exe could not drive the installed QZ34M: $out"

# ---- The 32-bit package after it ----
# On 64-bit Windows the type libraries' help folder is the 64-bit package's:
# the 32-bit package's help folders are for 32-bit Windows only, so that,
# installed after the 64-bit package, it leaves the help folder naming the
# 64-bit folder; its DLLs' entries are those the 64-bit package wrote.
cond=$(msiinfo export "$pkg32" Component | tr -d '\r' | awk -F'\t' '$1 == "w32_helpdir" { print $5 }')
[ "$cond" = "NOT VersionNT64" ] || fail "win32 package: the help folders' condition is '$cond'"
wrun msiexec /i "$(winpath "$pkg32")" /qn || fail "msiexec /i $pkg32 (exit $?)"
check_installed "the 32-bit package installed after the 64-bit one"
wrun msiexec /x "$(winpath "$pkg32")" /qn || fail "msiexec /x $pkg32 (exit $?)"
one_product "$version" "the 32-bit package removed again"
check_installed "the 32-bit package removed again"

# ---- Upgrades ----
# A rebuild of the same version (a new product code) and a newer version
# each replace the installed package; an older version is refused.
IFS=. read -r major minor patch <<<"$version"
newer=$major.$minor.$((patch + 1))
rebuilt=$(msi win64 "$version") || die "rebuilding the win64 package"
wrun msiexec /i "$(winpath "$rebuilt")" /qn || fail "msiexec /i of a rebuild (exit $?)"
one_product "$version" "rebuild installed"
pkg_newer=$(msi win64 "$newer") || die "building the win64 package $newer"
wrun msiexec /i "$(winpath "$pkg_newer")" /qn || fail "msiexec /i of $newer (exit $?)"
one_product "$newer" "upgraded to $newer"
check_installed "upgraded to $newer"
if wrun msiexec /i "$(winpath "$rebuilt")" /qn; then
  fail "the package $version was installed over $newer"
fi
one_product "$newer" "after the refused downgrade"

# ---- Removed, by product code as the README says ----
code=$(products)
wrun msiexec /x "$code" /qn || fail "msiexec /x $code (exit $?)"
[ -z "$(products)" ] || fail "still installed after msiexec /x: $(products)"
left=$(dump 64; dump 32)
[ -z "$left" ] || fail "entries left after msiexec /x: $left"
while IFS= read -r root; do
  for view in 64 32; do
    if wrun reg query "$classes\\$root" /reg:$view >/dev/null 2>&1; then
      fail "key left after msiexec /x ($view-bit): $root"
    fi
  done
done <<<"$roots"$'\nQzSample.Line\nCLSID\\{5C0E7A1B-93D4-4F6A-B2E8-1D7C4A9F3E62}'
for d in "$unix64" "$unix32"; do
  [ ! -e "$d/qzhost.exe" ] || fail "left after msiexec /x: $d/qzhost.exe"
  [ ! -e "$d" ] || fail "left after msiexec /x: $d ($(ls -A "$d" | tr '\n' ' '))"
done

# ---- Folders of the integrator's choosing ----
# INSTALLDIR64 and INSTALLDIR32 on the command line put each bitness where
# they say; the registry and the uninstall entry follow, and the installed
# bench host drives the component in that folder.
mine64='C:\QZ\x64' mine32='C:\QZ\x86'
wrun msiexec /i "$(winpath "$pkg")" /qn "INSTALLDIR64=$mine64\\" "INSTALLDIR32=$mine32\\" ||
  fail "msiexec /i with INSTALLDIR64 and INSTALLDIR32 (exit $?)"
same_files "$stage/win64" "$drive_c/QZ/x64" "installed to INSTALLDIR64"
same_files "$stage/win32" "$drive_c/QZ/x86" "installed to INSTALLDIR32"
code=$(products)
check_entry "$code" "$mine64" "installed to INSTALLDIR64"
out=$(wrun "$mine64\\qzhost.exe" run --com --cycles 1 --interval 0 --format csv 2>&1 | tr -d '\r')
grep -qF "QZ34M.DevObj ($mine64\\QZ34M.dll" <<<"$out" ||
  fail "qzhost.exe in INSTALLDIR64 did not drive the component there: $out"
# An upgrade without the properties keeps the folders the package remembered.
wrun msiexec /i "$(winpath "$pkg_newer")" /qn || fail "msiexec /i of $newer over the chosen folders (exit $?)"
one_product "$newer" "upgraded in the chosen folders"
same_files "$stage/win64" "$drive_c/QZ/x64" "upgraded in the chosen folders"
[ ! -e "$unix64" ] || fail "the upgrade put files into $dir64"
code=$(products)
wrun msiexec /x "$code" /qn || fail "msiexec /x $code of the chosen folders (exit $?)"
[ -z "$(products)" ] || fail "still installed after msiexec /x: $(products)"
[ ! -e "$drive_c/QZ/x64" ] && [ ! -e "$drive_c/QZ/x86" ] || fail "left after msiexec /x: C:\\QZ"

[ "$failures" -eq 0 ] && echo "installer: all checks passed"
[ "$failures" -eq 0 ]
