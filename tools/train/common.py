"""Shared pieces of the training tool: paths, seeded speech synthesis with
espeak-ng and sox, and the log-mel front ends reproduced from the engine."""
import os
import subprocess
import sys
import zlib

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
SR = 16000


def llama_src():
    """The llama.cpp tree the build unpacked (gguf-py, the Qwen2 vocabulary)."""
    cands = [os.environ.get("KAVLO_LLAMA_SRC", ""),
             os.path.join(os.environ.get("KAVLO_BUILD_DIR", os.path.join(ROOT, "build")), "_deps", "llama.cpp"),
             os.path.join(ROOT, "build", "_deps", "llama.cpp")]
    for c in cands:
        if c and os.path.isdir(os.path.join(c, "gguf-py")):
            return c
    sys.exit("llama.cpp source tree not found: build the project first or set KAVLO_LLAMA_SRC")


def import_gguf():
    sys.path.insert(0, os.path.join(llama_src(), "gguf-py"))
    import gguf  # noqa: E402
    return gguf


def read_gguf(path):
    """A GGUF file's reader and its tensors as numpy arrays in the shapes
    the writer was given (the file lists dimensions innermost first)."""
    r = import_gguf().GGUFReader(path)
    return r, {x.name: np.array(x.data).reshape([int(v) for v in reversed(x.shape)]) for x in r.tensors}


def rng_for(*parts):
    """A generator seeded from the run seed and the item's identity, so every
    clip is the same whatever order or process renders it."""
    return np.random.default_rng([zlib.crc32("/".join(str(p) for p in parts).encode())])


