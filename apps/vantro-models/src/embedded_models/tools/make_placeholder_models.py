#!/usr/bin/python3
"""Writes the seeded GGUF images of the NKF (echo canceller gain network),
GTCRN (noise suppressor) and smart-turn (end-of-turn, a whisper-style
classifier) layouts.

    PYTHONPATH=<llama.cpp>/gguf-py /usr/bin/python3 make_placeholder_models.py <nkf|gtcrn|smart_turn> out.gguf

Each image has the keys, tensor names, types and shapes of the carried model
at its real size. The values are deterministic: seeded random inner layers,
and a last layer chosen so the model's output is neutral:
  - NKF: zero Kalman gain (the echo canceller's filter never adapts, so the
    microphone passes through),
  - GTCRN: a mask of about 0.995 + 0j on every bin (the frame passes through),
  - smart-turn: a zero logit (end-of-turn probability 0.5).
The carried images are trained (tools/train, committed under weights/); the
trainers of NKF and GTCRN start from these networks, and the build writes the
NKF and GTCRN ones for the tests that pin the engines' arithmetic to the bit
on a fixed network.
"""
import sys
import zlib

import numpy as np

import gguf


def rng_for(name):
    return np.random.default_rng(zlib.crc32(name.encode()))


def rand(name, ne, fan_in=None, dtype=np.float32):
    """Seeded normal values of the ggml shape ne, scaled 1/sqrt(fan_in)."""
    shape = tuple(reversed(ne))
    fan = fan_in if fan_in else ne[0]
    return (rng_for(name).standard_normal(shape, dtype=np.float32) / np.sqrt(fan)).astype(dtype)


def const(ne, value, dtype=np.float32):
    return np.full(tuple(reversed(ne)), value, dtype=dtype)


def write(path, arch, keys, tensors):
    w = gguf.GGUFWriter(path, arch)
    for k, v in keys:
        if isinstance(v, str):
            w.add_string(k, v)
        elif isinstance(v, float):
            w.add_float32(k, v)
        elif isinstance(v, list):
            w.add_array(k, v)
        else:
            w.add_uint32(k, v)
    for name, arr in tensors:
        w.add_tensor(name, np.ascontiguousarray(arr))
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


# --- NKF Kalman-gain network ----------------------------------------------

def nkf_tensors():
    """The placeholder's keys and tensors (the trainer starts from them)."""
    F, L, fc, rnn = 513, 4, 18, 18
    d_in = 2 * L + 1
    t = []
    for part in ("real", "imag"):
        t.append(("fc_in.%s.w" % part, rand("fc_in.%s.w" % part, [d_in, fc])))
        t.append(("fc_in.%s.b" % part, const([fc], 0.0)))
    t.append(("fc_in.prelu", const([1], 0.25)))
    for g in ("gru_r", "gru_i"):
        t.append(("%s.w_ih" % g, rand(g + ".w_ih", [fc, 3 * rnn])))
        t.append(("%s.b_ih" % g, const([3 * rnn], 0.0)))
        t.append(("%s.w_hh" % g, rand(g + ".w_hh", [rnn, 3 * rnn])))
        t.append(("%s.b_hh" % g, const([3 * rnn], 0.0)))
    for part in ("real", "imag"):
        t.append(("fc_out0.%s.w" % part, rand("fc_out0.%s.w" % part, [rnn, fc])))
        t.append(("fc_out0.%s.b" % part, const([fc], 0.0)))
    t.append(("fc_out.prelu", const([1], 0.25)))
    for part in ("real", "imag"):
        t.append(("fc_out2.%s.w" % part, const([fc, L], 0.0)))
        t.append(("fc_out2.%s.b" % part, const([L], 0.0)))
    keys = [("kgnet.L", L), ("kgnet.fc_dim", fc), ("kgnet.rnn_dim", rnn), ("kgnet.F", F), ("kgnet.rnn_layers", 1)]
    return keys, t


def nkf(path):
    keys, t = nkf_tensors()
    write(path, "kgnet", keys, t)


# --- GTCRN noise suppressor ------------------------------------------------

