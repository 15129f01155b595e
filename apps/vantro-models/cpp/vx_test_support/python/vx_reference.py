"""Helpers of the NumPy reference scripts beside the model library's tests.

load_gguf() reads a model file's tensors (as float64 arrays in row-major
order, shapes reversed from ggml's) and its scalar and string keys with
gguf-py (from the llama.cpp tree of the build). seeded_values() reproduces kavlo::testing::seeded_values (splitmix64) bit for
bit, so a script can rebuild the weights a C++ test writes with
GgufWriter::add_seeded. write_arrays() writes the "<name> <count> <values>"
lines that vx_test::ReferenceFile reads.
"""
import numpy as np


def load_gguf(path, dtype=np.float64):
    from gguf import GGUFReader

    r = GGUFReader(path)
    t = {}
    for x in r.tensors:
        t[x.name] = np.array(x.data, dtype=dtype).reshape([int(v) for v in reversed(x.shape.tolist())])
    kv = {}
    for f in r.fields.values():
        if len(f.types) == 1 and f.types[0] != 8:  # scalars
            kv[f.name] = f.parts[f.data[0]][0]
        elif len(f.types) == 1:
            kv[f.name] = bytes(f.parts[f.data[0]]).decode()
    return t, kv

_GOLDEN = np.uint64(0x9E3779B97F4A7C15)


def seeded_values(seed, n, scale=0.1):
    with np.errstate(over="ignore"):
        base = np.uint64(seed) * _GOLDEN + np.uint64(0x632BE59BD9B4E019)
        x = base + (np.arange(1, n + 1, dtype=np.uint64) * _GOLDEN)
        z = x
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        z = z ^ (z >> np.uint64(31))
    u = (z >> np.uint64(11)).astype(np.float64) / float(1 << 53)
    return ((2.0 * u - 1.0) * float(np.float32(scale))).astype(np.float32)


def seeded_tensor(seed, ne, scale=0.1):
    """Seeded values shaped as a row-major array of the ggml shape ne (reversed)."""
    n = int(np.prod(ne))
    return seeded_values(seed, n, scale).reshape(tuple(reversed(ne)))


def write_arrays(path, arrays):
    with open(path, "w") as f:
        for name, arr in arrays:
            a = np.asarray(arr, dtype=np.float32).ravel()
            f.write(name + " " + str(a.size) + " " + " ".join("%.9g" % v for v in a) + "\n")
