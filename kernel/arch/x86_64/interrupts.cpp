// IDT set-up, 8259 remapping and the handlers behind the entry stubs.
#include "arch/x86_64/interrupts.hpp"

#include "arch/x86_64/apic.hpp"
#include "arch/x86_64/gdt.hpp"
#include "arch/x86_64/x86.hpp"
#include "base/hooks.hpp"
#include "base/panic.hpp"

// Fills and loads the interrupt table, moves the 8259 lines clear of the CPU exceptions, and
// handles what the entry stubs pass on. Exceptions reach kest_exception_entry, which returns from
// a breakpoint, halts on a double fault and sends the rest through fault(). Timer interrupts count
// a tick, acknowledge whichever controller is in use and then call the preempt hook; system calls
// go to a hook whose result replaces the saved RAX. init() has to run before init_timer(), because
// its PIC set-up ends by unmasking IRQ 0, which the APIC path masks again.
extern "C" const std::uint64_t kest_exception_stubs[32];
extern "C" void kest_timer_stub();
extern "C" void kest_syscall_stub();
extern "C" void kest_pic_spurious_7();
extern "C" void kest_pic_spurious_15();
extern "C" void kest_apic_spurious_stub();

namespace interrupts {

// Counts timer interrupts, not a fixed unit of time: about 10 ms each on the PIT, but dependent on
// re-arming with the one-shot APIC timer. Relaxed order is enough because no other data is
// published through it.
std::atomic<std::uint64_t> TICKS{0};

namespace {

// 8259 programmable interrupt controllers.
constexpr arch::Port<std::uint8_t> MASTER_COMMAND{0x20};
constexpr arch::Port<std::uint8_t> MASTER_DATA{0x21};
constexpr arch::Port<std::uint8_t> SLAVE_COMMAND{0xA0};
constexpr arch::Port<std::uint8_t> SLAVE_DATA{0xA1};
constexpr std::uint8_t ICW1_INIT_ICW4 = 0x11;
constexpr std::uint8_t ICW3_MASTER_SLAVE_ON_IRQ2 = 0x04;
constexpr std::uint8_t ICW3_SLAVE_ID = 0x02;
constexpr std::uint8_t ICW4_8086 = 0x01;
constexpr std::uint8_t MASK_ALL_BUT_IRQ0 = 0xFE;
constexpr std::uint8_t MASK_ALL = 0xFF;
constexpr std::uint8_t OCW3_READ_ISR = 0x0B;
constexpr std::uint8_t EOI = 0x20;

// 8254 PIT, channel 0: rate generator at 100 Hz.
constexpr arch::Port<std::uint8_t> PIT_CHANNEL0{0x40};
constexpr arch::Port<std::uint8_t> PIT_COMMAND{0x43};
constexpr std::uint8_t PIT_CH0_LOHI_MODE2 = 0x34;
constexpr std::uint32_t PIT_HZ = 1'193'182;
constexpr std::uint32_t TIMER_HZ = 100;
// The division drops the remainder, and the quotient must fit the 16-bit counter: a TIMER_HZ of 18
// would give 66,287 and be truncated.
constexpr std::uint16_t PIT_DIVISOR = PIT_HZ / TIMER_HZ;  // 11,931

// Exceptions with a handler of their own.
constexpr std::uint64_t DIVIDE_ERROR = 0;
constexpr std::uint64_t BREAKPOINT = 3;
constexpr std::uint64_t INVALID_OPCODE = 6;
constexpr std::uint64_t DOUBLE_FAULT = 8;
constexpr std::uint64_t GENERAL_PROTECTION = 13;
constexpr std::uint64_t PAGE_FAULT = 14;

// The processor reads this layout directly, so field order and packing must stay. An ist of 0
// selects no special stack.
struct [[gnu::packed]] Gate {
    std::uint16_t offset_low;
    std::uint16_t selector;
    std::uint8_t ist;
    std::uint8_t type_attr;
    std::uint16_t offset_mid;
    std::uint32_t offset_high;
    std::uint32_t reserved;
};
static_assert(sizeof(Gate) == 16);

constexpr std::uint8_t INTERRUPT_GATE = 0x8E;  // present, DPL 0, 64-bit interrupt gate

// Static storage starts as zeros, so a vector without a gate is not present and raises a fault
// instead of jumping to a stray address.
alignas(16) Gate IDT[256];

// The handler address is split over three fields: 0xFFFFFFFF80123456 is stored as 0x3456, 0x8012
// and 0xFFFFFFFF. A dpl of 3 turns the type byte 0x8E into 0xEE, which lets ring 3 raise the
// vector with INT. An interrupt gate also clears the interrupt flag on entry.
void set_gate(std::uint8_t vector, std::uint64_t handler, unsigned dpl = 0, std::uint8_t ist = 0) {
    IDT[vector] = Gate{static_cast<std::uint16_t>(handler),
                       gdt::KERNEL_CODE_SELECTOR,
                       ist,
                       static_cast<std::uint8_t>(INTERRUPT_GATE | ((dpl & 3) << 5)),
                       static_cast<std::uint16_t>(handler >> 16),
                       static_cast<std::uint32_t>(handler >> 32),
                       0};
}

template <typename F>
std::uint64_t address(F* f) {
    return reinterpret_cast<std::uint64_t>(f);
}

// The controllers expect this exact sequence: ICW1 on the command port, then vector base, cascade
// wiring and mode on the data port. Only after ICW4 does a data write set the mask, so the masks
// come last.
void remap_pics() {
    MASTER_COMMAND.write(ICW1_INIT_ICW4);
    SLAVE_COMMAND.write(ICW1_INIT_ICW4);
    MASTER_DATA.write(PIC_MASTER_BASE);
    SLAVE_DATA.write(PIC_SLAVE_BASE);
    MASTER_DATA.write(ICW3_MASTER_SLAVE_ON_IRQ2);
    SLAVE_DATA.write(ICW3_SLAVE_ID);
    MASTER_DATA.write(ICW4_8086);
    SLAVE_DATA.write(ICW4_8086);
    MASTER_DATA.write(MASK_ALL_BUT_IRQ0);
    SLAVE_DATA.write(MASK_ALL);
}

// The OCW3 command selects the in-service register for the next read of the same port; bit n of
// the result is line n of that chip.
std::uint8_t in_service(const arch::Port<std::uint8_t>& command) {
    command.write(OCW3_READ_ISR);
    return command.read();
}

// The low two bits of the saved CS are the interrupted privilege level: USER_CODE is 0x1B and
// gives 3, the kernel's 0x08 gives 0.
bool from_user(const InterruptFrame& f) { return (f.cs & 3) == 3; }

}  // namespace

void init() {
    // The double fault alone gets its own stack, so it can still be reported when the current
    // stack pointer is unusable.
    for (std::uint8_t v = 0; v < 32; ++v)
        set_gate(v, kest_exception_stubs[v], 0, v == DOUBLE_FAULT ? gdt::DOUBLE_FAULT_IST : 0);
    set_gate(TIMER_VECTOR, address(kest_timer_stub));
    set_gate(PIC_MASTER_BASE + 7, address(kest_pic_spurious_7));
    set_gate(PIC_SLAVE_BASE + 7, address(kest_pic_spurious_15));
    set_gate(SYSCALL_VECTOR, address(kest_syscall_stub), 3);
    set_gate(SPURIOUS_VECTOR, address(kest_apic_spurious_stub));
    // The table is loaded before the PICs are remapped and IRQ 0 unmasked, so a timer interrupt
    // finds its gate.
    arch::lidt({sizeof IDT - 1, reinterpret_cast<std::uint64_t>(IDT)});
    remap_pics();
}

void halt() { arch::halt_forever(); }

// Vectors 15, 22 to 27 and 31 share the default text. The views point at string literals and stay
// valid for good.
std::string_view exception_name(std::uint64_t vector) {
    switch (vector) {
        case 0:
            return "divide error";
        case 1:
            return "debug exception";
        case 2:
            return "non-maskable interrupt";
        case 3:
            return "breakpoint";
        case 4:
            return "overflow";
        case 5:
            return "bound range exceeded";
        case 6:
            return "invalid opcode";
        case 7:
            return "device not available";
        case 8:
            return "double fault";
        case 9:
            return "coprocessor segment overrun";
        case 10:
            return "invalid TSS";
        case 11:
            return "segment not present";
        case 12:
            return "stack-segment fault";
        case 13:
            return "protection violation";
        case 14:
            return "bad memory access";
        case 16:
            return "x87 floating-point error";
        case 17:
            return "alignment check";
        case 18:
            return "machine check";
        case 19:
            return "SIMD floating-point error";
        case 20:
            return "virtualization exception";
        case 21:
            return "control protection";
        case 28:
            return "hypervisor injection";
        case 29:
            return "VMM communication";
        case 30:
            return "security exception";
        default:
            return "reserved exception";
    }
}

// If the hook returns, the machine halts whichever privilege level faulted.
void fault(const InterruptFrame& frame, std::string_view message) {
    // The task layer logs the fault and ends a faulting program there.
    hooks::fault(message, frame.rip, from_user(frame));
    // The failing code may hold the console lock: print regardless.
    kernel::enter_emergency();
    hooks::print("\n[KERNEL FAULT: {} at {:#x}]\n", message, frame.rip);
    halt();
}

bool init_timer(std::uint64_t apic_block) {
    if (apic::init(TIMER_VECTOR, apic_block)) {
        // The PIT's IRQ 0 and the APIC timer share vector 0x20. Masking the PIC keeps PIT ticks
        // from arriving there and being acknowledged at the wrong controller.
        MASTER_DATA.write(MASK_ALL);
        return true;
    }
    PIT_COMMAND.write(PIT_CH0_LOHI_MODE2);
    // The command byte announces low byte then high byte: 11,931 is 0x2E9B, so 0x9B goes first and
    // 0x2E second.
    PIT_CHANNEL0.write(static_cast<std::uint8_t>(PIT_DIVISOR & 0xFF));
    PIT_CHANNEL0.write(static_cast<std::uint8_t>(PIT_DIVISOR >> 8));
    return false;
}

void timer_handler() {
    TICKS.fetch_add(1, std::memory_order_relaxed);
    if (apic::active())
        apic::eoi();
    else
        MASTER_COMMAND.write(EOI);
    // Preemption comes after the end of interrupt because the hook may switch tasks and not return
    // here soon; until acknowledged, the controller would hold back further ticks.
    hooks::preempt();
}

std::uint64_t ticks() { return TICKS.load(std::memory_order_relaxed); }

void syscall_dispatch(SavedRegs* r) {
    // Before the dispatcher is set no program can run; a call then fails as an unknown one.
    std::int64_t result =
        hooks::syscall.present() ? hooks::syscall(r->rax, r->rdi, r->rsi, r->rdx, r->r10, r->r8) : -1;
    // RAX carries the call number in and the result out, so the number is lost once the call is
    // done.
    r->rax = static_cast<std::uint64_t>(result);
}

}  // namespace interrupts

