/*
 * Turns audio samples into text. Samples are padded with silence to whole buckets, become a mel
 * spectrogram, go through the encoder, and take the place of placeholder tokens in a chat-style
 * prompt that the decoder continues greedily until a stop token, the token limit or a repetition
 * loop. The single path does this for one clip; the batch path pads its clips to one common length
 * and advances them in lockstep. load_model has to succeed first, and later calls reuse its
 * encoder, decoder and mel processor, while the decoder's cache is set up again for each
 * transcription.
 */
#include "qwen3_asr_model.hpp"

#include <chrono>
#include <climits>
#include <cmath>
#include <stdexcept>

#include "logging.hpp"

namespace qwen3_asr {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down, so 1.9 ms reads as 1. A steady clock keeps the figure from
// going negative when the system time is changed.
int64_t ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Copies at most `to` samples and leaves the rest at zero, which is silence.
std::vector<float> padded(const float* samples, size_t n, size_t to) {
  std::vector<float> out(to, 0.0f);
  std::copy(samples, samples + std::min(n, to), out.begin());
  return out;
}

// A length on a bucket boundary stays as it is, one sample more adds a full bucket, and 0 stays 0.
// The graphs thus meet only a few distinct lengths, the same ones that warmup runs.
size_t round_up(size_t n) { return (n + kBucketSamples - 1) / kBucketSamples * kBucketSamples; }

}  // namespace

// A null struct gives the defaults. Language and prompt tokens are copied, so the result does not
// depend on the caller's memory; a null language or a count of 0 or less leaves that field at its
// default.
TranscribeParams TranscribeParams::from(const Qwen3AsrParams* p) {
  TranscribeParams out;
  if (!p) return out;
  out.max_tokens = p->max_tokens;
  out.reserved = p->reserved;
  out.verbose = p->verbose;
  out.print_timing = p->print_timing;
  if (p->language) out.language = std::string(p->language);
  if (p->prompt_tokens && p->n_prompt_tokens > 0)
    out.prompt_tokens.assign(p->prompt_tokens, p->prompt_tokens + p->n_prompt_tokens);
  return out;
}

// Lays out a system turn holding the prefix, a user turn holding the audio, and the opening of the
// assistant turn for the decoder to continue. audio_pos receives the index of the first
// placeholder. With a prefix of 2 tokens and 50 audio rows, audio_pos is 3 + 2 + 6 = 11 and the
// prompt has 11 + 50 + 6 = 67 tokens.
std::vector<int32_t> build_prompt(const TextDecoder& d, int n_audio, const std::vector<int32_t>& prefix,
                                  int* audio_pos) {
  const SpecialTokens& st = d.special;
  std::vector<int32_t> t = {st.im_start, st.system, st.newline};
  t.insert(t.end(), prefix.begin(), prefix.end());
  t.insert(t.end(), {st.im_end, st.newline, st.im_start, st.user, st.newline, d.audio_start_id});
  *audio_pos = static_cast<int>(t.size());
  t.insert(t.end(), static_cast<size_t>(n_audio), d.audio_pad_id);
  t.insert(t.end(), {d.audio_end_id, st.im_end, st.newline, st.im_start, st.assistant, st.newline});
  return t;
}

// Looks for a block of 1 to 16 tokens repeated back to back at the end, and returns how many
// tokens to cut, or 0 for no loop. Shorter blocks are tried first.
size_t repetition_trim(const std::vector<int32_t>& tokens) {
  const size_t n = tokens.size();
  for (size_t p = 1; p <= 16; ++p) {
    // At least 8 copies that also cover 24 tokens: a block of 1 needs 24 copies, a block of 2
    // needs 12, and from 3 on it is 8. Short natural repeats therefore pass.
    const size_t need = std::max<size_t>(8, (p + 23) / p);
    if (n < p * need) continue;
    const int32_t* last = tokens.data() + n - p;
    size_t copies = 1;
    while ((copies + 1) * p <= n && std::equal(last, last + p, tokens.data() + n - (copies + 1) * p)) ++copies;
    // Two copies stay in the text. For 24 equal tokens the cut is (24 - 2) * 1 = 22.
    if (copies >= need) return (copies - 2) * p;
  }
  return 0;
}

