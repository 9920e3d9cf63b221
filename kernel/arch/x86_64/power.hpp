// The machine's ways out: the keyboard controller's reset pulse, the
// emulator's debug-exit power-off, and the triple fault as the last resort.
#pragma once

namespace power {

// Pulses the processor's reset line through the 8042 keyboard controller,
// after a bounded wait for it to take a command. Returns when the machine is
// still running, for the caller to settle and fall back.
void pulse_reset();

// The reset of last resort, when the keyboard controller did not act.
[[noreturn]] void reset_by_triple_fault();

// Ends the machine through the isa-debug-exit port; halts where there is none.
[[noreturn]] void debug_exit();

}  // namespace power
