// Giving freed heap memory back to the system after bursts of work that allocated much of it.
#pragma once

#include <chrono>
#include <cstddef>

namespace zelk::runtime {

// How long a requested trim waits, so that the rest of a burst is freed first and shares the one pass.
inline constexpr auto memory_trim_delay = std::chrono::seconds(1);

// Blocks at least this large are mapped apart from the heap, so freeing one gives its pages straight back.
// The allocator would otherwise raise its own threshold after the first such block was freed and carve the
// next bursts of large request bodies out of its arenas, where they stay resident long after. The data
// path's pieces (1 MiB) stay below it.
inline constexpr std::size_t separately_mapped_block_bytes = 4 * 1024 * 1024;

// Sets the allocator's fixed threshold for separately mapped blocks; called once, before the runtime's threads.
void map_large_blocks_apart();

// Returns the heap's free pages to the system a moment from now, on the blocking pool; calls made while one
// is pending join it. The allocator keeps freed memory in its arenas otherwise, so a burst of connections or
// bodies would leave the process at its peak size.
void trim_freed_memory_soon();

}  // namespace zelk::runtime
