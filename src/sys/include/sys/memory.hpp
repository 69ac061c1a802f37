#pragma once
// Process-wide allocator settings, applied once at start-up before any
// worker thread exists.

namespace quarnel::sys {

// One malloc arena for all threads. Hashing jobs on the worker threads make
// the inventory's strings, which live on in the caller's maps; with an arena
// per thread they end up spread over half-empty arenas and a sync of 50,000
// small files holds about 12 MiB more. The workers allocate little, so one
// lock costs nothing measurable.
void use_one_malloc_arena();

}  // namespace quarnel::sys
