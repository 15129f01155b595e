// The C interface of the recogniser: model loading, the front end, single
// and batched transcription, warm-up and hot-word boosts.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <ggml-cpu.h>

#include "hotword_boost.h"
#include "logging.h"
#include "mel/mel_frontend.hpp"
#include "parakeet_internal.h"
#include "vx_common/c_boundary.hpp"
#include "vx_log.h"

namespace parakeet {

namespace {

// Each thread has its own text, so a failure on one thread does not show up in pkt_last_error on
// another. The pointer that call returns refers to this string and holds only until the same
// thread sets or clears the text again.
thread_local std::string t_last_error;

// Taken from the steady clock, so differences between two calls are unaffected by changes to the
// wall clock. The absolute value means nothing by itself.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The process-wide front end: created on the first feature computation, on
// its own backend (the first GPU device that starts, else the CPU), kept
// until process exit and shared by every context. Its graph and buffers are
// one set: computations from different contexts take turns.
struct FrontEnd {
  vx_common::ThreadPool pool;  // freed after the backend
  ggml_backend_t backend = nullptr;
  std::unique_ptr<mel::MelProcessor> processor;
  // parakeet_features holds this while it uses the processor.
  std::mutex mu;

  FrontEnd() {
    if (ggml_backend_dev_t gpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU))
      backend = ggml_backend_dev_init(gpu, nullptr);
    // Reached both when there is no GPU device and when the GPU found did not start, since
    // ggml_backend_dev_init returns null on failure.
    if (!backend) {
      ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
      backend = cpu ? ggml_backend_dev_init(cpu, nullptr) : nullptr;
    }
    if (!backend) throw std::runtime_error("failed to init the front-end backend");
    pool.attach(backend, 0, vx_common::PoolWait::Sleep);
    try {
      // The rate, FFT size and band count are repeated in the MelConfig below and must stay equal
      // to it. The upper edge of 8000 Hz is half of 16 kHz, the highest frequency the FFT can
      // represent.
      mel::MelFilterBankConfig fb{16000, 512, 128, 0.0f, 8000.0f, 1, true};
      mel::MelConfig c;
      c.sample_rate = 16000;
      c.n_fft = 512;
      // At 16 kHz, 400 samples are a 25 ms window and the hop of 160 is 10 ms.
      c.win_length = 400;
      c.hop_length = kHop;
      c.n_mels = 128;
      c.preemphasis = 0.97f;
      c.log_kind = 1;
      c.log_offset = 5.9604645e-8f;  // 2^-24
      c.normalization = 2;
      c.layout = 1;
      c.symmetric_window = 1;
      c.zero_pad = 1;
      // feature_frames computes the frame count without the processor, as n / 160 + 1. A change to
      // the hop or to the way frames are counted has to be made there too.
      c.centered_frame_count = 1;
      processor = mel::MelProcessor::create(c, mel::build_mel_filter_bank(fb), backend);
    } catch (...) {
      // The destructor does not run for an object whose constructor throws, only the members
      // already built are destroyed, so the backend has to be released by hand here.
      ggml_backend_free(backend);
      throw;
    }
  }
  ~FrontEnd() {
    // The processor was created on the backend and must go first. The pool, being a member, is
    // destroyed only after this body has ended.
    processor.reset();
    if (backend) ggml_backend_free(backend);
  }
};

// C++ makes concurrent first callers wait for a single construction, so creation needs no lock of
// its own; the mutex inside the object only covers its use.
FrontEnd& front_end() {
  static FrontEnd fe;  // a failed construction is retried by the next caller
  return fe;
}

// Prefers a discrete GPU, then an integrated one, then the CPU. The choice goes by which device
// exists: one that is found but fails to start raises an error instead of passing on to the next
// kind, unlike in FrontEnd.
ggml_backend_t init_encoder_backend() {
  ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU);
  if (!dev) dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_IGPU);
  if (!dev) dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  ggml_backend_t b = dev ? ggml_backend_dev_init(dev, nullptr) : nullptr;
  if (!b)
    throw std::runtime_error(
        fmt::format("failed to init encoder backend on {}", dev ? ggml_backend_dev_name(dev) : "no device"));
  return b;
}

