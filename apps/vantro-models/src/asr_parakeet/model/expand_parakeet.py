#!/usr/bin/python3
"""Expands the compact Parakeet-TDT file (the trained narrow tensors) into the
full layout the engine loads: width 1024, 24 blocks, 8 heads of 128, 256
subsampling channels. Pure zero padding: every compact tensor is copied into
the first rows/columns of a zero tensor of the full shape (the GLU input
convolution keeps its value half at channel 0 and its gate half at channel
1024); tensors the compact file lacks are all zero. Zero linear matrices are
written as Q8_0 (all-zero blocks), which keeps them small in memory. The
output's SHA-256 must equal the one in SHA_FILE (its first word), else the
file is removed and the script fails.

    PYTHONPATH=<llama.cpp>/gguf-py expand_parakeet.py COMPACT OUT SHA_FILE

With --record as a fourth argument the script writes the hash it got into
SHA_FILE instead (the training tool does so when it makes a new compact file).
"""
import hashlib
import os
import sys

import numpy as np
from gguf import GGMLQuantizationType, GGUFReader, GGUFValueType, GGUFWriter

D, LAYERS, HEADS, HEAD, SUB, MELS = 1024, 24, 8, 128, 256, 128
FLAT = 16 * SUB


def read_compact(path):
    r = GGUFReader(path)
    tensors = {}
    for t in r.tensors:
        shape = tuple(int(x) for x in reversed([int(v) for v in t.shape]))
        tensors[t.name] = np.array(t.data).reshape(shape)
    fields = r.fields
    spm = bytes(np.concatenate([fields["tokenizer.spm.model_bytes"].parts[i] for i in
                                fields["tokenizer.spm.model_bytes"].data]).astype(np.uint8))
    tok_field = fields["tokenizer.ggml.tokens"]
    pieces = [bytes(tok_field.parts[i]).decode("utf-8") for i in tok_field.data]
    return tensors, spm, pieces


def full_shapes(ff, kernel):
    """(name, numpy shape, kind) in the engine's order; kind picks the type of an all-zero tensor."""
    out = []
    pre = "encoder.pre_encode."
    for n in ("conv.0", "conv.2", "conv.5"):
        out.append((pre + n + ".weight", (SUB, 1, 3, 3), "kernel"))
        out.append((pre + n + ".bias", (SUB,), "vector"))
        if n == "conv.2":
            out.append((pre + "conv.3.weight", (SUB, SUB, 1, 1), "kernel"))
            out.append((pre + "conv.3.bias", (SUB,), "vector"))
        if n == "conv.5":
            out.append((pre + "conv.6.weight", (SUB, SUB, 1, 1), "kernel"))
            out.append((pre + "conv.6.bias", (SUB,), "vector"))
    out.append((pre + "out.weight", (D, FLAT), "linear"))
    out.append((pre + "out.bias", (D,), "vector"))
    for i in range(LAYERS):
        p = "encoder.layers.%d." % i
        ln = lambda n: [(p + n + ".weight", (D,), "vector"), (p + n + ".bias", (D,), "vector")]
        out += ln("norm_feed_forward1")
        out += [(p + "feed_forward1.linear1.weight", (ff, D), "linear"),
                (p + "feed_forward1.linear2.weight", (D, ff), "linear")]
        out += ln("norm_self_att")
        out += [(p + "self_attn.linear_%s.weight" % n, (D, D), "linear") for n in ("q", "k", "v", "out", "pos")]
        out += [(p + "self_attn.pos_bias_u", (HEADS, HEAD), "vector"), (p + "self_attn.pos_bias_v", (HEADS, HEAD),
                                                                         "vector")]
        out += ln("norm_conv")
        out += [(p + "conv.pointwise_conv1.weight", (2 * D, D, 1), "conv"),
                (p + "conv.depthwise_conv.weight", (D, 1, kernel), "conv")]
        out += [(p + "conv.batch_norm." + n, (D,), "vector") for n in ("weight", "bias", "running_mean",
                                                                         "running_var")]
        out += [(p + "conv.pointwise_conv2.weight", (D, D, 1), "conv")]
        out += ln("norm_feed_forward2")
        out += [(p + "feed_forward2.linear1.weight", (ff, D), "linear"),
                (p + "feed_forward2.linear2.weight", (D, ff), "linear")]
        out += ln("norm_out")
    return out


def place(name, small, shape):
    full = np.zeros(shape, dtype=small.dtype)
    if name.endswith("conv.pointwise_conv1.weight"):
        half = small.shape[0] // 2
        full[:half, :small.shape[1]] = small[:half]
        full[D:D + half, :small.shape[1]] = small[half:]
        return full
    if any(a > b for a, b in zip(small.shape, shape)) or len(small.shape) != len(shape):
        raise SystemExit("compact tensor %s %s does not fit %s" % (name, small.shape, shape))
    full[tuple(slice(0, n) for n in small.shape)] = small
    return full


def main(argv):
    compact, out = argv[1], argv[2]
    record = len(argv) > 4 and argv[4] == "--record"
    expected = "" if record else open(argv[3]).read().split()[0].lower()
    tensors, spm, pieces = read_compact(compact)
    ff = tensors["encoder.layers.0.feed_forward1.linear1.weight"].shape[0]
    kernel = tensors["encoder.layers.0.conv.depthwise_conv.weight"].shape[2]
    tmp = out + ".tmp"
    w = GGUFWriter(tmp, "parakeet-tdt")
    w.add_key_value("tokenizer.spm.model_bytes", np.frombuffer(spm, np.uint8).tolist(), GGUFValueType.ARRAY,
                    sub_type=GGUFValueType.UINT8)
    w.add_array("tokenizer.ggml.tokens", pieces)
    used = set()
    for name, shape, kind in full_shapes(ff, kernel):
        if name in tensors:
            w.add_tensor(name, np.ascontiguousarray(place(name, tensors[name], shape)))
            used.add(name)
        elif kind == "linear":
            zero = np.zeros(shape[:-1] + (shape[-1] // 32 * 34,), dtype=np.uint8)  # Q8_0 blocks of zeros
            w.add_tensor(name, zero, raw_dtype=GGMLQuantizationType.Q8_0)
        else:
            w.add_tensor(name, np.zeros(shape, np.float16 if kind in ("kernel", "conv") else np.float32))
    for name, arr in tensors.items():  # the decoder: its sizes are the model's own, but for its input width
        if name == "joint.enc.weight":
            w.add_tensor(name, place(name, arr, (arr.shape[0], D)))
            used.add(name)
        elif not name.startswith("encoder."):
            w.add_tensor(name, np.ascontiguousarray(arr))
            used.add(name)
    missing = set(tensors) - used
    if missing:
        raise SystemExit("compact tensors without a place: %s" % sorted(missing))
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    h = hashlib.sha256()
    with open(tmp, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    if record:
        with open(argv[3], "w") as f:
            f.write("%s  parakeet-tdt.gguf\n" % h.hexdigest())
    elif h.hexdigest() != expected:
        os.remove(tmp)
        sys.stderr.write("expanded Parakeet-TDT file has SHA-256 %s, expected %s\n" % (h.hexdigest(), expected))
        return 1
    os.replace(tmp, out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
