# Tiny position-independent ring-3 programs for the test build. The probes
# copy one of them to the start of the program window (0x40000000) and run it
# there, inline or as a program task. Each lies between its _start and _end
# labels and reaches its data only RIP-relative.

.macro PROGRAM name
    .globl kest_user_\name\()_start, kest_user_\name\()_end
kest_user_\name\()_start:
.endm
.macro END name
kest_user_\name\()_end:
.endm
.macro SYS_EXIT code
    movl $4, %eax
    movl $\code, %edi
    int $0x80
.endm

    .section .rodata.user_programs, "a"
    .balign 16

PROGRAM exit7
    SYS_EXIT 7
    jmp .
END exit7

PROGRAM divide
    xorl %ecx, %ecx
    movl $1, %eax
    xorl %edx, %edx
    divl %ecx
    SYS_EXIT 1
END divide

PROGRAM unmapped
    movl $1, 0x30000000        # below the window: nothing mapped there
    SYS_EXIT 1
END unmapped

PROGRAM hlt
    hlt
    SYS_EXIT 1
END hlt

PROGRAM in60
    inb $0x60, %al
    SYS_EXIT 1
END in60

PROGRAM in64
    inb $0x64, %al
    SYS_EXIT 1
END in64

PROGRAM outf4
    movb $0x21, %al            # would end QEMU with status 0x43 if it got through
    outb %al, $0xf4
    SYS_EXIT 1
END outf4

PROGRAM in1f0
    movw $0x1f0, %dx
    inw %dx, %ax
    SYS_EXIT 1
END in1f0

PROGRAM x87
    fld1                       # would leave a value on the x87 stack for the next program
    SYS_EXIT 1
END x87

PROGRAM mmx
    movd %eax, %mm0
    SYS_EXIT 1
END mmx

# Console write through call 0, then exit 0.
PROGRAM write
    movl $0, %eax
    leaq 1f(%rip), %rdi
    movl $(2f - 1f), %esi
    int $0x80
    cmpq $(2f - 1f), %rax      # the call returns the length
    jne 3f
    SYS_EXIT 0
3:  SYS_EXIT 1
1:  .ascii "hello from ring 3\n"
2:
END write

# Sets the direction flag and then makes a call: the kernel must not run with it.
PROGRAM stdcall
    std
    movl $0, %eax
    leaq 1f(%rip), %rdi
    movl $(2f - 1f), %esi
    int $0x80
    pushfq
    popq %rbx
    cld
    btq $10, %rbx              # the flag is still ours after the call
    jnc 3f
    SYS_EXIT 5
3:  SYS_EXIT 1
1:  .ascii "direction flag set by the program\n"
2:
END stdcall

# Exit 0 when every general register but RDI and RSP was zero at entry and a
# call (valid or not) leaves every register but RAX as it was; else a bit
# pattern of what went wrong.
PROGRAM regs
    movq %rax, %r9
    orq %rbx, %r9
    orq %rcx, %r9
    orq %rdx, %r9
    orq %rsi, %r9
    orq %rbp, %r9
    orq %r8, %r9
    orq %r10, %r9
    orq %r11, %r9
    orq %r12, %r9
    orq %r13, %r9
    orq %r14, %r9
    orq %r15, %r9
    xorl %edi, %edi
    testq %r9, %r9
    jz 1f
    orl $1, %edi
1:  movq %rdi, %rsp            # keep the verdict in RSP (unused as a stack here)
    # Number 36: no such call.
    movq $36, %rax
    movq $0x1111, %rbx
    movq $0x2222, %rcx
    movq $0x3333, %rdx
    movq $0x4444, %rsi
    movq $0x5555, %rdi
    movq $0x6666, %rbp
    movq $0x8888, %r8
    movq $0x9999, %r9
    movq $0xaaaa, %r10
    movq $0xbbbb, %r11
    movq $0xcccc, %r12
    movq $0xdddd, %r13
    movq $0xeeee, %r14
    movq $0xffff, %r15
    int $0x80
    cmpq $-1, %rax
    je 2f
    orq $2, %rsp
2:  cmpq $0x1111, %rbx
    jne 4f
    cmpq $0x2222, %rcx
    jne 4f
    cmpq $0x3333, %rdx
    jne 4f
    cmpq $0x4444, %rsi
    jne 4f
    cmpq $0x5555, %rdi
    jne 4f
    cmpq $0x6666, %rbp
    jne 4f
    cmpq $0x8888, %r8
    jne 4f
    cmpq $0x9999, %r9
    jne 4f
    cmpq $0xaaaa, %r10
    jne 4f
    cmpq $0xbbbb, %r11
    jne 4f
    cmpq $0xcccc, %r12
    jne 4f
    cmpq $0xdddd, %r13
    jne 4f
    cmpq $0xeeee, %r14
    jne 4f
    cmpq $0xffff, %r15
    jne 4f
    jmp 5f
4:  orq $4, %rsp
    # A valid call (write of 0 bytes) must preserve them too.
5:  movq $0, %rax
    movq $0, %rdi
    movq $0, %rsi
    movq $0x3333, %rdx
    movq $0xaaaa, %r10
    movq $0xbbbb, %r11
    movq $0x2222, %rcx
    int $0x80
    testq %rax, %rax
    jnz 6f
    cmpq $0x2222, %rcx
    jne 6f
    cmpq $0xbbbb, %r11
    jne 6f
    cmpq $0xaaaa, %r10
    jne 6f
    cmpq $0x3333, %rdx
    jne 6f
    jmp 7f
6:  orq $8, %rsp
7:  movq %rsp, %rdi
    movl $4, %eax
    int $0x80
END regs

# Never makes a call: only the timer can take the processor from it.
PROGRAM loop
1:  jmp 1b
END loop

# Writes the bytes 0..255 in a repeating pattern, 40,000 of them in 4,000-byte
# calls from the stack window, then exits 3.
PROGRAM writer
    movq $0x40200000, %rbx     # stack region: 4,000 bytes of pattern
    xorl %ecx, %ecx
1:  movb %cl, (%rbx,%rcx)
    incl %ecx
    cmpl $4000, %ecx
    jne 1b
    movl $10, %r12d
2:  movl $0, %eax
    movq %rbx, %rdi
    movl $4000, %esi
    int $0x80
    decl %r12d
    jnz 2b
    SYS_EXIT 3
END writer

# Gives the processor away through character input (call 5) as often as RDI
# says, then exits 0: the switch benchmark's task body.
PROGRAM yielder
    movq %rdi, %rbx
1:  movl $5, %eax
    int $0x80
    decq %rbx
    jnz 1b
    SYS_EXIT 0
END yielder

    .section .note.GNU-stack,"",@progbits
