#!/usr/bin/env bash
# Links the ELF fixture of the command-line tests from a raw binary with the ARM cross binutils.
# Usage: make_elf.sh OBJCOPY LD OUTDIR
#   firmware.bin  3000 bytes of a pattern
#   firmware.elf  firmware.bin linked at 0x08000400
#   object.o      firmware.bin as an object, never linked: no loadable segments
set -euo pipefail
objcopy=$1; ld=$2; out=$3
mkdir -p "$out"; cd "$out"

for ((i = 0; i < 3000; i++)); do
    printf "\\x$(printf %02x $(((i * 29 + 11) & 255)))"
done > firmware.bin

"$objcopy" -I binary -O elf32-littlearm -B arm \
    --rename-section .data=.text,contents,alloc,load,readonly,code firmware.bin object.o
cat > firmware.ld <<'SCRIPT'
MEMORY { FLASH (rx) : ORIGIN = 0x08000400, LENGTH = 63K }
SECTIONS { .text : { object.o(.text) } > FLASH }
SCRIPT
"$ld" -n -T firmware.ld --entry=0x08000400 -o firmware.elf object.o
rm -f firmware.ld
