// The handle's model load and the flat C interface over it.
#include <algorithm>
#include <cstdlib>
#include <thread>

#include <ggml-cpu.h>
#include <cstring>
#include <new>

#include "gliner_internal.h"
#include "vx_common/c_boundary.hpp"
#include "vx_log.h"

namespace {

// Only the first device of the type is tried: if it fails to start, the result is null even when
// another one exists.
ggml_backend_t start_first_device(enum ggml_backend_dev_type type) {
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    if (ggml_backend_dev_type(dev) == type) return ggml_backend_dev_init(dev, nullptr);
  }
  return nullptr;
}

// Uses malloc rather than new because the copy is handed to the C caller's record, which is
// released with free. Null means that memory ran out.
char* copy_string(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// Leaves the record empty, so a second call on it does nothing. It also works on a half-filled
// list, because entities come zeroed from calloc and free accepts null.
void free_text_result(GlinerTextResult* r) {
  if (r->entities != nullptr) {
    for (int32_t k = 0; k < r->count; ++k) {
      std::free(r->entities[k].text);
      std::free(r->entities[k].label);
      r->entities[k].text = nullptr;
      r->entities[k].label = nullptr;
    }
    std::free(r->entities);
  }
  r->entities = nullptr;
  r->count = 0;
}

}  // namespace

Gliner::~Gliner() { release(); }

// The order matters: the span head and the encoder use tensors of the loader, and all of them use
// the backends, so the backends go after them. Without a GPU both backend pointers are the same
// object, which must be freed once. The thread pool goes after the backend it was attached to.
// Calling this on an empty handle is harmless.
void Gliner::release() {
  span_head.reset();
  encoder.reset();
  tokenizer.reset();
  loader.reset();
  if (fallback && fallback != primary) ggml_backend_free(fallback);
  if (primary) ggml_backend_free(primary);
  primary = fallback = nullptr;
  cpu_pool.reset();
  backend_name.clear();
}

