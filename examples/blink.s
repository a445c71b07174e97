@ The example firmware: a vector table, a reset handler that counts forever, and a 1 KiB table,
@ so that programming it moves the progress bar a few blocks. It does nothing visible on a
@ board; it is there to be programmed, verified and read back.
    .syntax unified
    .cpu cortex-m0
    .thumb

    .text
    .word 0x20001000            @ initial stack pointer: the top of 4 KiB of SRAM
    .word reset                 @ reset handler (a Thumb address: bit 0 set)
    .rept 14
    .word hang                  @ the other exceptions of the core
    .endr

    .thumb_func
reset:
    movs r0, #0
    ldr r1, =table
1:  ldr r2, [r1]
    adds r0, r0, r2
    b 1b

    .thumb_func
hang:
    b hang
    .ltorg

    .align 2
message:
    .asciz "KELBRI example firmware"

    .align 2
table:
    .set value, 0
    .rept 256
    .word value
    .set value, value + 0x01010101
    .endr
