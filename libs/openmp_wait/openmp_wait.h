/* The OpenMP workers' spin before they sleep (openmp_wait.c). */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Spin rounds of a waiting worker: about 75 us at 25 ns a round. */
#define KAVLO_OPENMP_SPIN_ROUNDS "3000"

/* Takes the setting out of the environment again if this library put it
 * there (1), so that child processes do not inherit it; else 0. Call it
 * once the OpenMP runtime has started (any time after the program or the
 * addon was loaded). */
int kavlo_openmp_wait_restore_env(void);

#ifdef __cplusplus
}
#endif