// Leaves the handle either fully loaded or empty, since every failure returned here goes through
// fail, which releases the parts built so far.
bool Gliner::load(const std::string& path, std::string* error_out) {
  error.clear();
  // A second load replaces the first model entirely.
  release();
  // The text is copied before release, which destroys the objects it can come from, such as the
  // tokenizer.
  auto fail = [&](const std::string& e) {
    error = e;
    *error_out = e;
    release();
    return false;
  };
  // A GPU is preferred; a missing GPU, or one that does not start, leads to the CPU and is not an
  // error.
  primary = start_first_device(GGML_BACKEND_DEVICE_TYPE_GPU);
  if (primary == nullptr) primary = start_first_device(GGML_BACKEND_DEVICE_TYPE_CPU);
  if (primary == nullptr) return fail("ggml_backend_init_by_type(CPU) failed (no GPU either)");
  if (ggml_backend_dev_type(ggml_backend_get_device(primary)) == GGML_BACKEND_DEVICE_TYPE_CPU) {
    // Equal pointers tell Encoder::init to schedule on one backend, and release to free only one.
    fallback = primary;
  } else {
    fallback = start_first_device(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (fallback == nullptr) return fail("ggml_backend_init_by_type(CPU) failed (needed as sched fallback)");
  }
  std::string err;
  loader = std::make_unique<gliner::GgufLoader>();
  // The loader stays a member after this call because the encoder keeps pointers to its
  // hyperparameters and tensors.
  if (!loader->load(path, primary, &err)) return fail(err);
  const gliner::Hparams& hp = loader->hparams();
  tokenizer = gliner::gliner_tokenizer_load(hp, loader->spm_model(), loader->word_bitmap(), loader->ws_bitmap());
  if (!tokenizer->ok()) return fail(tokenizer->error());
  encoder = std::make_unique<gliner::Encoder>();
  if (!encoder->init(*loader, primary, fallback, &err)) return fail(err);
  span_head = std::make_unique<gliner::SpanHead>();
  if (!span_head->init(*loader, primary, fallback, &err)) return fail(err);
  // Every id the prompts can hold must be a row of the embedding table.
  const int64_t rows = encoder->vocab_rows();
  // Encoder::forward_batch refuses a whole batch that holds an id beyond the table, so a
  // mismatched model is turned down here, at load time, instead of at prediction.
  for (int32_t id : {hp.cls_token, hp.ent_token, hp.sep_token, hp.text_sep_token, hp.pad_token})
    if (id >= rows)
      return fail("special token id " + std::to_string(id) + " is outside the token embedding table (" +
                  std::to_string(rows) + " rows)");
  // Equality is allowed: with 100 pieces and 100 rows the highest piece id is 99.
  if (tokenizer->piece_count() > rows)
    return fail("the SentencePiece model has " + std::to_string(tokenizer->piece_count()) +
                " pieces, more than the token embedding table's " + std::to_string(rows) + " rows");
  backend_name = ggml_backend_name(primary);
  // release dropped the pool, so the stored thread setting has to be applied again to the new CPU
  // backend.
  set_threads(n_threads);
  return true;
}

void Gliner::set_threads(int n) {
  // Keeps the request rather than the resolved count, so that 0 or less still means the default at
  // the next load.
  n_threads = n;
  // By default the recogniser, which runs beside dictation in the
  // background, takes no more than ggml's default of 4 threads.
  const unsigned hc = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when the number is unknown, which is taken as 4. By default 2
  // cores give 2 threads and 16 cores give 4.
  const int count = n > 0 ? n : static_cast<int>(std::min(4u, hc == 0 ? 4u : hc));
  // The CPU backend is the fallback (the primary one too without a GPU).
  cpu_pool.attach(fallback, count, vx_common::PoolWait::Sleep);
}

extern "C" {

Gliner* gliner_create(void) { return new (std::nothrow) Gliner(); }

void gliner_free(Gliner* g) { delete g; }

int32_t gliner_load_model(Gliner* g, const char* gguf_path) {
  if (g == nullptr) return 0;
  vx_log::InferenceScope scope("gliner", "load_model");
  g->api_error.clear();
  if (gguf_path == nullptr) {
    g->api_error = "gguf_path is NULL";
    return 0;
  }
  // Exceptions must not cross into C callers. The guard turns one into the return value 0 and
  // passes its details to the second function, which sets the error text.
  return vx_common::guard_c_call(int32_t{0}, [&]() -> int32_t {
    std::string err;
    if (!g->load(gguf_path, &err)) {
      g->api_error = err.empty() ? "init failed" : err;
      return 0;
    }
    return 1;
  }, [&](const vx_common::CallFailure& f) {
    // An exception bypasses the fail path of load, so the partly built model is released here.
    g->release();
    if (f.out_of_memory)
      g->api_error = "out of memory while loading the model";
    else
      g->api_error = std::string("init failed: ") + f.message;
  });
}

const char* gliner_last_error(const Gliner* g) { return g ? g->api_error.c_str() : ""; }

const char* gliner_backend_name(const Gliner* g) { return g ? g->backend_name.c_str() : ""; }

void gliner_free_batch_result(GlinerBatchResult* batch) {
  if (batch == nullptr) return;
  if (batch->results != nullptr) {
    // Works on a partly filled batch too: texts that were not reached are still zeroed and count
    // as empty.
    for (int32_t i = 0; i < batch->count; ++i) free_text_result(&batch->results[i]);
    std::free(batch->results);
  }
  batch->results = nullptr;
  batch->count = 0;
}

int32_t gliner_predict_entities_batch(Gliner* g, const char* const* texts, int32_t n_texts,
                                      const char* const* labels, int32_t n_labels, const GlinerOptions* options,
                                      GlinerBatchResult* out_batch, GlinerBatchStats* stats) {
  if (g == nullptr) return 0;
  vx_log::InferenceScope scope("gliner", "predict_entities_batch");
  g->api_error.clear();
  if (out_batch == nullptr) {
    g->api_error = "out_batch must be non-NULL";
    return 0;
  }
  // Emptied before any other check, so that every later failure leaves a record that can be freed.
  // Earlier contents are overwritten, not released, so a caller reusing a record must free it
  // first.
  out_batch->results = nullptr;
  out_batch->count = 0;
  if (n_texts < 0 || (texts == nullptr && n_texts > 0)) {
    g->api_error = "texts array invalid";
    return 0;
  }
  if (n_labels < 0 || (labels == nullptr && n_labels > 0)) {
    g->api_error = "labels array invalid";
    return 0;
  }
  return vx_common::guard_c_call(int32_t{0}, [&]() -> int32_t {
    std::vector<std::string> text_list, label_list;
    for (int32_t i = 0; i < n_texts; ++i) {
      if (texts[i] == nullptr) {
        g->api_error = "texts[" + std::to_string(i) + "] is NULL";
        return 0;
      }
      text_list.emplace_back(texts[i]);
    }
    for (int32_t i = 0; i < n_labels; ++i) {
      if (labels[i] == nullptr) {
        g->api_error = "labels[" + std::to_string(i) + "] is NULL";
        return 0;
      }
      label_list.emplace_back(labels[i]);
    }
    const float threshold = options ? options->threshold : 0.5f;
    // Masking with 1 means that a flag byte of 2 counts as off.
    const bool flat = options ? (options->flat_spans & 1) != 0 : true;
    const bool multi = options ? (options->multi_label & 1) != 0 : false;
    GlinerBatchStats local{};
    const auto found = g->predict_batch(text_list, label_list, flat, multi, threshold, &local);
    // predict_batch reports failure through the handle's error text, so this is checked before its
    // result is used.
    if (!g->error.empty()) {
      g->api_error = g->error;
      return 0;
    }
    if (found.size() != text_list.size()) {
      g->api_error = "predict_entities_batch size mismatch";
      return 0;
    }
    // Without texts the call succeeds with results left NULL. Going on would request zero bytes
    // from calloc, which may return NULL and look like an allocation failure.
    if (text_list.empty()) {
      if (stats) *stats = local;
      return 1;
    }
    auto* per_text = static_cast<GlinerTextResult*>(std::calloc(text_list.size(), sizeof(GlinerTextResult)));
    if (per_text == nullptr) {
      g->api_error = "per_text allocation failed";
      return 0;
    }
    // Published before it is filled, so that the failure paths below and the exception handler can
    // free whatever has been built.
    out_batch->results = per_text;
    out_batch->count = n_texts;
    for (size_t i = 0; i < found.size(); ++i) {
      const auto& list = found[i];
      GlinerTextResult& r = per_text[i];
      if (list.empty()) continue;
      r.entities = static_cast<GlinerEntity*>(std::calloc(list.size(), sizeof(GlinerEntity)));
      if (r.entities == nullptr) {
        g->api_error = "out_entities allocation failed";
        gliner_free_batch_result(out_batch);
        return 0;
      }
      // Set before the strings are copied, so the cleanup visits every entity. If the second of
      // three fails, the third is still zeroed and freeing it does nothing.
      r.count = static_cast<int32_t>(list.size());
      for (size_t k = 0; k < list.size(); ++k) {
        GlinerEntity& e = r.entities[k];
        e.start = list[k].start;
        e.end = list[k].end;
        e.start_word = list[k].start_word;
        e.end_word = list[k].end_word;
        e.score = list[k].score;
        e.text = copy_string(list[k].text);
        e.label = copy_string(list[k].label);
        if (e.text == nullptr || e.label == nullptr) {
          g->api_error = "entity string allocation failed";
          // Every string is nulled as it is freed, so freeing the whole
          // record afterwards touches none of them twice.
          free_text_result(&r);
          gliner_free_batch_result(out_batch);
          return 0;
        }
      }
    }
    // Written only once nothing can fail any more, which keeps the caller's stats untouched on
    // failure.
    if (stats) *stats = local;
    return 1;
  }, [&](const vx_common::CallFailure& f) {
    gliner_free_batch_result(out_batch);
    if (f.out_of_memory)
      g->api_error = "out of memory during prediction";
    else
      g->api_error = std::string("prediction failed: ") + f.message;
  });
}

}  // extern "C"
