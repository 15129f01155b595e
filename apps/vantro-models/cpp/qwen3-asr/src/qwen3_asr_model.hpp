// The object behind a recogniser handle: encoder, decoder and mel front end,
// single-utterance and batch transcription, warm-up.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio_encoder/audio_encoder.hpp"
#include "mel/mel_frontend.hpp"
#include "qwen3_asr.h"
#include "text_decoder/text_decoder.hpp"

namespace qwen3_asr {

constexpr size_t kBucketSamples = 8192;
constexpr const char* kAborted = "transcription aborted";

struct TranscribeParams {
  int32_t max_tokens = 1024;
  int32_t reserved = 4;
  bool verbose = false;
  bool print_timing = true;
  std::optional<std::string> language;
  std::vector<int32_t> prompt_tokens;

  static TranscribeParams from(const Qwen3AsrParams* p);
};

struct TranscriptionResult {
  std::string text;
  std::vector<int32_t> tokens;
  bool ok = false;
  std::string error;
  int64_t reserved_ms = 0, mel_ms = 0, encode_ms = 0, decode_ms = 0, total_ms = 0;
};

// The chat prompt with n_audio placeholders; *audio_pos receives the index
// of the first placeholder.
std::vector<int32_t> build_prompt(const TextDecoder& decoder, int n_audio, const std::vector<int32_t>& prefix,
                                  int* audio_pos);

// The number of tokens to trim when the generated tokens end in a
// repetition loop (0 when they do not).
size_t repetition_trim(const std::vector<int32_t>& tokens);

// Index of the largest value (the first one on ties; NaN never wins).
int greedy_token(const float* logits, int n);

class Qwen3AsrModel {
 public:
  AudioEncoder encoder;
  TextDecoder decoder;
  mel::MelFilterBank filter_bank;
  std::unique_ptr<mel::MelProcessor> mel;
  bool loaded = false;
  std::string error;
  std::string last_error;
  qwen3_asr_abort_callback abort_callback = nullptr;
  void* abort_data = nullptr;

  bool load_model(const std::string& path);
  // Pads to a multiple of 8192 samples, then transcribe_internal.
  TranscriptionResult transcribe(const float* samples, size_t n, const TranscribeParams& params);
  TranscriptionResult transcribe_internal(const float* samples, size_t n, const TranscribeParams& params);
  std::vector<TranscriptionResult> transcribe_batch(const std::vector<const float*>& samples,
                                                    const std::vector<size_t>& lengths,
                                                    const TranscribeParams& params);
  bool warmup(int max_buckets);
  // The caller's abort callback, also asked between the nodes of the
  // encoder's and decoder's CPU graphs (possibly on a compute thread).
  void set_abort_callback(qwen3_asr_abort_callback callback, void* data);
  // Whether the caller asked the running transcription to stop.
  bool abort_requested() const { return abort_callback && abort_callback(abort_data); }
  // CPU threads of the encoder, decoder and mel front end (benchmarks).
  void set_n_threads(int n);
};

}  // namespace qwen3_asr

struct qwen3_asr_handle {
  qwen3_asr::Qwen3AsrModel model;
};
