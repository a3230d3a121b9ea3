#pragma once

namespace tarnel::agent::images {

// Keeps the memory of freed transfer buffers (the megabyte pieces that pulls and loads hand to
// containerd) in the process instead of giving it back to the system after every piece. Without
// it glibc maps each piece afresh and every page of every megabyte faults in again, which costs
// more processor time than the transfer itself. What is kept is bounded by the busiest moment,
// not by the size of any image. Call once at start-up, before threads start.
void keep_transfer_memory();

}  // namespace tarnel::agent::images