def erb_filters(F, S1, S2):
    """Triangles on the ERB scale over the high bins: compression rows average
    their band, expansion rows interpolate (they sum to 1 on every bin)."""
    def hz2erb(f):
        return 21.4 * np.log10(0.00437 * f + 1.0)
    sr, nfft = 16000, 2 * (F - 1)
    freqs = np.arange(F) * sr / nfft
    erbs = hz2erb(freqs[S1:])
    centres = np.linspace(erbs[0], erbs[-1], S2)
    hat = np.zeros((S2, F - S1))
    for b in range(S2):
        lo = centres[b - 1] if b > 0 else centres[0] - 1e-9
        hi = centres[b + 1] if b < S2 - 1 else centres[-1] + 1e-9
        up = (erbs - lo) / max(centres[b] - lo, 1e-9)
        down = (hi - erbs) / max(hi - centres[b], 1e-9)
        hat[b] = np.clip(np.minimum(up, down), 0.0, 1.0)
    hat[0, erbs <= centres[0]] = 1.0
    hat[-1, erbs >= centres[-1]] = 1.0
    expand = hat / hat.sum(axis=0, keepdims=True)      # (S2, F-S1): columns sum to 1
    compress = hat / hat.sum(axis=1, keepdims=True)    # rows average their band
    # ggml shapes: erb.w [F-S1, S2] (numpy (S2, F-S1)); erb.iw [S2, F-S1] (numpy (F-S1, S2)).
    return compress.astype(np.float32), expand.T.astype(np.float32)


def gtcrn_tensors():
    """The placeholder's keys and tensors (the trainer starts from them)."""
    F, S1, S2, C, W = 257, 65, 64, 16, 33
    B, H = S1 + S2, C // 2
    t = []
    erb_w, erb_iw = erb_filters(F, S1, S2)
    t += [("erb.w", erb_w), ("erb.iw", erb_iw)]
    slope = const([1], 0.25)
    t += [("enc.0.w", rand("enc.0.w", [5, 1, 9, C], fan_in=45)), ("enc.0.b", const([C], 0.0)), ("enc.0.act", slope)]
    t += [("enc.1.w", rand("enc.1.w", [5, H, C], fan_in=5 * H)), ("enc.1.b", const([C], 0.0)), ("enc.1.act", slope)]

    def gt_block(prefix, decoder):
        pc1 = [1, C, 3 * H] if decoder else [1, 3 * H, C]
        pc2 = [1, H, C] if decoder else [1, C, H]
        return [
            (prefix + ".pc1.w", rand(prefix + ".pc1.w", pc1, fan_in=3 * H)), (prefix + ".pc1.b", const([C], 0.0)),
            (prefix + ".pa1", slope),
            (prefix + ".dc.w", rand(prefix + ".dc.w", [3, 3, C], fan_in=9)), (prefix + ".dc.b", const([C], 0.0)),
            (prefix + ".da", slope),
            (prefix + ".pc2.w", rand(prefix + ".pc2.w", pc2, fan_in=C)), (prefix + ".pc2.b", const([H], 0.0)),
            (prefix + ".tra.gru.w_ih", rand(prefix + ".tra.gru.w_ih", [H, 3 * C])),
            (prefix + ".tra.gru.b_ih", const([3 * C], 0.0)),
            (prefix + ".tra.gru.w_hh", rand(prefix + ".tra.gru.w_hh", [C, 3 * C])),
            (prefix + ".tra.gru.b_hh", const([3 * C], 0.0)),
            (prefix + ".tra.fc.w", rand(prefix + ".tra.fc.w", [C, H])), (prefix + ".tra.fc.b", const([H], 0.0)),
        ]

    for i in (2, 3, 4):
        t += gt_block("enc.%d" % i, False)
    for dp in ("dp1", "dp2"):
        for g in ("ia.r1.fwd", "ia.r1.rev", "ia.r2.fwd", "ia.r2.rev"):
            p = "%s.%s" % (dp, g)
            t += [(p + ".w_ih", rand(p + ".w_ih", [H, 12])), (p + ".b_ih", const([12], 0.0)),
                  (p + ".w_hh", rand(p + ".w_hh", [4, 12])), (p + ".b_hh", const([12], 0.0))]
        t += [(dp + ".ia.fc.w", rand(dp + ".ia.fc.w", [C, C])), (dp + ".ia.fc.b", const([C], 0.0)),
              (dp + ".ia.ln.w", const([C, W], 1.0)), (dp + ".ia.ln.b", const([C, W], 0.0))]
        for g in ("ie.r1", "ie.r2"):
            p = "%s.%s" % (dp, g)
            t += [(p + ".w_ih", rand(p + ".w_ih", [H, 3 * H])), (p + ".b_ih", const([3 * H], 0.0)),
                  (p + ".w_hh", rand(p + ".w_hh", [H, 3 * H])), (p + ".b_hh", const([3 * H], 0.0))]
        t += [(dp + ".ie.fc.w", rand(dp + ".ie.fc.w", [C, C])), (dp + ".ie.fc.b", const([C], 0.0)),
              (dp + ".ie.ln.w", const([C, W], 1.0)), (dp + ".ie.ln.b", const([C, W], 0.0))]
    for i in (0, 1, 2):
        t += gt_block("dec.%d" % i, True)
    t += [("dec.3.w", rand("dec.3.w", [5, H, C], fan_in=5 * H)), ("dec.3.b", const([C], 0.0)), ("dec.3.act", slope)]
    # Last layer: no weights, a bias giving tanh(3) ~ 0.995 on the real mask and 0 on the imaginary one.
    t += [("dec.4.w", const([5, 2, C], 0.0)), ("dec.4.b", np.array([3.0, 0.0], dtype=np.float32))]
    keys = [("gtcrn.fft_size", F), ("gtcrn.erb_subband_1", S1), ("gtcrn.erb_subband_2", S2), ("gtcrn.erb_bands", B),
            ("gtcrn.hidden_ch", C), ("gtcrn.dpgrnn_width", W), ("gtcrn.dpgrnn_hidden", 16), ("gtcrn.nfft", 512),
            ("gtcrn.hop_length", 256)]
    return keys, t