// Rounds up to a whole block: 1 gives 8192, 8192 stays, 8193 gives 16384. Padding keeps the number
// of distinct lengths small, so cached encoder graphs are reused more often. The 64-bit argument
// keeps the addition from overflowing for any 32-bit sample count.
int64_t padded_length(int64_t n) { return ((n + kPadMultiple - 1) / kPadMultiple) * kPadMultiple; }

// Copies ids into a malloc'd array; false when the allocation fails.
bool fill_result(const std::vector<int32_t>& ids, pkt_result* out) {
  // Emptied first, so that a failed allocation leaves a result pkt_free_result can take. An
  // earlier pointer is overwritten, not freed: a caller that reuses a result must free it before.
  out->tokens = nullptr;
  out->n_tokens = 0;
  // No tokens is a success with a null pointer. It is handled apart because malloc(0) may return
  // null, which would read as a failure.
  if (ids.empty()) return true;
  auto* p = static_cast<int32_t*>(std::malloc(ids.size() * sizeof(int32_t)));
  if (!p) return false;
  std::memcpy(p, ids.data(), ids.size() * sizeof(int32_t));
  out->tokens = p;
  out->n_tokens = static_cast<int32_t>(ids.size());
  return true;
}

}  // namespace

void set_last_error(const std::string& text) { t_last_error = text; }
void clear_last_error() { t_last_error.clear(); }

void check_pcm(const float* pcm, int64_t n_samples, int32_t sample_rate) {
  if (!pcm) throw std::invalid_argument("PCM pointer is null");
  if (n_samples < 1) throw std::invalid_argument("PCM sample count must be > 0");
  if (sample_rate != kSampleRate) throw std::invalid_argument("PCM: expected 16 kHz");
}

// The division drops the remainder: 8192 samples give 51 + 1 = 52 frames, and a single sample
// still gives one.
int32_t feature_frames(int64_t n_samples) { return static_cast<int32_t>(n_samples / kHop + 1); }

Features parakeet_features(const float* pcm, int64_t n_samples, int32_t sample_rate) {
  check_pcm(pcm, n_samples, sample_rate);
  // Comes after the check, so bad input does not create the front end, and before the lock,
  // because the mutex lives inside the object.
  FrontEnd& fe = front_end();
  std::lock_guard<std::mutex> lock(fe.mu);
  Features f;
  f.mel = fe.processor->compute(pcm, static_cast<size_t>(n_samples), 0.0f);
  f.n_frames = static_cast<int32_t>(fe.processor->frame_count(static_cast<size_t>(n_samples)));
  // Counts the samples passed in, so a caller that padded its audio gets the padded duration.
  f.duration_s = static_cast<float>(n_samples) / kSampleRate;
  f.n_samples = n_samples;
  return f;
}

int32_t run_encoder(pkt_context* ctx, const float* features, int32_t n_frames) {
  if (!ctx || !features) return -1;
  return vx_common::guard_c_call<int32_t>(-1, [&]() -> int32_t {
    int32_t t = 0, d = 0;
    std::vector<float> out = run_encoder_graph(ctx->single_cache, ctx->encoder, features, ctx->encoder.hp.n_mels,
                                               n_frames, ctx->encoder_backend, t, d);
    // Stored only once the graph has returned. If it throws, the previous output stays together
    // with its own frame count and width.
    ctx->encoder_out = std::move(out);
    ctx->encoder_frames = t;
    ctx->encoder_dim = d;
    return 0;
  }, set_last_error, "unknown C++ exception in run_encoder");
}

void set_n_threads(pkt_context* ctx, int n_threads) {
  if (!ctx) return;
  ctx->encoder_pool.set_n_threads(n_threads);
}

}  // namespace parakeet

using namespace parakeet;

pkt_context::~pkt_context() {
  // Waits for pending work before the graphs and weights it may use are released. The caches and
  // the encoder then go while their backend still exists, and the decoder goes before the loader
  // it was built from. This also runs when pkt_init fails halfway, hence the null checks.
  if (encoder_backend) ggml_backend_synchronize(encoder_backend);
  batch_cache.free();
  single_cache.free();
  encoder.free();
  if (encoder_backend) ggml_backend_free(encoder_backend);
  decoder.decoder.reset();
  loader.reset();
}

