#!/usr/bin/env bash
# Builds the 32-bit Wine preload library and its test program in OUTPUT-DIR
# and runs the program under qemu-i386 with the library, as scripts/wine-run
# preloads it; where the kernel runs 32-bit programs itself, natively too.
# Usage: tests/win/qemu32/run.sh OUTPUT-DIR. Exits 77 (skipped) when the
# 32-bit compiler or qemu-i386-static is missing, saying which.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
out=$1
qemu=/usr/bin/qemu-i386-static
if [ ! -x $qemu ]; then
  echo "skipped: $qemu is missing (Debian package qemu-user-static)"
  exit 77
fi
if ! echo 'int main(void){return 0;}' | gcc -m32 -x c -o /dev/null - 2>/dev/null; then
  echo "skipped: gcc -m32 cannot build 32-bit programs (Debian package gcc-multilib)"
  exit 77
fi
mkdir -p "$out"
preload=$("$repo/scripts/wine32-fix" "$out/lib")
gcc -m32 -O2 -Wall -Wextra -Werror -o "$out/wine32fix_test" "$here/wine32fix_test.c"
echo "under qemu-i386 with $preload:"
$qemu -E LD_PRELOAD="$preload" "$out/wine32fix_test"
if [ "$("$repo/scripts/runs-32bit" || true)" = natively ]; then
  echo "natively with $preload:"
  LD_PRELOAD="$preload" "$out/wine32fix_test"
fi
