#pragma once
// The process's memory as the operating system sees it, and giving freed memory back to it.
#include <cstddef>

namespace bm {

// Gives the allocator's free pages back to the system, in every arena. The allocator keeps what large bursts
// freed (decoder buffers, a save's copies, thousands of closed connections) resident otherwise. Costs a walk of
// the heaps: call it after such a burst, not per request.
void return_free_memory();

// Resident set size of this process in bytes; 0 when it cannot be read.
std::size_t resident_bytes();

}  // namespace bm
