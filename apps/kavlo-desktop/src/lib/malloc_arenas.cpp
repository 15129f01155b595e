/*
 * Caps the number of malloc arenas once per process, unless a non-empty MALLOC_ARENA_MAX is
 * already set.
 */
#include "kavlo/desktop/malloc_arenas.hpp"

#include <malloc.h>

#include <cstdlib>
#include <mutex>

namespace kavlo::desktop {

// True only from the call that set the cap.
bool bound_malloc_arenas() {
  static std::once_flag once;
  bool set = false;
  std::call_once(once, [&] {
    const char* chosen = std::getenv("MALLOC_ARENA_MAX");
    if (chosen != nullptr && *chosen != '\0') return;
    set = mallopt(M_ARENA_MAX, kMallocArenaMax) == 1;
  });
  return set;
}

}  // namespace kavlo::desktop
