/*
 * Tests the classifier's C interface, and a few internals behind it, on small model files written
 * for each test. Most tests follow one path: the fixture writes a model into a temporary
 * directory, a scoped wrapper creates a context from it, and the test compares logits or the last
 * error text. Numerical truth comes from a Python script run as a child process; the other
 * inference checks compare the library with itself. Metrics callbacks and the allocator hook are
 * set outside the context, so the tests that install them clear them again before they end.
 */
#include "whisper_classifier.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tiny_classifier.hpp"
#include "vx_log.h"
#include "wc_model.hpp"

namespace fs = std::filesystem;
using namespace wc_test;

namespace {

// A variable that is set but empty counts as set and gives an empty string; the fallback is for an
// absent one.
std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// Writes the raw floats with no header. The stream is a temporary, so the file is flushed and
// closed when the statement ends, before the reference process reads it.
void write_f32(const fs::path& p, const std::vector<float>& v) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

// Logits of the NumPy reference, one vector per waveform.
std::vector<std::vector<float>> reference_logits(const fs::path& model, const std::vector<fs::path>& inputs) {
  const std::string src = env_or("KAVLO_SOURCE_DIR", ".");
  const std::string build = env_or("KAVLO_BUILD_DIR", src + "/build");
  std::string cmd = "PYTHONPATH=" + build + "/_deps/llama.cpp/gguf-py /usr/bin/python3 " + src +
                    "/apps/vantro-models/cpp/whisper-classifier/test/reference_forward.py " + model.string();
  for (const auto& p : inputs) cmd += " " + p.string();
  std::string out;
  // A failure to start the process, or a script that prints nothing, is not reported here: it
  // shows up as missing rows, so callers must check the row count before indexing.
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  // Expects one line of whitespace-separated numbers per input, in the order of the paths on the
  // command line. Reading a row stops at the first text that is not a number.
  std::vector<std::vector<float>> rows;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream ls(line);
    std::vector<float> row;
    for (float v; ls >> v;) row.push_back(v);
    rows.push_back(row);
  }
  return rows;
}

// Two threads: the tiny graphs gain nothing from more, and spinning compute
// threads on a busy machine make each call slow.
const WhisperClassifierParams kTwoThreads{"auto", 2};

// Owns one context for a scope. Creation may fail and leave `ctx` null, so tests check it first;
// the destructor then passes null to the free function, which accepts it. The conversion operator
// lets the wrapper stand in for the raw pointer in C calls.
struct Ctx {
  WhisperClassifierContext* ctx = nullptr;
  explicit Ctx(const fs::path& p, const WhisperClassifierParams* params = &kTwoThreads)
      : ctx(whisper_classifier_context_create(p.c_str(), params)) {}
  ~Ctx() { whisper_classifier_context_free(ctx); }
  operator WhisperClassifierContext*() const { return ctx; }
};

// Uses EXPECT because ASSERT works only in functions returning void. After a failed call the test
// therefore goes on with whatever the buffer holds, which starts as zeros.
std::vector<float> infer(WhisperClassifierContext* ctx, const std::vector<float>& pcm) {
  std::vector<float> out(whisper_classifier_num_labels(ctx));
  EXPECT_EQ(whisper_classifier_infer_logits_from_pcm_f32(ctx, pcm.data(), pcm.size(), 16000, out.data(), out.size()),
            0)
      << whisper_classifier_last_error();
  return out;
}

// The size check must come first, since the loop indexes both vectors by the length of `got`. A
// failed ASSERT leaves this helper but not the test that called it.
void expect_near(const std::vector<float>& got, const std::vector<float>& want, float tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " logit " << i;
}

// Counts inference scopes through the metrics callbacks.
std::atomic<int> g_scope_count{0};
// Other models report through the same callbacks, so the name is compared before counting.
void count_cb(uint64_t, const char* model, const char*, void*) {
  if (std::string(model) == "whisper_classifier") ++g_scope_count;
}

// GoogleTest builds a new fixture for each test, so each has its own directory. Within a test, two
// models with the same name overwrite each other; pass a name when both files are needed.
class Classifier : public ::testing::Test {
 protected:
  kavlo::testing::TempDir dir;
  fs::path model(const TinySpec& s, const std::string& name = "m.gguf") {
    const fs::path p = dir / name;
    write_tiny_classifier(p.string(), s);
    return p;
  }
};

}  // namespace