def gtcrn(path):
    keys, t = gtcrn_tensors()
    write(path, "gtcrn", keys, t)


# --- whisper-style classifier (smart-turn) ---------------------------------------------

def slaney_filters(sr, n_fft, n_mels):
    f_sp = 200.0 / 3.0
    min_log_mel = 1000.0 / f_sp
    logstep = np.log(6.4) / 27.0

    def hz2mel(f):
        return f / f_sp if f < 1000.0 else min_log_mel + np.log(f / 1000.0) / logstep

    def mel2hz(m):
        return np.where(m < min_log_mel, f_sp * m, 1000.0 * np.exp((m - min_log_mel) * logstep))

    hz = mel2hz(np.linspace(hz2mel(0.0), hz2mel(sr / 2.0), n_mels + 2))
    bins = hz * n_fft / sr
    k = np.arange(n_fft // 2 + 1)[None, :]
    w = np.maximum(0.0, np.minimum((k - bins[:-2, None]) / (bins[1:-1, None] - bins[:-2, None]),
                                   (bins[2:, None] - k) / (bins[2:, None] - bins[1:-1, None])))
    w *= (2.0 / (hz[2:] - hz[:-2]))[:, None]
    return w.astype(np.float32)  # numpy (n_mels, n_freqs) = ggml [n_freqs, n_mels]


def sinusoids(length, channels):
    inc = np.log(10000) / (channels // 2 - 1)
    inv = np.exp(-inc * np.arange(channels // 2))
    t = np.arange(length)[:, None] * inv[None, :]
    return np.concatenate([np.sin(t), np.cos(t)], axis=1).astype(np.float32)  # ggml [channels, length]


def whisper_classifier(path, name, d, heads, layers, ffn, positions, frames, samples, labels):
    f16 = np.float16
    n_mels, n_fft = 80, 400
    t = [("mel_filters", slaney_filters(16000, n_fft, n_mels)),
         ("encoder.conv1.weight", rand(name + "conv1", [3, n_mels, d], fan_in=3 * n_mels, dtype=f16)),
         ("encoder.conv1.bias", const([1, d], 0.0)),
         ("encoder.conv2.weight", rand(name + "conv2", [3, d, d], fan_in=3 * d, dtype=f16)),
         ("encoder.conv2.bias", const([1, d], 0.0)),
         ("encoder.embed_positions.weight", sinusoids(positions, d))]
    for i in range(layers):
        p = "encoder.layers.%d." % i
        t += [(p + "self_attn_layer_norm.weight", const([d], 1.0)), (p + "self_attn_layer_norm.bias", const([d], 0.0)),
              (p + "self_attn.q_proj.weight", rand(name + p + "q", [d, d], dtype=f16)),
              (p + "self_attn.q_proj.bias", const([d], 0.0)),
              (p + "self_attn.k_proj.weight", rand(name + p + "k", [d, d], dtype=f16)),
              (p + "self_attn.v_proj.weight", rand(name + p + "v", [d, d], dtype=f16)),
              (p + "self_attn.v_proj.bias", const([d], 0.0)),
              (p + "self_attn.out_proj.weight", rand(name + p + "o", [d, d], dtype=f16)),
              (p + "self_attn.out_proj.bias", const([d], 0.0)),
              (p + "final_layer_norm.weight", const([d], 1.0)), (p + "final_layer_norm.bias", const([d], 0.0)),
              (p + "fc1.weight", rand(name + p + "fc1", [d, ffn], dtype=f16)), (p + "fc1.bias", const([ffn], 0.0)),
              (p + "fc2.weight", rand(name + p + "fc2", [ffn, d], dtype=f16)), (p + "fc2.bias", const([d], 0.0))]
    t += [("encoder.layer_norm.weight", const([d], 1.0)), ("encoder.layer_norm.bias", const([d], 0.0))]
    n_labels = len(labels)
    A, H1, H2 = 256, 256, 64
    t += [("pool_attention.0.weight", rand(name + "pa0", [d, A], dtype=f16)), ("pool_attention.0.bias", const([A], 0.0)),
          ("pool_attention.2.weight", rand(name + "pa2", [A, 1], dtype=f16)), ("pool_attention.2.bias", const([1], 0.0)),
          ("classifier.0.weight", rand(name + "c0", [d, H1], dtype=f16)), ("classifier.0.bias", const([H1], 0.0)),
          ("classifier.1.weight", const([H1], 1.0)), ("classifier.1.bias", const([H1], 0.0)),
          ("classifier.4.weight", rand(name + "c4", [H1, H2], dtype=f16)), ("classifier.4.bias", const([H2], 0.0)),
          ("classifier.6.weight", const([H2, n_labels], 0.0, dtype=f16)),
          ("classifier.6.bias", const([n_labels], 0.0))]
    k = "whisper_classifier."
    keys = [("general.name", name), ("general.file_type", 1),
            (k + "sample_rate", 16000), (k + "n_fft", n_fft), (k + "hop_length", 160), (k + "n_mels", n_mels),
            (k + "max_source_positions", positions), (k + "expected_frames", frames),
            (k + "max_input_samples", samples), (k + "d_model", d), (k + "n_heads", heads), (k + "n_layers", layers),
            (k + "ffn_dim", ffn), (k + "classifier_proj_size", 256), (k + "num_labels", n_labels),
            (k + "layer_norm_eps", 1e-5), (k + "labels", labels), (k + "pooling_type", "attention")]
    write(path, "whisper-classifier", keys, t)


def main():
    which, out = sys.argv[1], sys.argv[2]
    if which == "nkf":
        nkf(out)
    elif which == "gtcrn":
        gtcrn(out)
    elif which == "smart_turn":
        whisper_classifier(out, "smart-turn", 384, 6, 4, 1536, 400, 800, 128000, ["complete"])
    else:
        sys.exit("unknown model " + which)


if __name__ == "__main__":
    main()
