// The flat C interface: argument checks, per-handle last error, output
// texts, inference scopes. No exception crosses it.
#include "qwen3_asr.h"

#include <cstring>
#include <new>
#include <utility>

#include "qwen3_asr_model.hpp"
#include "vx_common/c_boundary.hpp"
#include "vx_log.h"

namespace {

using qwen3_asr::TranscribeParams;
using qwen3_asr::TranscriptionResult;

constexpr const char* kUnknown = "unknown qwen3-asr failure";

// Returns a NUL-terminated copy that the caller owns, or null when memory runs out. It comes from
// new[], so it has to go back through qwen3_asr_free_text, not free().
char* copy_text(const std::string& s) {
  char* out = new (std::nothrow) char[s.size() + 1];
  if (!out) return nullptr;
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

void fill_stats(Qwen3AsrStats* st, const TranscriptionResult& r) {
  if (!st) return;
  *st = Qwen3AsrStats{r.reserved_ms, r.mel_ms, r.encode_ms, r.decode_ms, r.total_ms,
                      static_cast<int64_t>(r.tokens.size())};
}

// Prefers the text of this result and falls back to the model's last error when the result carries
// none, so a failed call still gets an explanation.
const std::string& result_error(const qwen3_asr_handle* h, const TranscriptionResult& r) {
  return r.error.empty() ? h->model.error : r.error;
}

// Runs body; what it throws becomes the handle's last error and false.
template <typename F>
bool guarded(qwen3_asr_handle* h, F&& body) noexcept {
  return vx_common::guard_c_call(
      false, std::forward<F>(body), [h](const char* what) { h->model.last_error = what; }, kUnknown);
}

}  // namespace

extern "C" {

// Null is the only failure signal here: without a handle there is no place to store a message.
qwen3_asr_handle* qwen3_asr_create(void) {
  return vx_common::guard_c_call<qwen3_asr_handle*>(
      nullptr, [] { return new (std::nothrow) qwen3_asr_handle(); }, vx_common::ignore_failure);
}

// Null is accepted, as delete ignores it. Texts handed out earlier are separate allocations and
// still need qwen3_asr_free_text.
void qwen3_asr_free(qwen3_asr_handle* handle) { delete handle; }

bool qwen3_asr_load_model(qwen3_asr_handle* h, const char* path) {
  if (!h) return false;
  return guarded(h, [&] {
    if (!path) {
      h->model.last_error = "model_path is null";
      return false;
    }
    if (!h->model.load_model(path)) {
      // The model writes its own `error`; C callers read `last_error`. Each failing path copies
      // one to the other, and success clears last_error.
      h->model.last_error = h->model.error;
      return false;
    }
    h->model.last_error.clear();
    return true;
  });
}

bool qwen3_asr_transcribe_pcmf32(qwen3_asr_handle* h, const float* samples, int32_t n_samples,
                                 const Qwen3AsrParams* params, char** out_text, Qwen3AsrStats* stats) {
  if (!h) return false;
  return guarded(h, [&] {
    if (!samples) {
      h->model.last_error = "samples is null";
      return false;
    }
    // Must come before the cast to size_t below, where a negative count would become an enormous
    // length.
    if (n_samples < 1) {
      h->model.last_error = "n_samples must be > 0";
      return false;
    }
    if (!out_text) {
      h->model.last_error = "out pointer is null";
      return false;
    }
    *out_text = nullptr;
    vx_log::InferenceScope scope("qwen3_asr", "transcribe_pcmf32");
    const TranscribeParams p = TranscribeParams::from(params);
    const TranscriptionResult r = h->model.transcribe(samples, static_cast<size_t>(n_samples), p);
    if (!r.ok) {
      h->model.last_error = result_error(h, r);
      return false;
    }
    // The text is copied before the stats are filled, so a failed allocation leaves both outputs
    // without a result.
    char* text = copy_text(r.text);
    if (!text) {
      h->model.last_error = "failed to allocate output text";
      return false;
    }
    *out_text = text;
    fill_stats(stats, r);
    h->model.last_error.clear();
    return true;
  });
}

bool qwen3_asr_transcribe_batch_pcmf32(qwen3_asr_handle* h, const float* const* samples_list,
                                       const int32_t* n_samples_list, int32_t count, const Qwen3AsrParams* params,
                                       char** out_texts, Qwen3AsrStats* stats) {
  if (!h) return false;
  return guarded(h, [&] {
    if (!samples_list || !n_samples_list || !out_texts || count <= 0) {
      h->model.last_error = "invalid arguments";
      return false;
    }
    // Clears each output slot before checking its input, so that once this loop has passed, every
    // slot is null. The clean-up further down relies on that.
    for (int32_t i = 0; i < count; ++i) {
      out_texts[i] = nullptr;
      if (!samples_list[i] || n_samples_list[i] <= 0) {
        h->model.last_error = "samples_list[" + std::to_string(i) + "] is null or empty";
        return false;
      }
    }
    vx_log::InferenceScope scope("qwen3_asr", "transcribe_batch_pcmf32");
    const TranscribeParams p = TranscribeParams::from(params);
    std::vector<const float*> ptrs(samples_list, samples_list + count);
    // Widens the counts from int32_t to size_t; the loop above has already refused zero and
    // negative ones.
    std::vector<size_t> lengths(n_samples_list, n_samples_list + count);
    const std::vector<TranscriptionResult> rs = h->model.transcribe_batch(ptrs, lengths, p);
    // The loop below indexes rs up to count, so a result list of another size has to be refused
    // first.
    if (rs.size() != static_cast<size_t>(count)) {
      h->model.last_error = "transcribe_batch returned wrong number of results";
      return false;
    }
    // All or nothing: one failed lane fails the call. With count 3 and lane 1 failing, the text of
    // lane 0 is freed and its slot nulled, while slots 1 and 2 are still null. The stats of lane 0
    // may already have been written.
    for (int32_t j = 0; j < count; ++j) {
      char* text = rs[j].ok ? copy_text(rs[j].text) : nullptr;
      if (!text) {
        h->model.last_error = rs[j].ok ? "failed to allocate output text" : result_error(h, rs[j]);
        for (int32_t i = 0; i < j; ++i) {
          delete[] out_texts[i];
          out_texts[i] = nullptr;
        }
        return false;
      }
      out_texts[j] = text;
      if (stats) fill_stats(&stats[j], rs[j]);
    }
    h->model.last_error.clear();
    return true;
  });
}

void qwen3_asr_set_abort_callback(qwen3_asr_handle* h, qwen3_asr_abort_callback callback, void* user_data) {
  if (!h) return;
  // Removing the callback also drops user_data, so no pointer to the caller's data is kept without
  // a use.
  h->model.set_abort_callback(callback, callback ? user_data : nullptr);
}

bool qwen3_asr_warmup(qwen3_asr_handle* h, int32_t max_buckets) {
  if (!h) return false;
  return guarded(h, [&] {
    if (max_buckets <= 0) {
      h->model.last_error = "max_buckets must be > 0";
      return false;
    }
    h->model.last_error.clear();
    if (!h->model.warmup(max_buckets)) {
      h->model.last_error = h->model.error;
      return false;
    }
    return true;
  });
}

// The pointer refers to the handle's own string: it is valid until the next call that changes the
// error or until the handle is freed, and the caller must not free it. An empty text means that no
// error is recorded.
const char* qwen3_asr_last_error(const qwen3_asr_handle* h) {
  if (!h) return "handle is null";
  return h->model.last_error.c_str();
}

void qwen3_asr_free_text(char* text) { delete[] text; }

}  // extern "C"
