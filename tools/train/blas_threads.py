"""Imported before numpy and torch: OpenBLAS starts one spinning thread per
core unless told, so it gets the thread count of the tool's --threads."""
import os
import sys


for i, a in enumerate(sys.argv[:-1]):
    if a == "--threads":
        os.environ.setdefault("OPENBLAS_NUM_THREADS", sys.argv[i + 1])
# On a machine shared with other jobs, OpenMP threads that spin while they
# wait for each other make a step many times slower: let them sleep.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
