// The native crash log: on a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT) one line is appended to "crash.log" before the process dies with
// the signal's default action. The line names the file (program or library)
// that holds the faulting instruction and the instruction's offset in it, and
// the crashing thread. The handler runs on an alternate signal stack (so a
// stack overflow of the installing thread is caught too) and uses only
// async-signal-safe calls on preformatted buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace velm::platform {

// Stores the crash-log path once and installs the handlers. A later call
// changes nothing and answers false.
bool install_crash_log(std::string_view path);

// Formats "<unix seconds> native crash: exception 0x<signal, 8 hex digits> in
// <module> +0x<offset> (thread <name>)\n" into `out`; returns the length (cut
// to the buffer). Async-signal-safe.
std::size_t format_crash_line(std::span<char> out, std::int64_t unix_seconds, std::uint32_t code,
                              std::string_view module, std::uintptr_t offset, std::string_view thread);

}  // namespace velm::platform
