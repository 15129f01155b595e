// The C interface: argument checks, the per-thread last error, timing logs
// and inference scopes around the model of wc_model.hpp.
#include <chrono>
#include <string>

#include <spdlog/spdlog.h>

#include "vx_common/c_boundary.hpp"
#include "vx_log.h"
#include "wc_model.hpp"
#include "whisper_classifier.h"

// Owns the loaded model and a copy of its backend's name, so the name and label pointers handed
// out by the functions below stay valid until whisper_classifier_context_free deletes the context.
struct WhisperClassifierContext {
  std::unique_ptr<whisper_classifier::Model> model;
  std::string backend_name;
};

namespace {

// Each thread has its own string, so a failure on one thread does not overwrite the message
// another is about to read.
thread_local std::string t_last_error;

// Called first by the create, name, label and infer functions, so after a successful call no older
// message is left. The sample-rate, label-count and free functions do not call it and leave an
// earlier error standing.
void clear_error() { t_last_error.clear(); }
void set_error(std::string e) { t_last_error = std::move(e); }

spdlog::logger* logger() { return vx_log::get_logger("whisper-classifier"); }

// Taken from the steady clock, so only differences between two calls have a meaning; changes of
// the system time do not affect them.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Starts from the defaults and overrides only what the caller really set: null params, a null or
// empty backend and a thread count of 0 or less each keep the default. With n_threads = 4 the
// result is 4, with -1 it is the hardware count.
whisper_classifier::Options options_from(const WhisperClassifierParams* params) {
  whisper_classifier::Options o;
  o.n_threads = whisper_classifier::hardware_threads();
  if (params != nullptr) {
    if (params->backend != nullptr && params->backend[0] != '\0') o.backend = params->backend;
    if (params->n_threads >= 1) o.n_threads = params->n_threads;
  }
  return o;
}

WhisperClassifierContext* make_context(std::unique_ptr<whisper_classifier::Model> model) {
  auto ctx = std::make_unique<WhisperClassifierContext>();
  // The name has to be read before the move on the next line, which leaves `model` null.
  ctx->backend_name = ggml_backend_name(model->backend);
  ctx->model = std::move(model);
  // From here the context is a raw pointer that the caller has to free.
  return ctx.release();
}

}  // namespace