TEST_F(Classifier, MatchesTheNumPyReferenceSingleAndBatch) {
  struct Case {
    const char* name;
    TinySpec spec;
    float tol;
  };
  // The tolerances allow for two implementations of the arithmetic, and are slightly wider where
  // weights are rounded to F16. Together the cases cover both heads, both weight types and two
  // depths.
  const std::vector<Case> cases = {
      {"mean pooling, F32 weights", TinySpec{false, GGML_TYPE_F32}, 2e-3f},
      {"attention pooling, F16 weights", TinySpec{true, GGML_TYPE_F16, 2, 7}, 3e-3f},
      {"mean pooling, F16 weights, one layer", TinySpec{false, GGML_TYPE_F16, 1, 3}, 3e-3f},
  };
  // A short input (zero-extended), one of exactly the window, a long one (cut).
  const std::vector<std::vector<float>> waves = {test_wave(300, 1), test_wave(kSamples, 2, 900.0f, 3100.0f),
                                                 test_wave(1500, 3, 250.0f, 5000.0f)};
  std::vector<fs::path> inputs;
  for (size_t i = 0; i < waves.size(); ++i) {
    inputs.push_back(dir / ("w" + std::to_string(i) + ".f32"));
    write_f32(inputs.back(), waves[i]);
  }
  for (const Case& c : cases) {
    // `c` is a reference into the vector, so the pointer difference is its index and the files
    // become m0.gguf, m1.gguf and m2.gguf.
    const fs::path p = model(c.spec, std::string("m") + std::to_string(&c - cases.data()) + ".gguf");
    auto ref = reference_logits(p, inputs);
    // Stops here when Python or its packages are not available, since ref[i] below would otherwise
    // read past the end.
    ASSERT_EQ(ref.size(), waves.size()) << c.name << ": the NumPy reference did not run";
    Ctx ctx(p);
    ASSERT_NE(ctx.ctx, nullptr) << whisper_classifier_last_error();
    const size_t L = whisper_classifier_num_labels(ctx);
    std::vector<std::vector<float>> single;
    for (size_t i = 0; i < waves.size(); ++i) {
      single.push_back(infer(ctx, waves[i]));
      expect_near(single.back(), ref[i], c.tol, std::string(c.name) + " input " + std::to_string(i));
    }
    // The batch gives what single inference gives, input after input.
    std::vector<const float*> ptrs;
    std::vector<size_t> lens;
    for (auto& w : waves) ptrs.push_back(w.data()), lens.push_back(w.size());
    // The fill value lies far from any expected logit, so a slot the batch call leaves unwritten
    // fails the comparison.
    std::vector<float> batch(L * waves.size(), -99.0f);
    ASSERT_EQ(whisper_classifier_infer_logits_batch_from_pcm_f32(ctx, ptrs.data(), lens.data(),
                                                                 static_cast<int32_t>(waves.size()), 16000,
                                                                 batch.data(), batch.size()),
              0)
        << whisper_classifier_last_error();
    // Row i occupies [i * L, (i + 1) * L): with three labels, input 1 has elements 3 to 5. The
    // tolerance is much tighter than against NumPy because both sides come from the same library.
    for (size_t i = 0; i < waves.size(); ++i)
      expect_near(std::vector<float>(batch.begin() + i * L, batch.begin() + (i + 1) * L), single[i], 1e-5f,
                  std::string(c.name) + " batch input " + std::to_string(i));
  }
}

// Compares the library with itself: 2000 samples must give the result of their first 640, which
// shows that the start is kept, not the end.
TEST_F(Classifier, WindowIsCutOrZeroExtended) {
  Ctx ctx(model(TinySpec{}));
  ASSERT_NE(ctx.ctx, nullptr) << whisper_classifier_last_error();
  const auto wave = test_wave(2000, 5);
  const auto head = std::vector<float>(wave.begin(), wave.begin() + kSamples);
  expect_near(infer(ctx, wave), infer(ctx, head), 1e-6f, "long input");
  auto short_wave = std::vector<float>(wave.begin(), wave.begin() + 200);
  auto padded = short_wave;
  // The zeros go after the samples, so 200 samples followed by 440 zeros must match the short
  // input. Padding in front would move the signal to later frames and change the logits.
  padded.resize(kSamples, 0.0f);
  expect_near(infer(ctx, short_wave), infer(ctx, padded), 1e-6f, "short input");
}

