#!/usr/bin/python3
"""Converts the Silero VAD v5 16 kHz ONNX weights into the GGUF image the
library loads (architecture "silero-vad", seven uint32 keys, fifteen F32
tensors).

    PYTHONPATH=<llama.cpp>/gguf-py /usr/bin/python3 convert_silero_vad.py in.onnx out.gguf

The ONNX initializers map one to one onto the tensors; PyTorch's row-major
shapes read as ggml's reversed dimension order.
"""
import sys

import numpy as np
import onnx
from onnx import numpy_helper

import gguf

MAPPING = {
    "model.stft.forward_basis_buffer": ("stft.w", (258, 256)),
    "model.encoder.0.reparam_conv.weight": ("conv1.w", None),
    "model.encoder.0.reparam_conv.bias": ("conv1.b", None),
    "model.encoder.1.reparam_conv.weight": ("conv2.w", None),
    "model.encoder.1.reparam_conv.bias": ("conv2.b", None),
    "model.encoder.2.reparam_conv.weight": ("conv3.w", None),
    "model.encoder.2.reparam_conv.bias": ("conv3.b", None),
    "model.encoder.3.reparam_conv.weight": ("conv4.w", None),
    "model.encoder.3.reparam_conv.bias": ("conv4.b", None),
    "model.decoder.rnn.weight_ih": ("lstm.w_ih", None),
    "model.decoder.rnn.weight_hh": ("lstm.w_hh", None),
    "model.decoder.rnn.bias_ih": ("lstm.b_ih", None),
    "model.decoder.rnn.bias_hh": ("lstm.b_hh", None),
    "model.decoder.decoder.2.weight": ("final.w", (128,)),
    "model.decoder.decoder.2.bias": ("final.b", None),
}

ORDER = ["stft.w", "conv1.w", "conv1.b", "conv2.w", "conv2.b", "conv3.w", "conv3.b", "conv4.w", "conv4.b",
         "lstm.w_ih", "lstm.b_ih", "lstm.w_hh", "lstm.b_hh", "final.w", "final.b"]


def main():
    src, dst = sys.argv[1], sys.argv[2]
    model = onnx.load(src)
    tensors = {}
    for init in model.graph.initializer:
        if init.name not in MAPPING:
            continue
        name, shape = MAPPING[init.name]
        arr = numpy_helper.to_array(init).astype(np.float32)
        if shape is not None:
            arr = arr.reshape(shape)
        tensors[name] = np.ascontiguousarray(arr)
    missing = [n for n in ORDER if n not in tensors]
    if missing:
        sys.exit("missing initializers for: " + ", ".join(missing))

    w = gguf.GGUFWriter(dst, "silero-vad")
    for key, value in (("sample_rate", 16000), ("chunk_size", 512), ("context_size", 64), ("state_size", 128),
                       ("n_fft", 256), ("stft_stride", 128), ("stft_pad", 64)):
        w.add_uint32("silero_vad." + key, value)
    for name in ORDER:
        w.add_tensor(name, tensors[name])
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


if __name__ == "__main__":
    main()
