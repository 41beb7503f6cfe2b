// Allocator settings for the long-running servers.
#pragma once

namespace vestrion::base {

// TuneAllocator bounds glibc's arenas; call it first thing in main, before any thread
// starts.
//
// glibc gives each allocating thread an arena of its own and keeps what an arena once
// held; under load those kept arenas were most of the panel's memory. Its release
// thresholds stay glibc's own, which follow the sizes the program frees: pinned at 16 MiB
// they made every large answer (a 2 MB account list) trim its arena's free top on free
// and fault it back in on the next request, which cost more than encoding the answer.
void TuneAllocator();

// ReleaseFreeMemory gives the free memory of every arena back to the system, also the
// pages between blocks still in use, which glibc would otherwise keep. It walks the whole
// heap: for the end of a burst, not for every free.
void ReleaseFreeMemory();

}  // namespace vestrion::base
