#!/usr/bin/env bash
# Links the ELF fixtures of the image tests from raw binaries with the ARM cross binutils.
# Usage: make_elf_fixtures.sh OBJCOPY LD OUTDIR
#   code.bin, data.bin  the payloads, a byte pattern each
#   app.elf             code.bin at 0x08000000; data.bin run from RAM at 0x20000000 but stored in
#                       flash at 0x08012000 (so its physical address is not its virtual one); 256
#                       bytes of zeroed RAM that take no room in the file
#   object.o            code.bin as an object, never linked: no loadable segments
set -euo pipefail
objcopy=$1; ld=$2; out=$3
mkdir -p "$out"; cd "$out"

pattern() {  # COUNT MULTIPLIER OFFSET
    local i
    for ((i = 0; i < $1; i++)); do
        printf "\\x$(printf %02x $(((i * $2 + $3) & 255)))"
    done
}
pattern 300 7 3 > code.bin
pattern 40 13 200 > data.bin

"$objcopy" -I binary -O elf32-littlearm -B arm \
    --rename-section .data=.text,contents,alloc,load,readonly,code code.bin object.o
"$objcopy" -I binary -O elf32-littlearm -B arm data.bin data.o

cat > app.ld <<'SCRIPT'
MEMORY
{
  FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 512K
  RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 64K
}
SECTIONS
{
  .text : { object.o(.text) } > FLASH
  .data : AT(0x08012000) { data.o(.data) } > RAM
  .bss (NOLOAD) : { . = . + 256; } > RAM
}
SCRIPT
"$ld" -T app.ld --entry=0x08000000 -o app.elf object.o data.o
rm -f data.o app.ld
