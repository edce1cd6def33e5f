#pragma once
// Freed memory stays with the process for the next allocations instead of
// going back to the system at once: blocks made in one thread and freed in
// another (data blocks to clients, stream segments) otherwise cost fresh
// pages, a fault and a zeroing each, on every burst. Process-wide; the first
// call sets it, later ones do nothing.
void KeepFreedMemoryForReuse();
