#!/usr/bin/env bash
# Wine's help viewer opens each help file: on an X server of this test's own
# (Xvfb on a display number it picks itself), in a Wine prefix of its own,
# winhlp32 must show a top-level window whose title starts with the file's
# title (the reference's "# " line), and no other window of its own (an
# error box, or the file dialog it shows when it cannot load the file).
# Everything it started is stopped again.
#   winhlp32-open.sh REPO HELP_DIR REFERENCE_DIR STEM...
set -uo pipefail
repo=$1 dir=$2 refs=$3
shift 3
export QZ_WINEPREFIX=$dir/wineprefix-help
export WINEPREFIX=$QZ_WINEPREFIX
# scripts/wine-run keeps the viewer off unless told otherwise.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8
work=$(mktemp -d)
xvfb=
cleanup() {
  /usr/lib/wine/wineserver -k >/dev/null 2>&1
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

for tool in Xvfb xwininfo; do
  command -v $tool >/dev/null || { echo "$tool missing (scripts/setup installs it)"; exit 1; }
done

Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
display=:$(head -n1 "$work/display")
[ "$display" != ":" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }

# The prefix and its server first, so that the waits below time the viewer.
"$repo/scripts/wine-run" cmd /c exit 0 </dev/null >/dev/null 2>&1

failures=0
for stem in "$@"; do
  file=$dir/$stem.hlp
  title=$(sed -n 's/^# //p' "$refs/$stem.md" | head -n1)
  # wine-run runs without a display; env, started by Wine as a Unix
  # program, gives this one to the viewer's Wine process.
  "$repo/scripts/wine-run" /usr/bin/env DISPLAY="$display" /usr/lib/wine/wine64 winhlp32.exe \
    "$file" </dev/null >"$work/$stem.log" 2>&1 &
  viewer=$!
  found=
  for _ in $(seq 60); do
    windows=$(xwininfo -display "$display" -root -tree 2>/dev/null | grep '"winhlp32.exe"')
    if grep -qF "\"$title" <<<"$windows"; then found=1; sleep 1; break; fi
    sleep 0.5
  done
  windows=$(xwininfo -display "$display" -root -tree 2>/dev/null | grep '"winhlp32.exe"')
  others=$(grep -v -e "\"$title" -e '"Default IME"' <<<"$windows" | grep -o '^ *0x[0-9a-f]* "[^"]*"')
  if [ -z "$found" ]; then
    echo "FAIL $stem: no window titled \"$title\""; failures=$((failures + 1))
  elif [ -n "$others" ]; then
    echo "FAIL $stem: other windows: $others"; failures=$((failures + 1))
  else
    echo "$stem: $(grep -oF "\"$title" <<<"$windows" | head -n1)\" shown"
  fi
  [ -n "$found" ] || { echo "windows:"; echo "$windows"; cat "$work/$stem.log"; }
  /usr/lib/wine/wineserver -k >/dev/null 2>&1
  wait "$viewer" 2>/dev/null
done
exit $((failures > 0))