extern "C" {

// Checks the path, loads the model and wraps it in a context. Failures inside the lambda end as a
// null return, with set_error receiving the message.
WhisperClassifierContext* whisper_classifier_context_create(const char* model_path,
                                                            const WhisperClassifierParams* params) {
  clear_error();
  return vx_common::guard_c_call<WhisperClassifierContext*>(nullptr, [&]() -> WhisperClassifierContext* {
    if (model_path == nullptr || model_path[0] == '\0') {
      set_error("model path is required");
      return nullptr;
    }
    const int64_t t0 = now_ms();
    auto model = whisper_classifier::load_model_file(model_path, options_from(params));
    WhisperClassifierContext* ctx = make_context(std::move(model));
    // ctx has no owning pointer at this point, so an exception from the logging call would leak
    // the whole model. It is freed here, and the rethrow lets the guard report the failure as it
    // does any other.
    try {
      logger()->info("model loaded in {} ms", now_ms() - t0);
    } catch (...) {
      whisper_classifier_context_free(ctx);
      throw;
    }
    return ctx;
  }, set_error);
}

WhisperClassifierContext* whisper_classifier_context_create_from_buffer(const void* data, size_t size,
                                                                        const WhisperClassifierParams* params) {
  clear_error();
  return vx_common::guard_c_call<WhisperClassifierContext*>(nullptr, [&]() -> WhisperClassifierContext* {
    if (data == nullptr || size == 0) {
      set_error("buffer is null or empty");
      return nullptr;
    }
    const int64_t t0 = now_ms();
    auto model = whisper_classifier::load_model_buffer(data, size, options_from(params));
    WhisperClassifierContext* ctx = make_context(std::move(model));
    try {
      logger()->info("model loaded from buffer ({} bytes) in {} ms", size, now_ms() - t0);
    } catch (...) {
      // Same duty as in the file variant: release the raw context before the exception leaves the
      // lambda.
      whisper_classifier_context_free(ctx);
      throw;
    }
    return ctx;
  }, set_error);
}

// Deleting a null pointer does nothing, so null needs no check. A failure here is dropped and not
// recorded as the last error.
void whisper_classifier_context_free(WhisperClassifierContext* ctx) {
  vx_common::guard_c_call_void([&] { delete ctx; }, vx_common::ignore_failure);
}

const char* whisper_classifier_context_name(const WhisperClassifierContext* ctx) {
  clear_error();
  if (ctx == nullptr) {
    set_error("context is null");
    return nullptr;
  }
  return ctx->backend_name.c_str();
}

int32_t whisper_classifier_sample_rate(const WhisperClassifierContext* ctx) {
  return ctx == nullptr ? 0 : ctx->model->hp.sample_rate;
}

size_t whisper_classifier_num_labels(const WhisperClassifierContext* ctx) {
  return ctx == nullptr ? 0 : ctx->model->labels.size();
}

const char* whisper_classifier_label(const WhisperClassifierContext* ctx, size_t index) {
  clear_error();
  if (ctx == nullptr) {
    set_error("context is null");
    return nullptr;
  }
  // The index is unsigned, so this one comparison covers the whole range: with 3 labels, 0 to 2
  // pass, and a -1 converted by the caller becomes a huge value and is refused.
  if (index >= ctx->model->labels.size()) {
    set_error("label index out of range");
    return nullptr;
  }
  return ctx->model->labels[index].c_str();
}

int32_t whisper_classifier_infer_logits_from_pcm_f32(WhisperClassifierContext* ctx, const float* pcm,
                                                     size_t n_samples, int32_t sample_rate, float* logits_out,
                                                     size_t logits_capacity) {
  clear_error();
  // A null pcm is accepted together with n_samples 0, which stands for an empty waveform;
  // compute_features applies the same rule.
  if (ctx == nullptr || logits_out == nullptr || (pcm == nullptr && n_samples > 0)) {
    set_error("invalid null argument");
    return -1;
  }
  return vx_common::guard_c_call<int32_t>(-1, [&]() -> int32_t {
    vx_log::InferenceScope scope("whisper_classifier", "infer_logits_from_pcm_f32");
    whisper_classifier::Model& m = *ctx->model;
    const int64_t t0 = now_ms();
    std::vector<float> features = whisper_classifier::compute_features(m, pcm, n_samples, sample_rate);
    const int64_t t1 = now_ms();
    std::vector<float> logits = whisper_classifier::run_single(m, features);
    const int64_t t2 = now_ms();
    // The needed size is taken from the result itself, so this check comes after the model has
    // run. On failure nothing has been written to logits_out.
    if (logits_capacity < logits.size()) {
      set_error("output logits buffer is too small");
      return -1;
    }
    std::copy(logits.begin(), logits.end(), logits_out);
    logger()->info("infer_logits_pcm_f32 ({:.1f} s): mel={} ms  infer={} ms  total={} ms",
                   static_cast<float>(n_samples) / static_cast<float>(m.hp.sample_rate), t1 - t0, t2 - t1, t2 - t0);
    return 0;
  }, set_error);
}

int32_t whisper_classifier_infer_logits_batch_from_pcm_f32(WhisperClassifierContext* ctx, const float* const* pcm,
                                                           const size_t* n_samples, int32_t batch_size,
                                                           int32_t sample_rate, float* logits_out,
                                                           size_t logits_capacity) {
  clear_error();
  if (ctx == nullptr || pcm == nullptr || n_samples == nullptr || logits_out == nullptr) {
    set_error("invalid null argument");
    return -1;
  }
  if (batch_size < 1) {
    set_error("batch_size must be >= 1");
    return -1;
  }
  return vx_common::guard_c_call<int32_t>(-1, [&]() -> int32_t {
    vx_log::InferenceScope scope("whisper_classifier", "infer_logits_batch_from_pcm_f32");
    whisper_classifier::Model& m = *ctx->model;
    const size_t L = m.labels.size();
    // Checked before any features are computed, so a short buffer costs no inference. With 3
    // labels and 4 inputs the capacity must be at least 12.
    if (L * static_cast<size_t>(batch_size) > logits_capacity) {
      set_error("output logits buffer is too small for batch");
      return -1;
    }
    const int64_t t0 = now_ms();
    std::vector<std::vector<float>> features;
    features.reserve(static_cast<size_t>(batch_size));
    // Inputs are processed one after another. A bad one, such as a null pcm[i] with a nonzero
    // length, throws and fails the whole batch; logits_out is untouched, since the copy comes only
    // after run_batch.
    for (int32_t i = 0; i < batch_size; ++i)
      features.push_back(whisper_classifier::compute_features(m, pcm[i], n_samples[i], sample_rate));
    const int64_t t1 = now_ms();
    std::vector<float> logits = whisper_classifier::run_batch(m, features);
    const int64_t t2 = now_ms();
    std::copy(logits.begin(), logits.end(), logits_out);
    logger()->info("infer_batch_pcm_f32 (batch={}): mel={} ms  infer={} ms  total={} ms", batch_size, t1 - t0,
                   t2 - t1, t2 - t0);
    return 0;
  }, set_error);
}

// Does not clear the message, so it can be read repeatedly. The pointer refers to the thread's own
// string, which the next clear_error or set_error on this thread changes.
const char* whisper_classifier_last_error(void) { return t_last_error.c_str(); }

}  // extern "C"
