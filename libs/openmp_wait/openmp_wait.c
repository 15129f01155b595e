/* How long ggml's OpenMP workers spin before they sleep, set before the
 * OpenMP runtime starts. The runtime reads its wait settings once, when it
 * is loaded, and by default its workers spin for some 300 000 rounds (7 ms
 * and more on a current core) at every barrier and after every graph
 * before they sleep. Beside other busy processes that holds the cores the
 * other workers of the same graph need: a worker that lost its core is
 * never moved to one its team mates hold spinning, and a graph of a few
 * hundred operations waits a scheduler slice at many of them. A short spin
 * keeps back-to-back graphs (token-by-token decoding) and operations of a
 * few microseconds as fast as before, and lets a waiting worker give its
 * core back within a fraction of a millisecond.
 *
 * Programs and the addon link this library right after the OpenMP runtime,
 * so that the loader runs this constructor before the runtime's, at a
 * program's start as when Node.js loads the addon.
 * A wait the user set (OMP_WAIT_POLICY or GOMP_SPINCOUNT) is kept. The
 * setting leaves the environment again once the runtime has read it
 * (vx_common's thread pools call kavlo_openmp_wait_restore_env). */
#include <stdlib.h>

#include "openmp_wait.h"

static int g_set = 0;

__attribute__((constructor)) static void kavlo_openmp_wait_init(void) {
  if (getenv("OMP_WAIT_POLICY") || getenv("GOMP_SPINCOUNT")) return;
  g_set = setenv("GOMP_SPINCOUNT", KAVLO_OPENMP_SPIN_ROUNDS, 0) == 0;
}

__attribute__((visibility("default"))) int kavlo_openmp_wait_restore_env(void) {
  if (!g_set) return 0;
  g_set = 0;
  unsetenv("GOMP_SPINCOUNT");
  return 1;
}