using namespace interrupts;

extern "C" void kest_exception_entry(ExceptionFrame* f) {
    const InterruptFrame& cpu = f->cpu;
    // Breakpoints are exempt because the interrupted kernel code resumes afterwards.
    if (!from_user(cpu) && f->vector != BREAKPOINT) kernel::enter_emergency();
    switch (f->vector) {
        case BREAKPOINT:
            // Only kernel code gets here: the gate's privilege 0 turns a user
            // breakpoint into a protection violation.
            hooks::print("\n[#BP] {:#x}\n", cpu.rip);
            return;
        // A double fault does not write CR2, so it still holds the address of the page fault that
        // could not be delivered.
        case DOUBLE_FAULT:
            hooks::print("\n[#DF double fault] at {:#x}\n", cpu.rip);
            // A fault on a guard page could not push its frame: a stack overflow.
            if (auto hit = hooks::stack_guard(arch::read_cr2()))
                hooks::print("[stack overflow: task {} {} stack, guard page {:#x}]\n", hit->slot, hit->kind,
                             arch::read_cr2());
            halt();
        case PAGE_FAULT:
            // CR2 is read before anything else runs, since a further page fault would overwrite
            // it. No break is needed after fault(), which never returns.
            hooks::print("[fault addr {:#x}]", arch::read_cr2());
            fault(cpu, exception_name(PAGE_FAULT));
        case DIVIDE_ERROR:
        case INVALID_OPCODE:
        case GENERAL_PROTECTION:
        default:
            fault(cpu, exception_name(f->vector));
    }
}

extern "C" void kest_timer_entry() { timer_handler(); }

extern "C" void kest_syscall_entry(SavedRegs* regs) { syscall_dispatch(regs); }

// A spurious IRQ 7 or 15 leaves no bit in the controller's in-service
// register. Spurious 7 gets no end of interrupt; spurious 15 gets one at the
// master only, which did see its cascade line. A real one (never unmasked
// today) is acknowledged normally.
extern "C" void kest_pic_spurious_entry(std::uint32_t irq) {
    constexpr std::uint8_t LINE7 = 0x80;
    if (irq == 7) {
        if (in_service(MASTER_COMMAND) & LINE7) MASTER_COMMAND.write(EOI);
        return;
    }
    if (in_service(SLAVE_COMMAND) & LINE7) SLAVE_COMMAND.write(EOI);
    MASTER_COMMAND.write(EOI);
}
