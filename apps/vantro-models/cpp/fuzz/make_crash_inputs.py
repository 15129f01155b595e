#!/usr/bin/env python3
"""Writes the hand-made crash inputs of crashes/<target>/ from the seed
corpus (vx_fuzz_seeds <dir>): valid small models with one field changed in
place, each of which loaded and then aborted inside ggml or llama.cpp (or
asked ggml for terabytes or tens of gigabytes) before the loaders checked it.

    python3 make_crash_inputs.py <seed dir>
"""
import math
import os
import struct
import sys

F32, I16, I32 = 0, 25, 26


def walk(data):
    """Offsets of every key's value and of every tensor's n_dims field."""
    pos = 4 + 4
    n_tensors, n_kv = struct.unpack_from("<qq", data, pos)
    pos += 16
    keys, tensors = {}, {}

    def string(p):
        (n,) = struct.unpack_from("<Q", data, p)
        return data[p + 8:p + 8 + n].decode(), p + 8 + n

    sizes = {0: 1, 1: 1, 2: 2, 3: 2, 4: 4, 5: 4, 6: 4, 7: 1, 10: 8, 11: 8, 12: 8}

    def skip(t, p):
        if t == 8:
            return string(p)[1]
        if t == 9:
            et, n = struct.unpack_from("<iQ", data, p)
            p += 12
            for _ in range(n):
                p = skip(et, p)
            return p
        return p + sizes[t]

    for _ in range(n_kv):
        key, pos = string(pos)
        (t,) = struct.unpack_from("<i", data, pos)
        pos += 4
        keys[key] = pos
        pos = skip(t, pos)
    for _ in range(n_tensors):
        name, pos = string(pos)
        tensors[name] = pos
        (n_dims,) = struct.unpack_from("<I", data, pos)
        pos += 4 + 8 * n_dims + 4 + 8
    return keys, tensors


def tensor_type_at(data, tensors, name):
    p = tensors[name]
    (n_dims,) = struct.unpack_from("<I", data, p)
    return p + 4 + 8 * n_dims


def main():
    seeds = sys.argv[1]
    here = os.path.dirname(os.path.abspath(__file__))

    def make(target, seed, out, edit):
        data = bytearray(open(os.path.join(seeds, target, seed), "rb").read())
        keys, tensors = walk(data)
        edit(data, keys, tensors)
        os.makedirs(os.path.join(here, "crashes", target), exist_ok=True)
        with open(os.path.join(here, "crashes", target, out), "wb") as f:
            f.write(data)

    def retype(name, t):
        def edit(data, keys, tensors):
            struct.pack_into("<i", data, tensor_type_at(data, tensors, name), t)
        return edit

    def key_value(key, fmt, value):
        def edit(data, keys, tensors):
            struct.pack_into(fmt, data, keys[key], value)
        return edit

    def dimension(name):
        def edit(data, keys, tensors):
            p = tensors[name] + 4  # first dimension, now 2^40 + n
            data[p + 5] = 1
        return edit

    k = "whisper_classifier."
    c = "mean_f32.gguf"
    make("classifier", c, "integer_bias.gguf", retype("encoder.conv1.bias", I32))
    make("classifier", c, "integer_norm.gguf", retype("encoder.layers.0.final_layer_norm.weight", I32))
    make("classifier", c, "integer_weight.gguf", retype("encoder.layers.0.fc1.weight", I32))
    make("classifier", c, "nan_epsilon.gguf", key_value(k + "layer_norm_eps", "<f", math.nan))
    make("classifier", c, "negative_epsilon.gguf", key_value(k + "layer_norm_eps", "<f", -1e-5))
    make("classifier", c, "huge_window.gguf", key_value(k + "max_input_samples", "<I", 0x7FFFFF00))
    make("classifier", c, "huge_layer_count.gguf", key_value(k + "n_layers", "<I", 0x7FFFFFFF))
    make("classifier", c, "dimension_edit.gguf", dimension("classifier.bias"))  # the last tensor
    p = "small.gguf"
    make("parakeet", p, "integer_norm.gguf", retype("encoder.layers.0.norm_out.weight", I32))
    make("parakeet", p, "integer_depthwise.gguf", retype("encoder.layers.1.conv.depthwise_conv.weight", I32))
    make("parakeet", p, "integer_position_bias.gguf", retype("encoder.layers.0.self_attn.pos_bias_u", I32))
    make("parakeet", p, "integer_lstm.gguf", retype("decoder.prediction.dec_rnn.lstm.0.Wx", I32))
    # The tiny LLM (matrices in F16, so an I16 type keeps the data size).
    k = "llama."
    t = "tiny.gguf"
    make("llm_file", t, "integer_matrix.gguf", retype("blk.0.ffn_down.weight", I16))
    make("llm_file", t, "integer_norm.gguf", retype("blk.0.attn_norm.weight", I32))
    make("llm_file", t, "integer_token_embd.gguf", retype("token_embd.weight", I16))
    make("llm_file", t, "nan_epsilon.gguf", key_value(k + "attention.layer_norm_rms_epsilon", "<f", math.nan))
    make("llm_file", t, "negative_epsilon.gguf", key_value(k + "attention.layer_norm_rms_epsilon", "<f", -1e-5))
    make("llm_file", t, "huge_block_count.gguf", key_value(k + "block_count", "<I", 0xFFFFFFFF))
    make("gliner", "tiny.gguf", "no_layers.gguf", key_value("gliner.encoder.layer_count", "<I", 0))


if __name__ == "__main__":
    main()