def espeak(text, voice, speed, pitch, rng, reverb=True):
    """Renders text with espeak-ng; sox resamples to 16 kHz mono, changes the
    level and sometimes adds reverberation. Returns float32 samples."""
    say = subprocess.run(["espeak-ng", "-v", voice, "-s", str(int(speed)), "-p", str(int(pitch)), "--stdout", text],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    effects = ["vol", "%.3f" % rng.uniform(0.25, 1.0)]
    if reverb and rng.random() < 0.3:
        effects += ["reverb", "%d" % rng.integers(10, 60), "50", "%d" % rng.integers(20, 80)]
    conv = subprocess.run(["sox", "-q", "-t", "wav", "-", "-t", "raw", "-r", str(SR), "-e", "float", "-b", "32", "-c", "1",
                           "-", "remix", "-"] + effects,
                          input=say.stdout, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    x = np.frombuffer(conv.stdout, dtype=np.float32).copy()
    return trim(x)


def trim(x, thr=1e-3, keep=1600):
    """Cuts leading and trailing silence down to 0.1 s."""
    idx = np.nonzero(np.abs(x) > thr)[0]
    if len(idx) == 0:
        return x
    return x[max(0, idx[0] - keep): idx[-1] + keep]


def add_noise(x, rng, snr_lo=10.0, snr_hi=40.0, p=0.7):
    """Mixes seeded white or brown-ish noise at a random SNR."""
    if rng.random() >= p or len(x) == 0:
        return x
    n = rng.standard_normal(len(x)).astype(np.float32)
    if rng.random() < 0.5:
        n = np.cumsum(n) * 0.05
        n -= np.convolve(n, np.ones(400) / 400, mode="same")
    ps = float(np.mean(x ** 2)) + 1e-12
    pn = float(np.mean(n ** 2)) + 1e-12
    snr = rng.uniform(snr_lo, snr_hi)
    return (x + n * np.sqrt(ps / pn / 10 ** (snr / 10))).astype(np.float32)


def slaney_filters(sr, n_fft, n_mels, f_min=0.0, f_max=None):
    """The engine's filter bank (Slaney scale and area norm): numpy (n_mels, n_freqs)."""
    f_max = sr / 2.0 if not f_max or f_max <= 0 else f_max
    f_sp = 200.0 / 3.0
    min_log_mel = 1000.0 / f_sp
    logstep = np.log(6.4) / 27.0

    def hz2mel(f):
        return f / f_sp if f < 1000.0 else min_log_mel + np.log(f / 1000.0) / logstep

    m = np.linspace(hz2mel(f_min), hz2mel(f_max), n_mels + 2)
    hz = np.where(m < min_log_mel, f_sp * m, 1000.0 * np.exp((m - min_log_mel) * logstep))
    bins = hz * n_fft / sr
    k = np.arange(n_fft // 2 + 1)[None, :]
    lo, c, up = bins[:-2, None], bins[1:-1, None], bins[2:, None]
    w = np.where((k >= lo) & (k <= c), (k - lo) / (c - lo), np.where((k >= c) & (k <= up), (up - k) / (up - c), 0.0))
    w = np.maximum(w, 0.0)
    d = hz[2:] - hz[:-2]
    w *= np.where(d > 0, 2.0 / np.where(d > 0, d, 1.0), 0.0)[:, None]
    return w.astype(np.float32)


def whisper_logmel(x, fb, n_fft=400, hop=160, fixed_samples=0, fixed_frames=0, drop_last=False):
    """Whisper-style log-mel of a batch (torch, [B, N]) -> [B, n_mels, T],
    as the engine computes it: optional cut/zero-extend, reflect pad,
    periodic Hann, power spectrum, log10 floor 1e-10, clamp to max - 8 over
    each whole matrix, (x + 4) / 4."""
    import torch
    if fixed_samples:
        if x.shape[1] >= fixed_samples:
            x = x[:, :fixed_samples]
        else:
            x = torch.nn.functional.pad(x, (0, fixed_samples - x.shape[1]))
    win = torch.hann_window(n_fft, periodic=True, dtype=torch.float32)
    spec = torch.stft(x, n_fft=n_fft, hop_length=hop, win_length=n_fft, window=win, center=True, pad_mode="reflect",
                      return_complex=True)
    power = spec.real ** 2 + spec.imag ** 2
    if fixed_frames:
        power = power[:, :, :fixed_frames]
    elif drop_last:
        power = power[:, :, :-1]
    mel = torch.matmul(fb, power)
    lg = torch.log10(torch.clamp(mel, min=1e-10))
    mx = lg.amax(dim=(1, 2), keepdim=True)
    lg = torch.maximum(lg, mx - 8.0)
    return (lg + 4.0) / 4.0


def gguf_write(path, arch, keys, tensors):
    """Writes a GGUF file with the writer the build's model images use."""
    import_gguf()
    sys.path.insert(0, os.path.join(ROOT, "apps", "vantro-models", "src", "embedded_models", "tools"))
    from make_placeholder_models import write
    write(path, arch, keys, tensors)


def placeholder_tensors(which):
    """Keys and tensors of a seeded network of the carried layouts
    (make_placeholder_models.py: "nkf" or "gtcrn"), where a trainer starts."""
    import_gguf()
    sys.path.insert(0, os.path.join(ROOT, "apps", "vantro-models", "src", "embedded_models", "tools"))
    import make_placeholder_models
    return getattr(make_placeholder_models, which + "_tensors")()


def frames_stft(x, n_fft, hop, window):
    """[N, S] samples -> [N, T, n_fft/2 + 1] unnormalised spectra of the
    frames a streaming block filter sees: frame t holds the n_fft samples up
    to hop (t + 1), zeros before the start."""
    import torch
    fr = torch.nn.functional.pad(x, (n_fft - hop, 0)).unfold(1, n_fft, hop) * window
    return torch.fft.rfft(fr, dim=2)


def overlap_add(spec, n_fft, hop, window):
    """The streaming synthesis: inverse frames divided by n_fft (torch's
    irfft does that), windowed and overlap-added -> [N, samples]."""
    import torch
    fr = torch.fft.irfft(spec, n=n_fft, dim=2) * window
    T = fr.shape[1]
    out = torch.nn.functional.fold(fr.transpose(1, 2), output_size=(1, (T - 1) * hop + n_fft), kernel_size=(1, n_fft),
                                   stride=(1, hop))
    return out[:, 0, 0]


def load_checkpoint(path, model, opt):
    """Restores model and optimiser from a checkpoint of save_checkpoint;
    returns its step, 0 when there is none."""
    import torch
    if not os.path.exists(path):
        return 0
    st = torch.load(path)
    model.load_state_dict(st["model"])
    opt.load_state_dict(st["opt"])
    print("resumed at step", st["step"], flush=True)
    return st["step"]


def save_checkpoint(path, model, opt, step):
    """Writes the checkpoint atomically (a stop mid-write keeps the old one)."""
    import torch
    torch.save({"model": model.state_dict(), "opt": opt.state_dict(), "step": step}, path + ".tmp")
    os.replace(path + ".tmp", path)