TEST_F(Classifier, InferenceErrorsAndTheLastError) {
  Ctx ctx(model(TinySpec{}));
  ASSERT_NE(ctx.ctx, nullptr) << whisper_classifier_last_error();
  // `cb` is a local whose address is handed over, so it is unregistered at the end of the test.
  // The checks between the two calls are EXPECTs, which do not return early and so cannot skip
  // that step.
  vx_log::MetricsCallbacks cb{nullptr, count_cb, nullptr};
  vx_log::set_metrics_callbacks(&cb);
  const auto wave = test_wave(kSamples, 1);
  float out[8];
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    const char* error;
    int scopes;  // inference scopes opened by the call
  };
  // The batch arrays are shared by several cases. The second entry of `with_null` is null while
  // its length is 10, so it is a missing buffer and not an empty input.
  const float* one[] = {wave.data()};
  const float* with_null[] = {wave.data(), nullptr};
  const size_t lens[] = {wave.size(), 10};
  // The scope counts separate two stages: null arguments and a bad batch size are refused before a
  // scope opens, while waveform, rate and capacity errors arise inside one. The model has three
  // labels, so capacity 2 is one short, and a batch of two needs 6. The batch with capacity 5 also
  // holds a null input, yet the capacity error is expected: that check comes first. With capacity
  // 8 the null input is reached.
  const std::vector<Case> cases = {
      {"null context", [&] { return whisper_classifier_infer_logits_from_pcm_f32(nullptr, wave.data(), 10, 16000, out, 8); },
       "invalid null argument", 0},
      {"null output", [&] { return whisper_classifier_infer_logits_from_pcm_f32(ctx, wave.data(), 10, 16000, nullptr, 8); },
       "invalid null argument", 0},
      {"null pcm with samples", [&] { return whisper_classifier_infer_logits_from_pcm_f32(ctx, nullptr, 10, 16000, out, 8); },
       "invalid null argument", 0},
      {"null pcm, no samples", [&] { return whisper_classifier_infer_logits_from_pcm_f32(ctx, nullptr, 0, 16000, out, 8); },
       "waveform is empty", 1},
      {"48 kHz", [&] { return whisper_classifier_infer_logits_from_pcm_f32(ctx, wave.data(), wave.size(), 48000, out, 8); },
       "pcm sample rate mismatch", 1},
      {"capacity one short", [&] { return whisper_classifier_infer_logits_from_pcm_f32(ctx, wave.data(), wave.size(), 16000, out, 2); },
       "output logits buffer is too small", 1},
      {"batch size 0", [&] { return whisper_classifier_infer_logits_batch_from_pcm_f32(ctx, one, lens, 0, 16000, out, 8); },
       "batch_size must be >= 1", 0},
      {"batch null lengths", [&] { return whisper_classifier_infer_logits_batch_from_pcm_f32(ctx, one, nullptr, 1, 16000, out, 8); },
       "invalid null argument", 0},
      {"batch capacity", [&] { return whisper_classifier_infer_logits_batch_from_pcm_f32(ctx, with_null, lens, 2, 16000, out, 5); },
       "output logits buffer is too small for batch", 1},
      {"batch null input", [&] { return whisper_classifier_infer_logits_batch_from_pcm_f32(ctx, with_null, lens, 2, 16000, out, 8); },
       "pcm buffer is null", 1},
  };
  for (const Case& c : cases) {
    // Reset for each case, so the count belongs to this call alone.
    g_scope_count = 0;
    EXPECT_EQ(c.call(), -1) << c.name;
    EXPECT_STREQ(whisper_classifier_last_error(), c.error) << c.name;
    EXPECT_EQ(g_scope_count.load(), c.scopes) << c.name;
  }
  // Capacity exactly the label count: success, exactly L floats written,
  // and the last error emptied.
  for (float& f : out) f = 42.0f;
  // The buffer holds 8 floats but 3 is passed as capacity, so out[3] keeping its 42 proves that
  // nothing was written past the labels. The preceding cases left an error behind, which makes the
  // empty string a real check.
  EXPECT_EQ(whisper_classifier_infer_logits_from_pcm_f32(ctx, wave.data(), wave.size(), 16000, out, 3), 0);
  EXPECT_STREQ(whisper_classifier_last_error(), "");
  EXPECT_NE(out[2], 42.0f);
  EXPECT_EQ(out[3], 42.0f);
  vx_log::set_metrics_callbacks(nullptr);
}

