// Giving freed heap memory back to the system after bursts of work that allocated much of it.
#pragma once

#include <chrono>

namespace zelk::runtime {

// How long a requested trim waits, so that the rest of a burst is freed first and shares the one pass.
inline constexpr auto memory_trim_delay = std::chrono::seconds(1);

// Returns the heap's free pages to the system a moment from now, on the blocking pool; calls made while one
// is pending join it. The allocator keeps freed memory in its arenas otherwise, so a burst of connections or
// bodies would leave the process at its peak size.
void trim_freed_memory_soon();

}  // namespace zelk::runtime
