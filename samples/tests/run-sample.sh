#!/usr/bin/env bash
# Runs a sample host script under Wine's cscript against the instrument
# simulator of the native qzhost on a pseudo-terminal, mapped to a Wine COM
# port, and checks what the sample reports against what the simulator
# itself took and sent: a good exchange, a measured value that the
# simulator's reply carried (decoded here from its trace, by the frame
# layout: PV the signed little-endian word at offset 0), and per sample its
# own effect on the instrument (QZ34M: the high alarm setpoint written and
# answered back; QZ46: the number dialled and the call hung up).
# Usage: run-sample.sh REPO SAMPLE NATIVE_QZHOST WORKDIR
# Exits 77 (skipped) when the native qzhost is not built.
set -euo pipefail
repo=$1 sample=$2 native=$3 work=$4
wine_run=$repo/scripts/wine-run
# The prefix scripts/wine-run uses for this Windows (QZ_WINE_ARCH).
prefix=$("$wine_run" --prefix)
if [ ! -x "$native" ]; then
  echo "the native qzhost is not built ($native): cmake --build build/dev --target qzhost"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"
name=$(basename "$sample" .vbs)
sim_pid=
stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
  fi
}
trap stop_sim EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

case $name in
  QZ34M) sim_args=(--device qz34m --loops 6 --address 3) ;;
  QZ46) sim_args=(--device qz46 --modem --address 2) ;;
  QzTools) sim_args=(--device qz46 --modem --address 2) ;;
  *) fail "no simulator set-up for $name" ;;
esac
"$native" sim --pty --trace --seed 5 "${sim_args[@]}" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
pty=
for _ in $(seq 100); do
  pty=$(sed -n 's/^PTY //p' "$work/sim.out")
  [ -n "$pty" ] && break
  sleep 0.1
done
[ -n "$pty" ] || fail "the simulator did not start: $(cat "$work/sim.err")"
# COM8 leads to the simulator's pseudo-terminal; Wine reads its ports when
# the server starts.
ln -sfn "$pty" "$work/com8"
timeout 60 "$wine_run" reg add 'HKLM\Software\Wine\Ports' /v COM8 /d "$work/com8" /f >/dev/null
WINEPREFIX=$prefix timeout 30 /usr/lib/wine/wineserver -k || true
WINEPREFIX=$prefix timeout 30 /usr/lib/wine/wineserver -w || true

case $name in
  QZ34M) args=(/port:COM8 /address:3 /cycles:4 /alarm:137) ;;
  QZ46) args=(/port:COM8 /address:2 /number:0571-2345 /cycles:4) ;;
  QzTools) args=(/port:COM8 /channels:6) ;;
esac
# cscript reads the ANSI code page (936): the sample is plain ASCII, its
# output may carry Chinese channel names in GBK.
cp "$sample" "$work/"
set +e
LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 timeout 180 "$wine_run" cscript.exe //nologo \
  "Z:$work/$name.vbs" "${args[@]}" >"$work/out.gbk" 2>"$work/err.txt"
rc=$?
set -e
stop_sim
iconv -f GBK -t UTF-8 "$work/out.gbk" | tr -d '\r' >"$work/out.txt" || cp "$work/out.gbk" "$work/out.txt"
cat "$work/out.txt"
last=$(grep -v '^$' "$work/out.txt" | tail -n 1 || true)
[ "$rc" -eq 0 ] && [[ $last == SUCCESS:* ]] || fail "$name: exit $rc, last line '$last' $(cat "$work/err.txt")"

# The simulator's frames, in order: "FRAME <hex>" taken, "REPLY <hex>" sent.
word() {  # hex frame, byte offset: the signed little-endian 16-bit word there
  local hex=$1 off=$2 v
  v=$((16#${hex:$((off * 2 + 2)):2}${hex:$((off * 2)):2}))
  ((v >= 32768)) && v=$((v - 65536))
  echo "$v"
}
# A printed value is the raw word divided by 1, 10, 100 or 1000.
matches_raw() {  # printed value, raw word
  awk -v p="$1" -v r="$2" 'BEGIN { for (d = 1; d <= 1000; d *= 10) if (p == r / d) exit 0; exit 1 }'
}
# The replies to the requests whose frame starts with $1, in order, up to
# the first frame that starts with $2.
replies() {
  awk -v want="$1" -v stop="${2:-none}" '
    /^FRAME / { if (index($2, stop) == 1) exit; mine = index($2, want) == 1 }
    /^REPLY / && mine { print $2; mine = 0 }' "$work/sim.err"
}
check_pv() {  # the sample's last printed measured value of loop 1 is one the simulator sent
  local printed reply
  printed=$(sed -n "s/^  ch  1 [^=]* = \([^,]*\).*$/\1/p" "$work/out.txt" | tail -n 1)
  [ -n "$printed" ] || fail "$name: no measured value printed"
  reply=$(replies "$1" "${2:-none}" | tail -n 1)
  [ -n "$reply" ] || fail "$name: the simulator sent no reply"
  matches_raw "$printed" "$(word "$reply" 0)" ||
    fail "$name: measured value $printed is not the simulator's PV $(word "$reply" 0) (reply $reply)"
  echo "$name: measured value $printed as the simulator sent it (raw $(word "$reply" 0))"
}

case $name in
  QZ34M)
    grep -q '^cycle .*status 0 (good' "$work/out.txt" || fail "QZ34M: no good cycle reported"
    # The write: address 3 (0x83), command 0x43, code 1 (H.AL), the value
    # scaled as the component scales it; then the read of code 1 answers it.
    write=$(sed -n 's/^FRAME \(838343\)01/\101/p' "$work/sim.err" | head -n 1)
    [ -n "$write" ] || fail "QZ34M: no write of H.AL reached the simulator: $(grep FRAME "$work/sim.err" | tail -3)"
    value=$(word "$write" 4)
    matches_raw 137 "$value" || fail "QZ34M: wrote raw $value for 137"
    answer=$(replies 8383520100 | tail -n 1)
    [ -n "$answer" ] && [ "$(word "$answer" 6)" = "$value" ] ||
      fail "QZ34M: the simulator does not answer the written H.AL $value: '$answer'"
    echo "QZ34M: H.AL 137 written as raw $value and held by the simulator"
    check_pv 838352 838343
    ;;
  QZ46)
    grep -q '^cycle .*status 0 (good' "$work/out.txt" || fail "QZ46: no good cycle reported"
    grep -qx 'DIAL 0571-2345' "$work/sim.err" || fail "QZ46: 0571-2345 not dialled: $(grep -E 'CMD|DIAL' "$work/sim.err")"
    grep -qx 'HANGUP' "$work/sim.err" || fail "QZ46: the call was not hung up"
    check_pv 8282
    ;;
  QzTools)
    grep -q '^DevChannel 6' "$work/out.txt" || fail "QzTools: DevChannel is not the stored LastChannel + 1"
    ! grep -q '^FRAME' "$work/sim.err" || fail "QzTools: a setup tool sent frames"
    ;;
esac
echo "ALL-OK"
