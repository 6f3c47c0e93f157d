#!/usr/bin/env bash
# Checks the self-registration of every component in the Wine prefix: the
# entries regsvr32 makes, that regsvr32 /u removes every one of them, and
# registers the components again for the tests that follow.
# Usage: registration.sh WINE_RUN QZTLBGEN SYSKIND COMPONENTS DLL...
# SYSKIND: win64 or win32, the platform key of the type libraries' files.
# COMPONENTS: how many components the build lists. The registry rows of each
# component's self-registration and the trees unregistration removes come
# from the component tables, printed by `qztlbgen --registration`; the
# identities its type library registers, by `qztlbgen --identities`.
set -uo pipefail
wine_run=$1
tlbgen=$2
syskind=$3
components=$4
shift 4

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

winpath() { printf 'Z:%s' "${1//\//\\}"; }
lower() { printf '%s' "$1" | tr '[:upper:]' '[:lower:]'; }

# Prints every value under KEY (HKCR\...) and its subkeys as
# "subkey|name|data" lines, the subkey relative to KEY ("" for KEY itself);
# prints nothing when KEY does not exist.
dump_key() {
  "$wine_run" reg query "$1" /s 2>/dev/null | tr -d '\r' | ROOT="${1#HKCR}" awk '
    /^HKEY_CLASSES_ROOT/ {
      key = substr($0, length("HKEY_CLASSES_ROOT") + length(ENVIRON["ROOT"]) + 1); next }
    /^    / {
      line = substr($0, 5)
      n = index(line, "    REG_")
      if (n == 0) next
      name = substr(line, 1, n - 1)
      rest = substr(line, n + 4)
      m = index(rest, "    ")
      data = (m == 0) ? "" : substr(rest, m + 4)
      print key "|" name "|" data
    }'
}

# value DUMP SUBKEY NAME: the data of one value in a dump_key listing.
value() {
  # Through the environment: awk -v would read the backslashes as escapes.
  printf '%s\n' "$1" | K="$2" N="$3" awk -F'|' \
    'tolower($1) == tolower(ENVIRON["K"]) && $2 == ENVIRON["N"] {
       print substr($0, length($1) + length($2) + 3); exit }'
}

expect_value() {  # expect_value DUMP SUBKEY NAME WANT WHAT
  local got
  got=$(value "$1" "$2" "$3")
  # Wine records type library files with the long-path prefix \\?\.
  got=${got#'\\?\'}
  if [ "$(lower "$got")" != "$(lower "$4")" ]; then
    fail "$5: '$got', expected '$4'"
  fi
}

identities=$("$wine_run" "$tlbgen" --identities | tr -d '\r') || {
  echo "FAIL: qztlbgen --identities" >&2
  exit 1
}
registration=$("$wine_run" "$tlbgen" --registration | tr -d '\r') || {
  echo "FAIL: qztlbgen --registration" >&2
  exit 1
}

declare -A dll_of
for dll in "$@"; do
  stem=$(basename "$dll" .dll)
  dll_of[$(lower "$stem")]=$dll
done

checked=()
while read -r stem progid libid version clsid iid; do
  [ -n "$stem" ] || continue
  dll=${dll_of[$(lower "$stem")]:-}
  if [ -z "$dll" ]; then
    fail "$stem.dll is not among the built DLLs"
    continue
  fi
  checked+=("$stem|$progid|$libid|$version|$clsid|$iid|$dll")
done <<<"$identities"

# The lines of one component in the --registration listing, without the stem:
# "row|key|value name|value" and "root|key".
rows_of() {
  printf '%s\n' "$registration" | awk -F'\t' -v s="$1" '$2 == s { print $1 "|" $3 "|" $4 "|" $5 }'
}

# Every registry row of the component holds its value, read from the dump of
# the tree it lies in; then the entries of its type library.
check_registered() {
  local stem=$1 progid=$2 libid=$3 version=$4 clsid=$5 iid=$6 dll=$7 path dump
  local kind key name data root found rows
  local -a roots=()
  local -A dumps=()
  path=$(winpath "$dll")
  rows=$(rows_of "$stem")
  while IFS='|' read -r kind key name data; do
    if [ "$kind" = root ]; then
      roots+=("$key")
      dumps[$key]=$(dump_key "HKCR\\$key")
    fi
  done <<<"$rows"
  [ ${#roots[@]} -gt 0 ] || fail "$stem: no registry rows"
  while IFS='|' read -r kind key name data; do
    [ "$kind" = row ] || continue
    [ "$data" = "<module>" ] && data=$path
    found=
    for root in "${roots[@]}"; do
      if [ "$(lower "$key")" = "$(lower "$root")" ] ||
        [ "$(lower "${key:0:${#root}+1}")" = "$(lower "$root")\\" ]; then
        found=$root
        break
      fi
    done
    if [ -z "$found" ]; then
      fail "$stem: row $key lies under no root"
      continue
    fi
    expect_value "${dumps[$found]}" "${key:${#found}}" "${name:-(Default)}" "$data" \
      "$stem $key ${name:-(Default)}"
  done <<<"$rows"
  dump=$(dump_key "HKCR\\TypeLib\\$libid")
  expect_value "$dump" "\\$version\\0\\$syskind" '(Default)' "$path" "$stem TypeLib $version $syskind"
  dump=$(dump_key "HKCR\\Interface\\$iid")
  expect_value "$dump" '\ProxyStubClsid32' '(Default)' '{00020424-0000-0000-C000-000000000046}' \
    "$stem interface ProxyStubClsid32"
  expect_value "$dump" '\TypeLib' '(Default)' "$libid" "$stem interface TypeLib"
}

# After regsvr32 /u: no tree of the rows and no entry of the type library remains.
check_unregistered() {
  local stem=$1 progid=$2 libid=$3 version=$4 clsid=$5 iid=$6 kind key name data
  local -a keys=("HKCR\\TypeLib\\$libid" "HKCR\\Interface\\$iid")
  while IFS='|' read -r kind key name data; do
    [ "$kind" = root ] && keys+=("HKCR\\$key")
  done <<<"$(rows_of "$stem")"
  for key in "${keys[@]}"; do
    if "$wine_run" reg query "$key" >/dev/null 2>&1; then
      fail "$stem: $key remains after regsvr32 /u"
    fi
  done
}

regsvr() {  # regsvr STEM DLL [/u]
  if ! "$wine_run" regsvr32 "${@:3}" /s "$(winpath "$2")"; then
    fail "$1: regsvr32 ${*:3} /s failed"
  fi
}

for entry in "${checked[@]}"; do
  IFS='|' read -r stem progid libid version clsid iid dll <<<"$entry"
  regsvr "$stem" "$dll"
  check_registered "$stem" "$progid" "$libid" "$version" "$clsid" "$iid" "$dll"
  regsvr "$stem" "$dll" /u
  check_unregistered "$stem" "$progid" "$libid" "$version" "$clsid" "$iid"
  regsvr "$stem" "$dll"
  check_registered "$stem" "$progid" "$libid" "$version" "$clsid" "$iid" "$dll"
  echo "checked $stem ($progid)"
done

if [ ${#checked[@]} -ne "$components" ]; then
  fail "expected the $components components, found ${#checked[@]}"
fi
[ "$failures" -eq 0 ]