TEST_F(Classifier, AccessorsAndParams) {
  const fs::path p = model(TinySpec{});
  const WhisperClassifierParams empty{"", 0};
  const WhisperClassifierParams cpu{"Cpu", 2};
  // The cast gives the first element the same type as the two addresses; with a bare nullptr the
  // list's element type could not be deduced.
  for (const WhisperClassifierParams* params : {static_cast<const WhisperClassifierParams*>(nullptr), &empty, &cpu}) {
    // NULL and empty params mean "auto" with every hardware thread.
    Ctx ctx(p, params);
    ASSERT_NE(ctx.ctx, nullptr) << whisper_classifier_last_error();
    EXPECT_STREQ(whisper_classifier_context_name(ctx), "CPU");
    EXPECT_EQ(whisper_classifier_sample_rate(ctx), 16000);
    EXPECT_EQ(whisper_classifier_num_labels(ctx), 3u);
    EXPECT_STREQ(whisper_classifier_label(ctx, 1), "de");
  }
  Ctx ctx(p);
  // Valid indices are 0 to 2, so 3 is the first one out of range.
  EXPECT_EQ(whisper_classifier_label(ctx, 3), nullptr);
  EXPECT_STREQ(whisper_classifier_last_error(), "label index out of range");
  EXPECT_EQ(whisper_classifier_context_name(nullptr), nullptr);
  EXPECT_STREQ(whisper_classifier_last_error(), "context is null");
  // These never touch the last error.
  EXPECT_EQ(whisper_classifier_sample_rate(nullptr), 0);
  // Null gives zero here, as for the sample rate, and the message left by the context name call
  // must survive until the final check.
  EXPECT_EQ(whisper_classifier_num_labels(nullptr), 0u);
  whisper_classifier_context_free(nullptr);
  EXPECT_STREQ(whisper_classifier_last_error(), "context is null");
}

