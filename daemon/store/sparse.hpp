#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "common/error.hpp"

namespace tarnel::daemon::sparse {

// Fills `buffer` with the next bytes of a stream; 0 means end of stream.
using Reader = std::function<common::Result<std::size_t>(std::span<std::byte> buffer)>;

// Copies everything `read` yields into `fd` from its current position in 64 KiB blocks,
// seeking over blocks that are all zeros so that they stay holes, then sets the file's length
// to the total so that trailing zeros still count. Returns the total.
common::Result<std::uint64_t> copy(const Reader& read, int fd);

// A reader over a file descriptor (interrupted reads are repeated).
Reader file_reader(int fd);

}  // namespace tarnel::daemon::sparse
