#pragma once
#include <cstddef>

// Freed memory stays with the process for the next allocations instead of
// going back to the system at once: blocks made in one thread and freed in
// another (data blocks to clients, stream segments) otherwise cost fresh
// pages, a fault and a zeroing each, on every burst. Process-wide; the first
// call sets it, later ones do nothing.
void KeepFreedMemoryForReuse();

// A server with a reader thread per connection: each thread would otherwise
// get an arena of its own, which keeps what that thread freed long after
// its connection went. All threads share the one arena, whose free memory
// ReturnFreedMemory gives back whole. Process-wide, once; before any thread
// is made (one made earlier keeps an arena of its own).
void BoundMallocArenas();
// Gives the free memory of every arena back to the system (a walk of every
// arena's free blocks): once a burst's memory was freed.
void ReturnFreedMemory();
// The heap's free bytes (what ReturnFreedMemory could give back, and what
// it gave back already, which stays counted): a walk of the free blocks.
std::size_t FreeHeapBytes();
