// The process's malloc arenas. glibc gives each thread that allocates an
// arena of its own, up to 8 per core, and an arena keeps the memory it once
// held; with threads started for every session (the session, its route and
// its writers) the process's memory grows with the sessions run, long after
// they ended. The addon bounds the number of arenas when it is loaded.
#pragma once

namespace kavlo::desktop {

inline constexpr int kMallocArenaMax = 2;

// Once per process: sets the bound, unless MALLOC_ARENA_MAX in the
// environment already chose one (glibc reads it itself). True when this call
// set it.
bool bound_malloc_arenas();

}  // namespace kavlo::desktop
