#!/usr/bin/env bash
# Builds blink.hex from blink.s: assembled and linked at the flash base 0x08000000, written as
# Intel HEX. Needs binutils-arm-none-eabi. Usage: make-example.sh [OUTPUT.hex]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/blink.hex}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
arm-none-eabi-as -o "$work/blink.o" "$here/blink.s"
# The vector table comes first in the text; no entry record: the chip starts from its table.
arm-none-eabi-ld -Ttext=0x08000000 -e 0 -o "$work/blink.elf" "$work/blink.o"
arm-none-eabi-objcopy -O ihex "$work/blink.elf" "$out"