// Ties go to the lowest id. If all logits are NaN, no comparison is true and id 0 is returned, so
// callers test the logit of the pick with isfinite before using it.
int greedy_token(const float* logits, int n) {
  int best = 0;
  for (int i = 1; i < n; ++i)
    if (logits[i] > logits[best]) best = i;
  return best;
}

void Qwen3AsrModel::set_n_threads(int n) {
  encoder.set_n_threads(n);
  decoder.set_n_threads(n);
}

// Both halves are read from the same path. `loaded` is set only at the very end, so after any
// failure, a failed reload included, transcribe and warmup refuse to run.
bool Qwen3AsrModel::load_model(const std::string& path) {
  const auto t0 = Clock::now();
  // The mel processor borrows the encoder's backend: drop it before reloading.
  loaded = false;
  mel.reset();
  if (!encoder.load_model(path)) {
    error = "Failed to load audio encoder: " + encoder.error();
    return false;
  }
  if (!decoder.load_model(path)) {
    error = "Failed to load text decoder: " + decoder.error();
    return false;
  }
  // The audio rows stand in for token embeddings in the decoder's input, so the two widths must be
  // equal.
  if (encoder.out_dim != decoder.n_embd) {
    error = "Failed to load text decoder: audio embeddings do not match the text width";
    return false;
  }
  try {
    // The values 16000, 400 and 128 appear again in the MelConfig below; the filter bank and the
    // processor have to agree, so change them together.
    mel::MelFilterBankConfig fb{16000, 400, 128, 0.0f, 0.0f, 1, true};
    filter_bank = mel::build_mel_filter_bank(fb);
    mel::MelConfig c;
    c.sample_rate = 16000;
    c.n_fft = 400;
    c.hop_length = 160;
    c.n_mels = 128;
    c.drop_last_frame = true;
    c.log_kind = 0;
    c.log_floor = 1e-10f;
    c.normalization = 1;
    c.dynamic_range = 8.0f;
    c.norm_offset = 4.0f;
    c.norm_scale = 4.0f;
    c.symmetric_window = 0;
    c.zero_pad = 0;
    c.layout = 0;
    ggml_backend_t backend = encoder.gpu_backend() ? encoder.gpu_backend() : encoder.cpu_backend();
    mel = mel::MelProcessor::create(c, filter_bank, backend);
  } catch (const std::exception& e) {
    error = std::string("Failed to create mel spectrogram processor: ") + e.what();
    return false;
  }
  loaded = true;
  logger()->info("model loaded in {} ms", ms_since(t0));
  return true;
}

// The encoder and decoder get the callback too, so that a running graph can be stopped and not
// just the gaps between steps.
void Qwen3AsrModel::set_abort_callback(qwen3_asr_abort_callback callback, void* data) {
  abort_callback = callback;
  abort_data = data;
  encoder.set_abort_callback(callback, data);
  decoder.set_abort_callback(callback, data);
}

TranscriptionResult Qwen3AsrModel::transcribe(const float* samples, size_t n, const TranscribeParams& params) {
  if (!loaded) {
    TranscriptionResult r;
    r.error = "Model not loaded";
    return r;
  }
  const size_t to = round_up(n);
  TranscriptionResult r;
  // A clip that already fills whole buckets is used in place, without a copy.
  if (to == n) {
    r = transcribe_internal(samples, n, params);
  } else {
    const std::vector<float> x = padded(samples, n, to);
    r = transcribe_internal(x.data(), x.size(), params);
  }
  // A graph the callback aborted fails the step that ran it; the caller
  // asked for that.
  if (!r.ok && abort_requested()) r.error = kAborted;
  return r;
}