extern "C" {

pkt_context* pkt_init(const pkt_config* config) {
  // No other call of this interface clears the text, so it should be read only after a call has
  // reported failure.
  clear_last_error();
  if (!config || !config->model_path || !*config->model_path) {
    set_last_error("pkt_init requires non-empty config.model_path");
    return nullptr;
  }
  return vx_common::guard_c_call<pkt_context*>(nullptr, [&]() -> pkt_context* {
    const int64_t start = now_ms();
    // Held by a unique_ptr so that a throw in any later step runs ~pkt_context on whatever has
    // been set up by then.
    auto ctx = std::make_unique<pkt_context>();
    // The sizes must be set before the load, which refuses a file whose tensor shapes do not match
    // them.
    ctx->encoder.hp = encoder_hparams_for_init();
    ctx->loader = std::make_unique<GGUFLoader>(config->model_path);
    ctx->decoder.loader = ctx->loader.get();
    ctx->decoder.decoder =
        std::make_unique<TdtDecoder>(*ctx->loader, config->decoder_gpu != 0, config->decoder_gpu_device);
    ctx->encoder_backend = init_encoder_backend();
    ctx->encoder_pool.attach(ctx->encoder_backend, 0, vx_common::PoolWait::Sleep);
    parakeet_encoder_load(*ctx->loader, ctx->encoder, ctx->encoder_backend);
    // The function name is given by hand because inside a lambda __func__ is that of its call
    // operator.
    logger()->log(spdlog::source_loc{__FILE__, __LINE__, "pkt_init"}, spdlog::level::info, "model loaded in {} ms",
                  now_ms() - start);
    return ctx.release();
  }, set_last_error, "unknown C++ exception in pkt_init");
}

int32_t pkt_transcribe_pcm_f32_with_hotwords(pkt_context* ctx, const float* pcm, int32_t n_samples,
                                             int32_t sample_rate, const pkt_hotword_boost* boost,
                                             pkt_result* out) {
  // Nothing here locks the context, and run_encoder writes its cache and output, so one context
  // serves one call at a time. The result is -1 for bad arguments or a failed step and -2 when the
  // token array cannot be allocated.
  if (!ctx || !pcm || !out || n_samples <= 0 || !ctx->decoder.decoder) return -1;
  vx_log::InferenceScope scope("parakeet", "transcribe_pcm_f32_with_hotwords");
  return vx_common::guard_c_call<int32_t>(-1, [&]() -> int32_t {
    const int64_t t0 = now_ms();
    const int64_t padded = padded_length(n_samples);
    check_pcm(pcm, padded, sample_rate);
    // Refuses overlong audio before any features are computed. The limit is 39992 feature frames,
    // so the longest input is 781 blocks (6397952 samples, 39988 frames), just under 400 s.
    check_encoder_length(feature_frames(padded));
    std::vector<float> buffer;
    const float* samples = pcm;
    // Audio that already fills whole blocks is used in place. Otherwise 20000 samples, say, become
    // 24576 with a tail of zeros, and the decoder later walks over the encoder frames of that tail
    // as well.
    if (padded != n_samples) {
      buffer.assign(static_cast<size_t>(padded), 0.0f);
      std::copy(pcm, pcm + n_samples, buffer.begin());
      samples = buffer.data();
    }
    const Features f = parakeet_features(samples, padded, sample_rate);
    const int64_t t1 = now_ms();
    if (f.mel.empty() || f.n_frames < 1) return -1;
    if (run_encoder(ctx, f.mel.data(), f.n_frames) != 0) return -1;
    const int64_t t2 = now_ms();
    const std::vector<int32_t> ids =
        tdt_decode_tokens(ctx->decoder, ctx->encoder_out.data(), ctx->encoder_frames, ctx->encoder_dim, boost);
    const int64_t t3 = now_ms();
    if (logger()->should_log(spdlog::level::info))
      logger()->info(
          "timing (transcribe_pcm_f32_with_hotwords, {:.1f} s audio, {} frames): preprocess={} ms, encoder={} ms, "
          "decoder={} ms, total={} ms",
          static_cast<float>(n_samples) / static_cast<float>(sample_rate), f.n_frames, t1 - t0, t2 - t1, t3 - t2,
          t3 - t0);
    // Filled last: after any earlier failure the caller's result is still as it was passed in.
    if (!fill_result(ids, out)) return -2;
    return 0;
  }, set_last_error, "unknown C++ exception in pkt_transcribe_pcm_f32_with_hotwords");
}

int32_t pkt_transcribe_pcm_f32_batch_with_hotwords(pkt_context* ctx, const float* const* pcm_list,
                                                   const int32_t* lengths, int32_t count, int32_t sample_rate,
                                                   const pkt_hotword_boost* const* boosts, pkt_result* results) {
  if (!ctx || !results || !lengths || !pcm_list || count < 1 || !ctx->decoder.decoder) return -1;
  for (int32_t i = 0; i < count; ++i) {
    // Every slot is cleared before the guarded part starts, so reset_all meets only null pointers
    // or arrays allocated by this call.
    results[i].tokens = nullptr;
    results[i].n_tokens = 0;
    if (!pcm_list[i] || lengths[i] < 1) {
      set_last_error(fmt::format("pcm_list[{}] is null or empty", i));
      return -1;
    }
  }
  vx_log::InferenceScope scope("parakeet", "transcribe_pcm_f32_batch_with_hotwords");
  auto reset_all = [&] {
    for (int32_t i = 0; i < count; ++i) pkt_free_result(&results[i]);
  };
  return vx_common::guard_c_call<int32_t>(-1, [&]() -> int32_t {
    const int64_t t0 = now_ms();
    int64_t u = 0;
    // All utterances share the padded length of the longest: 5000 and 20000 samples both run at
    // 24576, which is 154 feature frames.
    for (int32_t i = 0; i < count; ++i) u = std::max(u, padded_length(lengths[i]));
    check_pcm(pcm_list[0], u, sample_rate);
    check_encoder_length(feature_frames(u));

    std::vector<int32_t> valid(static_cast<size_t>(count));
    std::vector<Features> feats(static_cast<size_t>(count));
    std::vector<float> buffer(static_cast<size_t>(u));
    for (int32_t i = 0; i < count; ++i) {
      // Frames of the real audio without padding, kept to bound the decoding further down.
      valid[static_cast<size_t>(i)] = feature_frames(lengths[i]);
      // The buffer is shared, so without this a short utterance would carry the end of a longer
      // one before it.
      std::fill(buffer.begin(), buffer.end(), 0.0f);
      std::copy(pcm_list[i], pcm_list[i] + lengths[i], buffer.begin());
      feats[static_cast<size_t>(i)] = parakeet_features(buffer.data(), u, sample_rate);
    }
    int32_t n_frames = 0;
    std::vector<const float*> ptrs;
    for (const Features& f : feats) {
      n_frames = std::max(n_frames, f.n_frames);
      // Points into feats, which must stay unchanged until the encoder has run.
      ptrs.push_back(f.mel.data());
    }
    const int64_t t1 = now_ms();

    int32_t tp = 0, d = 0;
    const std::vector<float> enc = run_encoder_batch_graph(ctx->batch_cache, ctx->encoder, ptrs.data(),
                                                           ctx->encoder.hp.n_mels, n_frames, count,
                                                           ctx->encoder_backend, tp, d);
    const int64_t t2 = now_ms();

    for (int32_t k = 0; k < count; ++k) {
      // Maps real feature frames to encoder frames, one for every eight begun, so the decoder
      // skips the padding. For 5000 samples in a batch padded to 24576, valid is 32 and w is 31 /
      // 8 + 1 = 4 of the 20 frames.
      const int32_t w = std::min((valid[static_cast<size_t>(k)] - 1) / 8 + 1, tp);
      const pkt_hotword_boost* boost = boosts ? boosts[k] : nullptr;
      const std::vector<int32_t> ids = tdt_decode_tokens(
          ctx->decoder, enc.data() + static_cast<size_t>(k) * static_cast<size_t>(tp) * static_cast<size_t>(d), w,
          d, boost);
      if (!fill_result(ids, &results[k])) {
        // This path returns instead of throwing, so the error handler does not run. Slot k was
        // left empty by fill_result and the later ones are not filled yet.
        for (int32_t j = 0; j < k; ++j) pkt_free_result(&results[j]);
        set_last_error("malloc failed");
        return -2;
      }
    }
    const int64_t t3 = now_ms();
    if (logger()->should_log(spdlog::level::info)) {
      float total = 0.0f;
      for (int32_t i = 0; i < count; ++i) total += static_cast<float>(lengths[i]) / static_cast<float>(sample_rate);
      logger()->info(
          "timing (transcribe_pcm_f32_batch_with_hotwords, B={}, {:.1f} s total audio): preprocess={} ms, "
          "encoder={} ms, decoder={} ms, total={} ms",
          count, total, t1 - t0, t2 - t1, t3 - t2, t3 - t0);
    }
    return 0;
  }, [&](const char* what) {
    // If decoding throws at the third utterance, the first two results are freed and nulled, so
    // the caller never receives part of a batch.
    reset_all();
    set_last_error(what);
  }, "unknown C++ exception in pkt_transcribe_pcm_f32_batch_with_hotwords");
}

int32_t pkt_warmup(pkt_context* ctx, int32_t n) {
  if (!ctx || n <= 0) return -1;
  return vx_common::guard_c_call<int32_t>(-1, [&]() -> int32_t {
    // The longest first: the shorter graphs fit in the buffer it sized, so
    // the encoder keeps them all.
    for (int32_t i = n - 1; i >= 0; --i) {
      // For n = 3 the runs take 24576, 16384 and 8192 samples, the same lengths
      // pkt_transcribe_pcm_f32_with_hotwords pads to, so its graphs are ready. The decoder and the
      // batch cache are not touched.
      const std::vector<float> zeros(static_cast<size_t>(i + 1) * kPadMultiple, 0.0f);
      const Features f = parakeet_features(zeros.data(), static_cast<int64_t>(zeros.size()), kSampleRate);
      if (run_encoder(ctx, f.mel.data(), f.n_frames) != 0) return -1;
    }
    return 0;
  }, set_last_error, "unknown C++ exception in pkt_warmup");
}

pkt_hotword_boost* pkt_build_hotword_boost(pkt_context* ctx, const int32_t* const* token_lists,
                                           const int32_t* lengths, int32_t count,
                                           const pkt_hotword_boost_params* params) {
  if (!ctx || count < 0) return nullptr;
  // These cases, like lists that are all null or empty, return null and leave the last error
  // alone. A failed build also returns null but sets it.
  if (count == 0 || !token_lists || !lengths || !params) return nullptr;
  std::vector<std::vector<int32_t>> lists;
  for (int32_t i = 0; i < count; ++i)
    if (token_lists[i] && lengths[i] >= 1) lists.emplace_back(token_lists[i], token_lists[i] + lengths[i]);
  if (lists.empty()) return nullptr;
  return vx_common::guard_c_call<pkt_hotword_boost*>(nullptr, [&]() -> pkt_hotword_boost* {
    auto boost = std::make_unique<pkt_hotword_boost>();
    if (!ctx->decoder.decoder) throw std::runtime_error("Decoder not initialized");
    // The vocabulary size comes from the loaded decoder, so a boost belongs to models with that
    // vocabulary.
    hotword_boost_build(*boost, lists, ctx->decoder.decoder->vocab_size(), *params);
    return boost.release();
  }, set_last_error, "unknown C++ exception in pkt_build_hotword_boost");
}

void pkt_free_hotword_boost(pkt_hotword_boost* boost) { delete boost; }

void pkt_free_result(pkt_result* result) {
  if (!result) return;
  // free accepts null, and the fields are reset after it, so freeing the same result twice does
  // nothing the second time.
  std::free(result->tokens);
  result->tokens = nullptr;
  result->n_tokens = 0;
}

void pkt_free(pkt_context* ctx) { delete ctx; }

const char* pkt_last_error(void) { return t_last_error.empty() ? nullptr : t_last_error.c_str(); }

}  // extern "C"
