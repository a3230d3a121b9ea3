#pragma once

#include <memory>
#include <string>

#include "cli/worker_queue.hpp"
#include "common/error.hpp"

namespace tarnel::cli {

// Chunks of 1 to 16 KiB read from standard input; closed at its end.
using InputQueue = WorkerQueue<std::string>;

struct OutputItem {
  std::string bytes;
  bool to_stderr = false;
};
using OutputQueue = WorkerQueue<OutputItem>;
// One reply per output item: written, or the write's error.
using OutputReplies = WorkerQueue<common::Result<void>>;

inline constexpr std::size_t input_queue_chunks = 8;
inline constexpr std::size_t output_queue_items = 2;

// Reads standard input into `input` until it ends or fails, then closes it. Detached: a read
// that never returns must not hold the client up.
void start_input_thread(std::shared_ptr<InputQueue> input);

// Writes each item to its stream and replies; closes `replies` when `output` is closed.
void start_output_thread(std::shared_ptr<OutputQueue> output,
                         std::shared_ptr<OutputReplies> replies);

}  // namespace tarnel::cli