// Expects a length that is already a whole number of buckets: transcribe pads to that and warmup
// builds it. Aborts are tested after the mel stage, after the encoder and before each decode step.
TranscriptionResult Qwen3AsrModel::transcribe_internal(const float* samples, size_t n, const TranscribeParams& params) {
  TranscriptionResult r;
  const auto t_total = Clock::now();
  if (!mel) {
    r.error = "Mel spectrogram processor is not initialized";
    return r;
  }
  std::vector<float> m;
  uint32_t n_frames = 0;
  try {
    n_frames = mel->frame_count(n);
    m = mel->compute(samples, n, 0.0f);
  } catch (const std::exception& e) {
    r.error = std::string("Failed to compute mel spectrogram: ") + e.what();
    return r;
  }
  r.mel_ms = ms_since(t_total);
  if (params.verbose) logger()->info("mel spectrogram: [{}, {}]", filter_bank.n_mels, n_frames);
  if (abort_requested()) {
    r.error = kAborted;
    return r;
  }

  const auto t_enc = Clock::now();
  std::vector<float> audio;
  if (!encoder.encode(m.data(), static_cast<int>(filter_bank.n_mels), static_cast<int>(n_frames), audio)) {
    r.error = "Failed to encode audio: " + encoder.error();
    return r;
  }
  r.encode_ms = ms_since(t_enc);
  // The encoder returns a flat array of rows of out_dim floats, so the division gives the number
  // of audio positions the prompt has to reserve.
  const int n_audio = static_cast<int>(audio.size() / static_cast<size_t>(encoder.out_dim));
  if (params.verbose) logger()->info("audio features: [{}, {}]", n_audio, encoder.out_dim);
  if (abort_requested()) {
    r.error = kAborted;
    return r;
  }

  int audio_pos = 0;
  const std::vector<int32_t> prompt = build_prompt(decoder, n_audio, params.prompt_tokens, &audio_pos);
  const int T = static_cast<int>(prompt.size());
  if (params.verbose) logger()->info("input tokens: {}", T);
  const auto t_dec = Clock::now();
  // At least one token is always produced, since the prompt pass itself yields it. The 64-bit type
  // keeps the sum with T from overflowing: 2147483647 + 67 is computed correctly and then refused
  // against INT_MAX.
  const int64_t max_tokens = std::max<int32_t>(1, params.max_tokens);

  // Stores the bare reason in the model and the prefixed one in the result. The result returned is
  // a copy that keeps the stage times measured so far.
  auto fail = [&](const std::string& why) {
    error = why;
    r.error = "Decoding failed: " + error;
    return r;
  };
  const int64_t capacity = max_tokens + T;
  if (capacity > INT_MAX) return fail("Failed to initialize KV cache: Context length exceeded");
  if (!decoder.init_kv_cache(static_cast<int>(capacity)))
    return fail("Failed to initialize KV cache: " + decoder.error());
  std::vector<float> logits;
  if (!decoder.forward_with_audio(prompt.data(), T, audio.data(), n_audio, audio_pos, 0, logits))
    return fail("Initial forward pass failed: " + decoder.error());
  int tok = greedy_token(logits.data(), decoder.n_vocab);
  if (!std::isfinite(logits[static_cast<size_t>(tok)]))
    return fail("non-finite logits (NaN/Inf) in initial decode step; aborting (likely NaN/Inf in the input audio)");
  std::vector<int32_t> gen{tok};
  // The last generated token is never fed back, so at most capacity - 1 positions are filled. With
  // T = 100 and a limit of 3, the prompt yields token 1, and steps at positions 100 and 101 yield
  // tokens 2 and 3.
  if (!decoder.reserve_single_token_graph(static_cast<int>(capacity) - 1))
    return fail("Initial forward pass failed: " + decoder.error());

  bool looped = false;
  int n_past = T;
  while (!decoder.is_stop(gen.back()) && static_cast<int64_t>(gen.size()) < max_tokens) {
    // A cancel between tokens discards the tokens generated so far, as they reach the result only
    // after the loop.
    if (abort_requested()) {
      r.error = kAborted;
      return r;
    }
    const int32_t last = gen.back();
    // One token and no audio: the prompt and its audio rows are already in the cache, and n_past
    // is the position this token takes.
    if (!decoder.forward_with_audio(&last, 1, nullptr, 0, -1, n_past, logits))
      return fail("Forward pass failed at token " + std::to_string(gen.size()) + ": " + decoder.error());
    tok = greedy_token(logits.data(), decoder.n_vocab);
    if (!std::isfinite(logits[static_cast<size_t>(tok)]))
      return fail("non-finite logits (NaN/Inf) at decode step " + std::to_string(gen.size()) + "; aborting");
    gen.push_back(tok);
    // Run after each new token, so a loop is caught as soon as it reaches the threshold and does
    // not use up the whole token limit.
    if (const size_t trim = repetition_trim(gen); trim > 0) {
      logger()->warn("repetition loop detected at token {}; stopping decode and trimming {} looped tokens",
                     gen.size(), trim);
      gen.resize(gen.size() - trim);
      looped = true;
      break;
    }
    if (params.verbose && gen.size() % 10 == 0) logger()->info("generated {} tokens...", gen.size());
    ++n_past;
  }
  // The stop token is not part of the text. If the very first token is a stop token, gen becomes
  // empty and the result is still ok, with no tokens.
  if (!looped && decoder.is_stop(gen.back())) gen.pop_back();
  r.decode_ms = ms_since(t_dec);
  r.tokens = gen;
  r.text = decoder.tokens_to_text(std::vector<int>(gen.begin(), gen.end()));
  r.ok = true;
  r.total_ms = ms_since(t_total);
  if (params.print_timing)
    logger()->info("timing: mel={} ms, encode={} ms, decode={} ms, total={} ms, tokens={}", r.mel_ms, r.encode_ms,
                   r.decode_ms, r.total_ms, gen.size());
  return r;
}

