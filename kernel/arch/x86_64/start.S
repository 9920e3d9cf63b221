// Kernel entry. The boot loader jumps here with the boot-information record's
// address in RDI, interrupts in whatever state it left them, on the 256 KiB
// stack the configuration record asked for.
    .section .text.start, "ax"
    .global _start
    .type _start, @function
_start:
    cli                         // before anything else: the kernel never runs with interrupts on
    cld
    xorl %ebp, %ebp
    pushq %rbp                  // end of the frame chain; realigns RSP to 16 for the calls
    movq %rdi, %rbx             // callee-saved across the constructors
    call kest_run_init_array
    movq %rbx, %rdi
    leaq __BOOTLOADER_CONFIG(%rip), %rax   // keeps the record referenced from the entry
    call kmain
1:  cli
    hlt
    jmp 1b
    .size _start, . - _start

    .section .note.GNU-stack,"",@progbits
