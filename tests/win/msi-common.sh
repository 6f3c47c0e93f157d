# What the installer tests share: sourced by installer.sh and installer32.sh
# once they have set wine_run and QZ_WINEPREFIX.
# shellcheck shell=bash
classes='HKLM\Software\Classes'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
product_prefix='QZ device drivers'
drive_c=$QZ_WINEPREFIX/drive_c

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
die() {
  echo "FAIL: $*" >&2
  exit 1
}
# Every Wine program is bounded in time.
wrun() { timeout 300 "$wine_run" "$@"; }
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# The products of this package family installed in the prefix.
products() {
  wrun reg query "$uninstall_key" /s 2>/dev/null | tr -d '\r' | awk -v p="$product_prefix" '
    /^HKEY_/ { n = split($0, parts, "\\"); code = parts[n]; next }
    sub(/^    DisplayName    REG_SZ    /, "") { if (index($0, p) == 1) print code }'
}

# same_files STAGED INSTALLED WHAT: every file of the staged folder of one
# bitness (DLLs, qzhost.exe, help files, reference, samples), and the
# README beside it, lies identical in the installed folder.
same_files() {
  local staged=$1 installed=$2 rel
  while IFS= read -r rel; do
    cmp -s "$staged/$rel" "$installed/$rel" || fail "$3: ${rel//\//\\} in $installed"
  done < <(cd "$staged" && find . -type f | sed 's|^\./||')
  cmp -s "$staged/../README.txt" "$installed/README.txt" || fail "$3: README.txt in $installed"
}

# The installed README is the installed folder's: no register.cmd and no
# win32\ / win64\ folders of a copied tree; it names the install-folder
# properties, the log option and removal by product code.
check_readme() {
  local text
  text=$(tr -d '\r' <"$1/README.txt")
  for gone in 'register.cmd' 'win32\' 'win64\'; do
    ! grep -qF "$gone" <<<"$text" || fail "$2: README.txt still speaks of $gone"
  done
  for want in INSTALLDIR64 INSTALLDIR32 '/l*v' 'msiexec /x {' 1603 QZ34M.hlp 'reference\' 'samples\'; do
    grep -qF "$want" <<<"$text" || fail "$2: README.txt does not say $want"
  done
}

# check_entry CODE FOLDER WHAT: the uninstall entry of CODE names the
# publisher, the folder the package installed to and its README as help.
check_entry() {
  local entry
  entry=$(wrun reg query "$uninstall_key\\$1" 2>/dev/null | tr -d '\r')
  local want
  for want in "Publisher    REG_SZ    QZ device drivers" \
              "InstallLocation    REG_SZ    ${2%\\}\\" \
              "HelpLink    REG_SZ    ${2%\\}\\README.txt"; do
    grep -qF "    $want" <<<"$entry" || fail "$3: the uninstall entry lacks '$want'"
  done
}

# check_sample FOLDER WHAT: the installed QZ34M sample runs from FOLDER with
# the installed parent device (QzSample.Line), which names a port that is
# not there: the script got as far as opening the line.
check_sample() {
  local out
  out=$(wrun cscript.exe //nologo "$1\\samples\\QZ34M.vbs" /port:COM99 2>&1 | tr -d '\r')
  grep -q "^FAILURE: COM99: cannot open" <<<"$out" ||
    fail "$2: the installed sample did not reach its parent device: $out"
}