// Returns one result per clip, in input order. Any failure fails the whole batch with the same
// text in every result; an empty batch on a loaded model gives an empty list.
std::vector<TranscriptionResult> Qwen3AsrModel::transcribe_batch(const std::vector<const float*>& samples,
                                                                 const std::vector<size_t>& lengths,
                                                                 const TranscribeParams& params) {
  const size_t B = samples.size();
  std::vector<TranscriptionResult> results(B);
  auto fail_all = [&](const std::string& why) {
    for (auto& r : results) r.error = why;
    return results;
  };
  if (!loaded) return fail_all("Model not loaded");
  if (B == 0) return results;
  const auto t0 = Clock::now();
  // All clips are padded to the bucket length of the longest one. That gives them the same frame
  // count, which the encoder takes as a single number for the batch.
  size_t L = 0;
  for (size_t n : lengths) L = std::max(L, round_up(n));

  std::vector<std::vector<float>> mels(B);
  uint32_t n_frames = 0;
  try {
    for (size_t b = 0; b < B; ++b) {
      const std::vector<float> x = padded(samples[b], lengths[b], L);
      n_frames = mel->frame_count(L);
      mels[b] = mel->compute(x.data(), L, 0.0f);
    }
  } catch (const std::exception& e) {
    return fail_all(std::string("Failed to compute mel spectrogram: ") + e.what());
  }
  const auto t_mel = Clock::now();
  std::vector<const float*> mel_ptrs(B);
  for (size_t b = 0; b < B; ++b) mel_ptrs[b] = mels[b].data();
  std::vector<std::vector<float>> audio;
  if (!encoder.encode_batch(mel_ptrs.data(), static_cast<int>(filter_bank.n_mels), static_cast<int>(n_frames),
                            static_cast<int>(B), audio))
    return fail_all("Encoder batch failed");

  auto fail = [&](const std::string& why) {
    error = why;
    return fail_all(error);
  };
  const int n_audio = static_cast<int>(audio[0].size() / static_cast<size_t>(encoder.out_dim));
  int audio_pos = 0;
  std::vector<std::vector<int32_t>> prompts(B);
  prompts[0] = build_prompt(decoder, n_audio, params.prompt_tokens, &audio_pos);
  const int T = static_cast<int>(prompts[0].size());
  // The prefill takes one length and one audio position for all lanes, so each prompt must match
  // lane 0 in both. This also makes the fixed row offsets in the copies below valid.
  for (size_t b = 1; b < B; ++b) {
    int pos_b = 0;
    prompts[b] = build_prompt(decoder, static_cast<int>(audio[b].size() / encoder.out_dim), params.prompt_tokens, &pos_b);
    if (pos_b != audio_pos || prompts[b].size() != prompts[0].size())
      return fail("Batch audio_start_pos mismatch at b=" + std::to_string(b) + " (" + std::to_string(pos_b) + " vs " +
                  std::to_string(audio_pos) + ")");
  }
  const auto t_enc = Clock::now();
  const int64_t max_tokens = std::max<int32_t>(1, params.max_tokens);
  const int64_t capacity = max_tokens + T;
  if (capacity > INT_MAX) return fail("Failed to init batch KV cache: Context length exceeded");
  if (!decoder.init_batch_kv_cache(static_cast<int>(capacity), static_cast<int>(B)))
    return fail("Failed to init batch KV cache: " + decoder.error());

  // Row-major with one row per lane: lane b's tokens start at b * T, and its audio follows the
  // same scheme.
  std::vector<int32_t> tokens(B * static_cast<size_t>(T));
  std::vector<float> audio_all(B * static_cast<size_t>(n_audio) * encoder.out_dim);
  for (size_t b = 0; b < B; ++b) {
    std::copy(prompts[b].begin(), prompts[b].end(), tokens.begin() + b * T);
    std::copy(audio[b].begin(), audio[b].end(), audio_all.begin() + b * audio[b].size());
  }
  std::vector<float> logits;
  if (!decoder.forward_batch_prefill(tokens.data(), T, audio_all.data(), n_audio, audio_pos, static_cast<int>(B),
                                     logits))
    return fail("Batch prefill failed: " + decoder.error());
  // The logits hold one row of V values per lane, so lane b's row starts at b * V.
  const size_t V = static_cast<size_t>(decoder.n_vocab);
  std::vector<int32_t> current(B);
  std::vector<std::vector<int32_t>> generated(B);
  for (size_t b = 0; b < B; ++b) {
    const int t = greedy_token(logits.data() + b * V, decoder.n_vocab);
    if (!std::isfinite(logits[b * V + t]))
      return fail("non-finite logits (NaN/Inf) in batch prefill for sequence " + std::to_string(b) +
                  "; aborting (likely NaN/Inf in the input audio)");
    current[b] = t;
    generated[b] = {t};
  }
  const auto t_prefill = Clock::now();
  if (!decoder.reserve_batch_step_graph(static_cast<int>(B), static_cast<int>(capacity) - 1))
    return fail("Batch forward failed: " + decoder.error());
  // -1 while a lane is running. Only the sign is tested; the value records the token count at
  // which the lane ended, with 0 for a stop right after the prompt.
  std::vector<int32_t> finished_at(B, -1);
  // Length to keep for a lane ended by a repetition loop, -1 for the others. It is needed because
  // such a lane goes on collecting filler tokens after the cut is known.
  std::vector<int64_t> keep(B, -1);
  for (size_t b = 0; b < B; ++b)
    if (decoder.is_stop(current[b])) finished_at[b] = 0;

  int position = T;
  // All lanes grow by one token per step, so the length of lane 0 serves as the counter for the
  // whole batch.
  while (static_cast<int64_t>(generated[0].size()) < max_tokens) {
    bool all_done = true;
    for (int32_t f : finished_at) all_done = all_done && f >= 0;
    if (all_done) break;
    if (!decoder.forward_batch_step(current.data(), static_cast<int>(B), position, logits))
      return fail("Batch forward failed: " + decoder.error());
    const size_t s = generated[0].size();
    for (size_t b = 0; b < B; ++b) {
      // A finished lane still takes part in each step, because the batch shape and the position
      // are shared. It is fed the stop token, and its new logits are ignored.
      if (finished_at[b] >= 0) {
        current[b] = decoder.stop_eot;
        generated[b].push_back(decoder.stop_eot);
        continue;
      }
      const int t = greedy_token(logits.data() + b * V, decoder.n_vocab);
      if (!std::isfinite(logits[b * V + t]))
        return fail("non-finite logits (NaN/Inf) in batch decode for sequence " + std::to_string(b) + " at step " +
                    std::to_string(s) + "; aborting");
      current[b] = t;
      generated[b].push_back(t);
      if (decoder.is_stop(t)) {
        finished_at[b] = static_cast<int32_t>(s + 1);
      } else if (const size_t trim = repetition_trim(generated[b]); trim > 0) {
        logger()->warn("repetition loop detected in batch sequence {} at token {}; stopping lane and trimming {} looped tokens",
                       b, generated[b].size(), trim);
        // The tokens stay in place for now, since shortening lane 0 here would upset the step
        // counter. They are cut after the loop.
        keep[b] = static_cast<int64_t>(generated[b].size() - trim);
        finished_at[b] = static_cast<int32_t>(s + 1);
      }
    }
    ++position;
  }
  for (size_t b = 0; b < B; ++b) {
    auto& g = generated[b];
    // A looped lane is cut at its recorded length, which also removes its filler. Searching for
    // the first stop token, as the other lanes do, would leave the looped tokens in.
    if (keep[b] >= 0) {
      g.resize(static_cast<size_t>(keep[b]));
    } else {
      for (size_t i = 0; i < g.size(); ++i)
        if (decoder.is_stop(g[i])) {
          g.resize(i);
          break;
        }
    }
  }
  const int64_t prefill_ms = std::chrono::duration_cast<std::chrono::milliseconds>(t_prefill - t_enc).count();
  const int64_t loop_ms = ms_since(t_prefill);
  if (params.print_timing) {
    const size_t steps = generated[0].size();
    logger()->info(
        "decode detail (B={}, n_input={}): prefill(serial)={} ms ({} ms/seq), autoregressive={} ms ({} steps, {:.1f} ms/step)",
        B, T, prefill_ms, prefill_ms / static_cast<int64_t>(B), loop_ms, steps,
        steps ? static_cast<double>(loop_ms) / static_cast<double>(steps) : 0.0);
  }
  decoder.release_batch_kv_cache();
  // Measured from the start of the batch, so it includes the mel work. Each lane reports the time
  // of the whole batch, not a share, and adding the lanes up would count it B times.
  const int64_t encode_ms = std::chrono::duration_cast<std::chrono::milliseconds>(t_enc - t0).count();
  for (size_t b = 0; b < B; ++b) {
    TranscriptionResult& r = results[b];
    r.tokens = generated[b];
    r.text = decoder.tokens_to_text(std::vector<int>(r.tokens.begin(), r.tokens.end()));
    r.ok = true;
    r.encode_ms = encode_ms;
    r.decode_ms = ms_since(t_enc);
    r.total_ms = ms_since(t0);
  }
  if (params.print_timing)
    logger()->info("batch timing (B={}): mel={} ms, encode={} ms, decode(batch)={} ms, total={} ms", B,
                   std::chrono::duration_cast<std::chrono::milliseconds>(t_mel - t0).count(),
                   std::chrono::duration_cast<std::chrono::milliseconds>(t_enc - t_mel).count(), ms_since(t_enc),
                   ms_since(t0));
  return results;
}

// Runs silent clips of 1 up to max_buckets buckets through the whole pipeline, the lengths that
// transcribe later pads to. A max_buckets of 3 processes 1 + 2 + 3 = 6 buckets of audio. The first
// failure ends it and names the bucket.
bool Qwen3AsrModel::warmup(int max_buckets) {
  if (!loaded) {
    error = "Model not loaded";
    return false;
  }
  TranscribeParams p;
  // The prompt pass already yields this single token, so the decode loop is not entered, though
  // the graph for single steps is still reserved.
  p.max_tokens = 1;
  p.verbose = false;
  p.print_timing = false;
  for (int i = 1; i <= max_buckets; ++i) {
    const std::vector<float> zeros(static_cast<size_t>(i) * kBucketSamples, 0.0f);
    const TranscriptionResult r = transcribe_internal(zeros.data(), zeros.size(), p);
    if (!r.ok) {
      error = "warmup failed at bucket=" + std::to_string(i) + ": " + r.error;
      return false;
    }
  }
  return true;
}

}  // namespace qwen3_asr
