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
