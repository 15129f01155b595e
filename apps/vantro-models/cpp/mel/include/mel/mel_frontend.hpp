// The log-mel front end shared by the speech models of the library.
//
// Mono float PCM becomes a log-mel matrix computed on the model's ggml
// backend: frames are cut with im2col and multiplied with precomputed DFT
// matrices (the window folded in), then with the mel filter bank. Everything
// that tells one model's front end from another's (window, padding,
// pre-emphasis, log kind, normalisation, frame count, layout) is a field of
// MelConfig.
//
//   mel::MelFilterBankConfig fb{16000, 400, 128, 0.0f, 8000.0f, 1, true};
//   mel::MelConfig cfg;  cfg.n_mels = 128;  cfg.drop_last_frame = true;  cfg.normalization = 1;
//   auto proc = mel::MelProcessor::create(cfg, mel::build_mel_filter_bank(fb), backend);
//   std::vector<float> m = proc->compute(pcm.data(), pcm.size(), 0.0f);  // [n_mels][n_frames]
//
// Failures are exceptions: std::invalid_argument for bad input or
// configuration, std::runtime_error for ggml failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <ggml-backend.h>

namespace mel {

struct MelFilterBankConfig {
  uint32_t sample_rate = 16000;
  uint32_t n_fft = 400;   // n_freqs = n_fft / 2 + 1
  uint32_t n_mels = 80;
  float f_min = 0.0f;
  float f_max = 0.0f;     // <= 0: half the sample rate
  int32_t mel_scale = 1;  // 1: Slaney; anything else: HTK
  bool slaney_norm = true;
};

// n_mels rows of n_freqs weights (band-major).
struct MelFilterBank {
  uint32_t n_mels = 0;
  uint32_t n_freqs = 0;
  std::vector<float> weights;
};

struct MelConfig {
  uint32_t sample_rate = 16000;
  uint32_t n_fft = 400;
  uint32_t win_length = 0;  // 0: n_fft
  uint32_t hop_length = 160;
  uint32_t n_mels = 80;
  uint32_t fixed_samples = 0;  // 0: the waveform as given; else cut or zero-extended to this
  uint32_t fixed_frames = 0;   // 0: frame-count rule; else exactly this many frames
  float preemphasis = 0.0f;
  float log_offset = 0.0f;
  float log_floor = 1e-10f;
  float norm_eps = 1e-5f;
  float dynamic_range = 8.0f;
  float norm_offset = 4.0f;
  float norm_scale = 4.0f;
  bool drop_last_frame = false;
  int32_t spectrum = 0;              // power spectrum (the only kind computed)
  int32_t log_kind = 0;              // 1: ln(max(x,0) + log_offset); else log10(max(x, log_floor))
  int32_t normalization = 0;         // 0 none; 1 Whisper-style; else per-band standardisation
  int32_t layout = 0;                // 1: frame-major [n_frames][n_mels]; else band-major
  int32_t symmetric_window = 0;      // 1: symmetric Hann; else periodic
  int32_t zero_pad = 0;              // 0: reflect padding; else zero padding
  int32_t centered_frame_count = 0;  // 1: n / hop + 1 frames
};

// Triangular mel filters over the FFT bins (double-precision arithmetic).
MelFilterBank build_mel_filter_bank(const MelFilterBankConfig& config);

// Filter bank from a model tensor in host memory, stored [n_freqs, n_mels]
// (ne0 = n_freqs, copied) or [n_mels, n_freqs] (ne0 = n_mels, transposed).
MelFilterBank mel_filters_from_tensor(const float* data, int64_t ne0, int64_t ne1, uint32_t n_mels,
                                      uint32_t n_freqs);

// Hann window of length n: periodic, or symmetric when `symmetric`.
std::vector<float> hann_window(uint32_t n, bool symmetric);

class MelProcessor {
 public:
  // The backend is borrowed and must outlive the processor.
  static std::unique_ptr<MelProcessor> create(const MelConfig& config, MelFilterBank filters,
                                              ggml_backend_t backend);
  ~MelProcessor();
  MelProcessor(const MelProcessor&) = delete;
  MelProcessor& operator=(const MelProcessor&) = delete;

  // n_mels * frame_count(n_samples) values in the configured layout (empty
  // when there are no frames). previous_sample precedes samples[0] in the
  // stream (used by pre-emphasis only).
  std::vector<float> compute(const float* samples, size_t n_samples, float previous_sample) const;

  uint32_t frame_count(size_t n_samples) const;

  const MelConfig& config() const { return config_; }
  const MelFilterBank& filters() const { return filters_; }

 private:
  MelProcessor(const MelConfig& config, MelFilterBank filters, ggml_backend_t backend);
  void upload_weights();

  MelConfig config_;
  MelFilterBank filters_;
  ggml_backend_t backend_;
  ggml_context* ctx_ = nullptr;
  ggml_backend_buffer_t buffer_ = nullptr;
  ggml_tensor* dft_cos_ = nullptr;
  ggml_tensor* dft_sin_ = nullptr;
  ggml_tensor* mel_fb_ = nullptr;
  ggml_tensor* im2col_shape_ = nullptr;
};

}  // namespace mel
