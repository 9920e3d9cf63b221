// Interrupt entry stubs. Each saves the general registers in the order of
// interrupts::SavedRegs, clears the direction flag the C++ code relies on,
// calls its handler and returns with IRETQ.

.macro SAVE_REGS
    pushq %rax
    pushq %rbx
    pushq %rcx
    pushq %rdx
    pushq %rsi
    pushq %rdi
    pushq %rbp
    pushq %r8
    pushq %r9
    pushq %r10
    pushq %r11
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
.endm

.macro RESTORE_REGS
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %r11
    popq %r10
    popq %r9
    popq %r8
    popq %rbp
    popq %rdi
    popq %rsi
    popq %rdx
    popq %rcx
    popq %rbx
    popq %rax
.endm

    .text

// CPU exceptions: a dummy error code where the processor pushes none, then the
// vector, so every exception reaches one handler with one frame layout.
.macro EXCEPTION vec, has_error
    .align 16
exception_\vec:
    .if \has_error == 0
    pushq $0
    .endif
    pushq $\vec
    jmp exception_common
.endm

EXCEPTION 0, 0
EXCEPTION 1, 0
EXCEPTION 2, 0
EXCEPTION 3, 0
EXCEPTION 4, 0
EXCEPTION 5, 0
EXCEPTION 6, 0
EXCEPTION 7, 0
EXCEPTION 8, 1
EXCEPTION 9, 0
EXCEPTION 10, 1
EXCEPTION 11, 1
EXCEPTION 12, 1
EXCEPTION 13, 1
EXCEPTION 14, 1
EXCEPTION 15, 0
EXCEPTION 16, 0
EXCEPTION 17, 1
EXCEPTION 18, 0
EXCEPTION 19, 0
EXCEPTION 20, 0
EXCEPTION 21, 1
EXCEPTION 22, 0
EXCEPTION 23, 0
EXCEPTION 24, 0
EXCEPTION 25, 0
EXCEPTION 26, 0
EXCEPTION 27, 0
EXCEPTION 28, 0
EXCEPTION 29, 1
EXCEPTION 30, 1
EXCEPTION 31, 0

exception_common:
    SAVE_REGS
    cld
    movq %rsp, %rdi
    call kest_exception_entry
    RESTORE_REGS
    addq $16, %rsp          // vector and error code
    iretq

    .global kest_timer_stub
    .align 16
kest_timer_stub:
    SAVE_REGS
    cld
    call kest_timer_entry
    RESTORE_REGS
    iretq

    .global kest_syscall_stub
    .align 16
kest_syscall_stub:
    SAVE_REGS
    cld
    movq %rsp, %rdi
    call kest_syscall_entry
    RESTORE_REGS
    iretq

// The PIC's spurious lines: IRQ 7 on the master, IRQ 15 on the slave.
.macro PIC_SPURIOUS irq
    .global kest_pic_spurious_\irq
    .align 16
kest_pic_spurious_\irq:
    SAVE_REGS
    cld
    movl $\irq, %edi
    call kest_pic_spurious_entry
    RESTORE_REGS
    iretq
.endm

PIC_SPURIOUS 7
PIC_SPURIOUS 15

// The local APIC's spurious vector needs no end of interrupt and touches nothing.
    .global kest_apic_spurious_stub
    .align 16
kest_apic_spurious_stub:
    iretq

    .section .rodata
    .global kest_exception_stubs
    .align 8
kest_exception_stubs:
    .irp v, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    .quad exception_\v
    .endr

    .section .note.GNU-stack,"",@progbits