TEST_F(Classifier, LoadFailures) {
  struct Case {
    const char* name;
    TinySpec spec;
    std::string error;  // expected prefix
  };
  TinySpec wrong_type;
  // The key is omitted and then written again as a signed integer with the right value, so the
  // type alone can cause the refusal.
  wrong_type.omit_keys = {"n_mels"};
  wrong_type.extra = [](kavlo::testing::GgufWriter& w) { w.set_i32("whisper_classifier.n_mels", 8); };
  TinySpec capital;
  // The file has the mean pooling head without its projector. An error naming that tensor shows
  // that the loader chose mean pooling; had it read the text as attention, it would have looked
  // for other tensors.
  capital.pooling_text = "Attention";
  capital.omit_tensors = {"projector.weight"};
  TinySpec missing_layer;
  // Layers count from 0 and there are two, so this removes a tensor from the last one and shows
  // that the layers after the first are checked too.
  missing_layer.omit_tensors = {"encoder.layers.1.fc2.bias"};
  TinySpec short_positions;
  // One row fewer than the 10 that max_source_positions still announces.
  short_positions.positions = 9;
  TinySpec bad_labels;
  // The labels array keeps its three entries, so the count of 4 contradicts it.
  bad_labels.omit_keys = {"num_labels"};
  bad_labels.extra = [](kavlo::testing::GgufWriter& w) { w.set_u32("whisper_classifier.num_labels", 4); };
  const std::vector<Case> cases = {
      {"no epsilon", TinySpec{.omit_keys = {"layer_norm_eps"}}, "missing metadata key: whisper_classifier.layer_norm_eps"},
      {"no labels", TinySpec{.omit_keys = {"labels"}}, "missing metadata key: whisper_classifier.labels"},
      {"signed n_mels", wrong_type, "metadata key whisper_classifier.n_mels has type i32, expected u32"},
      {"capital Attention is mean pooling", capital, "missing tensor: projector.weight"},
      {"missing layer tensor", missing_layer, "missing tensor: encoder.layers.1.fc2.bias"},
      {"position table too short", short_positions, "invalid model: tensor encoder.embed_positions.weight has shape"},
      {"label count", bad_labels, "invalid model: num_labels is 4 but the file has 3 labels"},
  };
  // The cases reuse one file name: each iteration rewrites the file before creating its context.
  // rfind(prefix, 0) can match at position 0 alone, which makes it a test for a leading prefix.
  for (const Case& c : cases) {
    const fs::path p = model(c.spec, "bad.gguf");
    Ctx ctx(p);
    EXPECT_EQ(ctx.ctx, nullptr) << c.name;
    EXPECT_EQ(std::string(whisper_classifier_last_error()).rfind(c.error, 0), 0u)
        << c.name << ": " << whisper_classifier_last_error();
  }

  // "Attention" with a capital letter loads with mean pooling.
  TinySpec cap_ok;
  cap_ok.pooling_text = "Attention";
  Ctx mean(model(cap_ok, "cap.gguf"));
  ASSERT_NE(mean.ctx, nullptr) << whisper_classifier_last_error();
  EXPECT_EQ(whisper_classifier_num_labels(mean), 3u);

  EXPECT_EQ(whisper_classifier_context_create(nullptr, nullptr), nullptr);
  EXPECT_STREQ(whisper_classifier_last_error(), "model path is required");
  EXPECT_EQ(whisper_classifier_context_create("", nullptr), nullptr);
  EXPECT_STREQ(whisper_classifier_last_error(), "model path is required");
  // Nothing creates this file, so the load fails on opening it, and the message must carry the
  // full path.
  const fs::path missing = dir / "none.gguf";
  EXPECT_EQ(whisper_classifier_context_create(missing.c_str(), nullptr), nullptr);
  EXPECT_EQ(whisper_classifier_last_error(), "failed to load GGUF model: " + missing.string());
  EXPECT_EQ(whisper_classifier_context_create_from_buffer(nullptr, 10, nullptr), nullptr);
  EXPECT_STREQ(whisper_classifier_last_error(), "buffer is null or empty");

  kavlo::testing::GgufWriter w;
  // Reads a good model into memory, to be passed first cut in half and then whole.
  std::ifstream in(model(TinySpec{}), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Half the bytes still hold the whole tensor directory, so the failure comes from the data. The
  // tensor named is the one whose data crosses the cut; changing the order, sizes or types in
  // write_tiny_classifier can move the cut to another tensor and change this text.
  EXPECT_EQ(whisper_classifier_context_create_from_buffer(bytes.data(), bytes.size() / 2, nullptr), nullptr);
  EXPECT_STREQ(whisper_classifier_last_error(),
               "failed to load GGUF model from buffer: tensor encoder.layers.0.self_attn.v_proj.weight: data beyond "
               "the end of the file");
  // Freed by hand, because Ctx creates its context from a path and cannot take over an existing
  // one.
  WhisperClassifierContext* from_buffer = whisper_classifier_context_create_from_buffer(bytes.data(), bytes.size(), nullptr);
  ASSERT_NE(from_buffer, nullptr) << whisper_classifier_last_error();
  whisper_classifier_context_free(from_buffer);
}

// Letter case in the requested name does not matter, and the context reports "CPU" whichever
// spelling was used. An unavailable backend must fail the load and not fall back to the CPU.
TEST_F(Classifier, BackendNames) {
  const fs::path p = model(TinySpec{});
  for (const char* name : {"CPU", "Cpu", "cpu"}) {
    WhisperClassifierParams params{name, 1};
    Ctx ctx(p, &params);
    ASSERT_NE(ctx.ctx, nullptr) << name << ": " << whisper_classifier_last_error();
    EXPECT_STREQ(whisper_classifier_context_name(ctx), "CPU");
  }
  for (const char* name : {"cuda", "gpu", "MTL"}) {
    WhisperClassifierParams params{name, 1};
    Ctx ctx(p, &params);
    EXPECT_EQ(ctx.ctx, nullptr) << name;
    const std::string err = whisper_classifier_last_error();
    // The message repeats the name as given and then lists the devices. The prefix expects a CPU
    // as the first device, so this test is meant for a build or machine that offers no other
    // backend ahead of it.
    EXPECT_EQ(err.rfind(std::string("failed to initialize backend '") + name + "'\navailable devices:\n  CPU [CPU] ", 0),
              0u)
        << err;
  }
}

TEST_F(Classifier, FusedProjectionBufferFailureFailsTheLoad) {
  const fs::path p = model(TinySpec{});
  // The hook imitates an allocation that fails by returning null, a path that cannot be reached
  // reliably with real memory on so small a model.
  whisper_classifier::testing::set_fused_buffer_allocator(
      [](ggml_context*, ggml_backend_buffer_type_t) -> ggml_backend_buffer_t { return nullptr; });
  Ctx ctx(p);
  // Cleared straight after the load and before any check, because the hook is not tied to this
  // context and would make later loads fail as well.
  whisper_classifier::testing::set_fused_buffer_allocator(nullptr);
  EXPECT_EQ(ctx.ctx, nullptr);
  EXPECT_STREQ(whisper_classifier_last_error(), "failed to allocate backend buffer for fused attention projections");
}

// Works on the internal model instead of the C interface, because the graph pointers compared here
// are not visible from outside.
TEST_F(Classifier, BatchGraphIsKeyedByBatchSize) {
  auto m = whisper_classifier::load_model_file(model(TinySpec{}).string(), {"cpu", 2});
  const auto wave = test_wave(kSamples, 4);
  auto features = whisper_classifier::compute_features(*m, wave.data(), wave.size(), 16000);
  // Runs n copies of the same features and returns the graph cached afterwards. Equal pointers
  // mean that the graph was reused, different ones that it was rebuilt.
  auto run = [&](size_t n) {
    whisper_classifier::run_batch(*m, std::vector<std::vector<float>>(n, features));
    return m->batch.graph;
  };
  ggml_cgraph* g4 = run(4);
  EXPECT_EQ(m->batch.batch, 4);
  ggml_cgraph* g8 = run(8);
  EXPECT_EQ(m->batch.batch, 8);
  EXPECT_NE(g4, g8);
  // The same batch size a second time must keep the graph; building it again on each call would
  // defeat the cache.
  EXPECT_EQ(run(8), g8);
  // A failed call leaves the cached graph in place and the model usable.
  auto bad = std::vector<std::vector<float>>(3, features);
  // One value short makes the second input invalid. The batch size of 3 differs from the cached 8,
  // so a call that replaced the graph before checking its inputs would be caught by the comparison
  // below.
  bad[1].pop_back();
  EXPECT_THROW(whisper_classifier::run_batch(*m, bad), std::runtime_error);
  EXPECT_EQ(m->batch.graph, g8);
  EXPECT_EQ(whisper_classifier::run_single(*m, features).size(), 3u);
  // Single inference keeps a graph of its own next to the batch graph, and a second call must
  // reuse that one too.
  ggml_cgraph* single = m->single.graph;
  whisper_classifier::run_single(*m, features);
  EXPECT_EQ(m->single.graph, single);
}

namespace {

// A tiny model with one tensor stored as `type` (values kept).
TinySpec with_type(const std::string& name, ggml_type type, std::vector<int64_t> ne) {
  TinySpec s;
  s.omit_tensors = {name};
  // Captures by copy, because the callback runs when the file is written, after this function and
  // its arguments are gone. The tensor is added again under its own name with the shape given, so
  // the type is what the loader can object to.
  s.extra = [=](kavlo::testing::GgufWriter& w) {
    size_t n = 1;
    for (int64_t e : ne) n *= static_cast<size_t>(e);
    w.add_tensor(name, type, ne, kavlo::testing::seeded_values(5, n, 0.1f));
  };
  return s;
}

// `key` is the short name used for the omission, while `set` must write the full name with its
// prefix. If `set` wrote nothing, the file would simply lack the key.
TinySpec with_key(const std::string& key, std::function<void(kavlo::testing::GgufWriter&)> set) {
  TinySpec s;
  s.omit_keys = {key};
  s.extra = [=](kavlo::testing::GgufWriter& w) { set(w); };
  return s;
}

// Binary mode keeps the bytes exactly as stored. A file that cannot be opened gives an empty
// string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// Files that loaded and then aborted inside ggml, or asked it for terabytes
// or tens of gigabytes, are refused at load with the tensor or key named.
TEST_F(Classifier, MalformedFilesAreRefusedAtLoad) {
  const std::string k = "whisper_classifier.";
  struct Case {
    const char* name;
    TinySpec spec;
    std::string error;  // expected prefix
  };
  // Linear weights may be F32 or F16, so their message lists both types, while biases, norms,
  // positions and filters must be F32. The layer count case still has just two layers of tensors
  // in the file; expecting the range error means that the value is checked before tensors are
  // looked up by layer.
  const std::vector<Case> cases = {
      {"F16 bias", with_type("encoder.conv1.bias", GGML_TYPE_F16, {kD}),
       "invalid model: tensor encoder.conv1.bias has type f16, expected f32"},
      {"integer norm", with_type("encoder.layers.1.final_layer_norm.weight", GGML_TYPE_I32, {kD}),
       "invalid model: tensor encoder.layers.1.final_layer_norm.weight has type i32, expected f32"},
      {"integer weight", with_type("encoder.layers.0.fc1.weight", GGML_TYPE_I32, {kD, kFfn}),
       "invalid model: tensor encoder.layers.0.fc1.weight has type i32, expected f32, f16"},
      {"F16 positions", with_type("encoder.embed_positions.weight", GGML_TYPE_F16, {kD, kPositions}),
       "invalid model: tensor encoder.embed_positions.weight has type f16, expected f32"},
      {"F16 filters", with_type("mel_filters", GGML_TYPE_F16, {kNfft / 2 + 1, kMels}),
       "invalid model: tensor mel_filters has type f16, expected f32"},
      {"NaN epsilon", with_key("layer_norm_eps", [k](auto& w) { w.set_f32(k + "layer_norm_eps", std::nanf("")); }),
       "metadata key whisper_classifier.layer_norm_eps is out of range (finite and >= 0)"},
      {"negative epsilon", with_key("layer_norm_eps", [k](auto& w) { w.set_f32(k + "layer_norm_eps", -1e-5f); }),
       "metadata key whisper_classifier.layer_norm_eps is out of range (finite and >= 0)"},
      {"huge window", with_key("max_input_samples", [k](auto& w) { w.set_u32(k + "max_input_samples", 0x7fffff00u); }),
       "metadata key whisper_classifier.max_input_samples is out of range (1 to 16777216)"},
      {"huge layer count", with_key("n_layers", [k](auto& w) { w.set_u32(k + "n_layers", 0x7fffffffu); }),
       "metadata key whisper_classifier.n_layers is out of range (1 to 1024)"},
      {"labels of another type", with_key("labels", [k](auto& w) { w.set_u32(k + "labels", 3); }),
       "metadata key whisper_classifier.labels is not an array of strings"},
  };
  // A null context is not enough to pass: the message must name the tensor or key at fault, so a
  // refusal for some other reason fails the case.
  for (const Case& c : cases) {
    Ctx ctx(model(c.spec, "bad.gguf"));
    EXPECT_EQ(ctx.ctx, nullptr) << c.name;
    EXPECT_EQ(std::string(whisper_classifier_last_error()).rfind(c.error, 0), 0u)
        << c.name << ": " << whisper_classifier_last_error();
  }

  // One byte of a dimension in the tensor directory: the tensor would hold
  // 4 TB, which ggml's reader (loading data) asked for and aborted.
  // Refused before ggml reads the header.
  std::string bytes = read_file(model(TinySpec{}));
  const std::string name = "classifier.bias";  // the last tensor: no later offset disagrees
  const size_t at = bytes.rfind(name);
  ASSERT_NE(at, std::string::npos);
  // In a GGUF directory entry the name is followed by a 32-bit dimension count, hence the 4, and
  // then by the dimensions as 64-bit integers.
  const size_t ne0 = at + name.size() + 4;  // past n_dims
  // Byte 5 of a little-endian integer counts in steps of 2^40, so the length goes from 3 to 2^40 +
  // 3. At 4 bytes per float that is about 4 TB.
  bytes[ne0 + 5] = '\x01';
  EXPECT_EQ(whisper_classifier_context_create_from_buffer(bytes.data(), bytes.size(), nullptr), nullptr);
  EXPECT_EQ(std::string(whisper_classifier_last_error()).rfind("failed to load GGUF model from buffer: tensor " + name, 0),
            0u)
      << whisper_classifier_last_error();
}
