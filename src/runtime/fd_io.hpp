// Whole writes and positioned reads on a descriptor, retried across signals, with the system's error text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/result.hpp"

namespace zelk {

// Writes every byte or fails with the file-system error text ("No space left on device (os error 28)").
result<void> write_all(int fd, const char* data, std::size_t size);

// One pread at `offset`: the byte count (0 at the end of the file) or the system's error text.
result<std::size_t> read_at(int fd, char* data, std::size_t want, std::uint64_t offset);

}  // namespace zelk
