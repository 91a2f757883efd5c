// Names of the program's threads.
//
// Usage: call `set_current_thread_name("velm-meeting-capture")` first thing
// in a new thread. Linux keeps at most 15 bytes of a thread's name, so the
// OS thread gets the name cut to 15 bytes (never inside a UTF-8 character)
// while the full name stays in a thread-local registry, which the log lines
// and the panic line read through `current_thread_name()`.
#pragma once

#include <string_view>

namespace velm {

// The longest name the OS keeps, in bytes.
inline constexpr std::size_t kOsThreadNameMax = 15;

// Sets the calling thread's full name and its OS name (cut to 15 bytes).
void set_current_thread_name(std::string_view name);

// The calling thread's full name; for a thread never named here, the name
// the OS holds for it. Valid until the thread ends or is renamed.
std::string_view current_thread_name();

// `name` cut to at most 15 bytes at a UTF-8 character boundary.
std::string_view os_thread_name(std::string_view name);

}  // namespace velm
