// Allocator settings for the long-running servers.
#pragma once

namespace vestrion::base {

// TuneAllocator bounds glibc's arenas and pins its release thresholds; call it first thing
// in main, before any thread starts.
//
// Arenas: glibc gives each allocating thread an arena of its own and keeps what an arena
// once held; under load those kept arenas were most of the panel's memory.
// Thresholds: large answers (a 2 MB account list) are built and freed on every request.
// With glibc's defaults each one is mapped fresh or trimmed back on free, and the page
// faults of touching it again cost more than encoding it; kept below these sizes, the
// memory is reused instead.
void TuneAllocator();

}  // namespace vestrion::base
