// The SSH service orrin and the client probe in the kernel: the service and
// session tasks, the per-task streams that carry console output into a
// session's channel, and the probe on a TCP connection.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/net.hpp"
#include "net/ssh.hpp"

namespace net::ssh {

inline constexpr std::size_t TASKS = 8;  // one stream per task slot

// Set while the service task runs.
extern constinit std::atomic<bool> SSHD_RUNNING;

// Body of the service task: listens on PORT until a stop is requested.
[[noreturn]] void ssh_service();
void request_stop();
[[nodiscard]] bool is_running();

// Console output of the calling task: true when it went into its SSH channel.
[[nodiscard]] bool stream_out(Bytes bytes);
// System calls 5 and 29 for a tool run inside a session.
[[nodiscard]] std::int64_t interactive_getc();
[[nodiscard]] bool interactive_active();
// Ctrl-C for the calling session task's inline tool, looked for at each tick
// and in the waits of its system calls: the channel's packets that arrived
// meanwhile are read, and a 0x03 among them, or the end of the session, raises
// the task's interrupt flag. Other bytes stay for the tool.
void watch_interrupt();

// The client probe of address:22, connection included.
[[nodiscard]] kest::Result<KexInfo, const char*> transport(net::Ip4 address);

}  // namespace net::ssh
