# Task context in assembly: the switch between task stacks, and ring-3 entry
# with the inline run's way back. Only the six callee-saved registers and the
# stack pointer make a kernel context; there is no floating-point state.

.macro SAVE_CALLEE
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
.endm

.macro RESTORE_CALLEE
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
.endm

    .section .bss
    .balign 8
    .globl kest_process_kernel_rsp
kest_process_kernel_rsp:
    .quad 0

    .text
# void kest_switch(u64* save_rsp %rdi, u64 next_rsp %rsi)
    .globl kest_switch
kest_switch:
    SAVE_CALLEE
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    RESTORE_CALLEE
    ret

# [[noreturn]] void kest_resume(u64 next_rsp %rdi): the outgoing stack is dropped.
    .globl kest_resume
kest_resume:
    movq %rdi, %rsp
    RESTORE_CALLEE
    ret

# std::int32_t kest_enter_user(entry %rdi, user stack %rsi, argument %rdx)
# Saves the callee-saved registers and the stack pointer for the way back,
# then IRETQ into ring 3 with every general register but RDI and RSP zero,
# so no kernel value reaches the program.
    .globl kest_enter_user
kest_enter_user:
    SAVE_CALLEE
    movq %rsp, kest_process_kernel_rsp(%rip)
    pushq $0x23           # SS: user data
    pushq %rsi            # RSP
    pushq $0x202          # RFLAGS: IF and bit 1
    pushq $0x1B           # CS: user code
    pushq %rdi            # RIP
    movq %rdx, %rdi
    xorl %eax, %eax
    xorl %ebx, %ebx
    xorl %ecx, %ecx
    xorl %edx, %edx
    xorl %esi, %esi
    xorl %ebp, %ebp
    xorl %r8d, %r8d
    xorl %r9d, %r9d
    xorl %r10d, %r10d
    xorl %r11d, %r11d
    xorl %r12d, %r12d
    xorl %r13d, %r13d
    xorl %r14d, %r14d
    xorl %r15d, %r15d
    iretq

# [[noreturn]] void kest_exit_to_kernel(code %edi)
# Abandons the system-call or fault frame and returns from kest_enter_user.
    .globl kest_exit_to_kernel
kest_exit_to_kernel:
    movq kest_process_kernel_rsp(%rip), %rsp
    RESTORE_CALLEE
    movl %edi, %eax
    ret

    .section .note.GNU-stack,"",@progbits
