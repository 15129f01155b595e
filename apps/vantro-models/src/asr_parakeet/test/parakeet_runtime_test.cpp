// The Parakeet runtime on a small model with a real SentencePiece tokenizer:
// device settings, initialisation errors, transcription to text and cached
// hot-word boosts.
#include "vantro/models/asr/parakeet.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "test_model.h"

namespace {

namespace fs = std::filesystem;
using namespace vantro::models;
using parakeet_test::HparamsScope;
using parakeet_test::ModelSpec;
using parakeet_test::small_hparams;
using parakeet_test::write_model;
using test_support::ScopedEnv;
using test_support::ScopedLogCapture;
// Must equal the target used in parakeet.cpp, which is private to that file; otherwise the event
// lookups below find nothing.
constexpr const char* kTarget = "vantro_models::asr::parakeet";

// Two fixed sines, at most 0.6 in magnitude. The same n always gives the same samples, so runs
// with and without a boost can be compared.
std::vector<float> signal(size_t n) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = static_cast<float>(0.4 * std::sin(0.07 * static_cast<double>(i)) +
                              0.2 * std::sin(0.31 * static_cast<double>(i) + 1.0));
  return x;
}

// A tokenizer trained by spm_train and small models that carry it.
class ParakeetRuntimeTest : public ::testing::Test {
 protected:
  // Runs once for the suite, since training is slow compared with the tests. Any early return
  // leaves tokenizer_ null, which SetUp takes as the sign to skip.
  static void SetUpTestSuite() {
    dir_ = new kavlo::testing::TempDir();
    {
      // The enclosing block closes the stream, so the whole corpus is on disk before spm_train
      // reads it.
      std::ofstream corpus(dir_->path() / "corpus.txt");
      // Gives 60 lines, which include the phrases the hot-word tests use later.
      for (int i = 0; i < 20; ++i)
        corpus << "hello world this is a small dictation test\n"
               << "the kavlo notes app writes meeting notes\n"
               << "parakeet speaks of hot words and names\n";
    }
    const std::string cmd = "spm_train --input=" + (dir_->path() / "corpus.txt").string() +
                            " --model_prefix=" + (dir_->path() / "spm").string() +
                            " --vocab_size=48 --model_type=bpe --character_coverage=1.0 --minloglevel=2"
                            " > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    std::ifstream in(dir_->path() / "spm.model", std::ios::binary);
    spm_bytes_ = new std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto tok = SentencePieceTokenizer::from_serialized(*spm_bytes_);
    if (!tok) return;
    tokenizer_ = new SentencePieceTokenizer(std::move(*tok));
    model_ = new fs::path(dir_->path() / "parakeet.gguf");
    // Comes after tokenizer_ is set, because spec() reads the vocabulary size and pieces from it.
    write_model(spec(), *model_);
  }
  // Deleting a null pointer does nothing, so this also fits a set-up that stopped early.
  static void TearDownTestSuite() {
    delete tokenizer_;
    delete spm_bytes_;
    delete model_;
    delete dir_;
    tokenizer_ = nullptr;
  }
  // Points the loader at the small model and clears the device variables, so settings of the
  // machine running the tests don't reach them and the defaults apply.
  void SetUp() override {
    if (!tokenizer_) GTEST_SKIP() << "spm_train is not available";
    env_.unset("KAVLO_MODEL_REGISTRY_PATH")
        .set("KAVLO_PARAKEET_MODEL_PATH", model_->string())
        .unset("KAVLO_PARAKEET_ENCODER_DEVICE")
        .unset("KAVLO_PARAKEET_DECODER_DEVICE")
        .unset("KAVLO_PARAKEET_ENCODER_GPU_DEVICE_IDX")
        .unset("KAVLO_PARAKEET_DECODER_GPU_DEVICE_IDX");
  }

  // The decoder's vocabulary is the tokenizer's.
  static ModelSpec spec(bool with_tokenizer = true) {
    ModelSpec s;
    s.vocab = tokenizer_->piece_size();
    // Without this block the file is still a model the library can load, but one with no
    // tokenizer; InitErrors relies on that.
    if (with_tokenizer) {
      s.extra = [](kavlo::testing::GgufWriter& w) {
        w.set_arr_u8("tokenizer.spm.model_bytes", std::vector<uint8_t>(spm_bytes_->begin(), spm_bytes_->end()));
        std::vector<std::string> pieces;
        // Pushed in id order, so that a position in the token list is the token's id.
        for (int i = 0; i < tokenizer_->piece_size(); ++i) pieces.push_back(tokenizer_->id_to_piece(i).value());
        w.set_arr_str("tokenizer.ggml.tokens", pieces);
      };
    }
    return s;
  }

  // The small sizes hold only until this returns. A test that calls init_parakeet_runtime, the
  // holder or pkt_init itself needs its own HparamsScope. A failed load gives null, which callers
  // must assert on before going on.
  static std::unique_ptr<ParakeetRuntime> load() {
    HparamsScope sizes(small_hparams());
    auto rt = init_parakeet_runtime();
    EXPECT_TRUE(rt) << rt.error().display();
    return rt ? std::move(*rt) : nullptr;
  }

  // Not static: googletest makes a new fixture object for each test, so each starts with its own
  // environment scope.
  ScopedEnv env_;
  static kavlo::testing::TempDir* dir_;
  static std::string* spm_bytes_;
  static SentencePieceTokenizer* tokenizer_;
  static fs::path* model_;
};
kavlo::testing::TempDir* ParakeetRuntimeTest::dir_ = nullptr;
std::string* ParakeetRuntimeTest::spm_bytes_ = nullptr;
SentencePieceTokenizer* ParakeetRuntimeTest::tokenizer_ = nullptr;
fs::path* ParakeetRuntimeTest::model_ = nullptr;

TEST(ParakeetDeviceConfig, FromEnvironment) {
  const std::string dev = "KAVLO_PARAKEET_DECODER_DEVICE", idx = "KAVLO_PARAKEET_DECODER_GPU_DEVICE_IDX";
  struct Case {
    // An absent value unsets the variable, while "" sets it to nothing. The difference matters: an
    // unset device gives the fallback, an empty one is an error.
    std::optional<std::string> device, index;
    std::optional<ParakeetDevice> want;  // none: an error
    std::string error;
  };
  // The rows pin the edges of the parser: 2147483648 and -2147483649 are the first values outside
  // 32 bits on each side. "\tCpu\n" with index 7 shows that the index is ignored for the CPU.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ParakeetDevice::cpu(), ""},
      {" GPU ", "1", ParakeetDevice::gpu(1), ""},
      {"gpu", std::nullopt, ParakeetDevice::gpu(0), ""},
      {"\tCpu\n", "7", ParakeetDevice::cpu(), ""},
      {"gpu", "-3", ParakeetDevice::gpu(-3), ""},
      {"gpu", "+2", ParakeetDevice::gpu(2), ""},
      {"\xff\xfe", std::nullopt, ParakeetDevice::cpu(), ""},  // not UTF-8: unset
      {"gpu", "\xff", ParakeetDevice::gpu(0), ""},
      {"metal", std::nullopt, std::nullopt, "invalid " + dev + ": expected cpu or gpu, got metal"},
      {" Metal ", std::nullopt, std::nullopt, "invalid " + dev + ": expected cpu or gpu, got  Metal "},
      {"", std::nullopt, std::nullopt, "invalid " + dev + ": expected cpu or gpu, got "},
      {"gpu", " 1", std::nullopt, "invalid " + idx + ": invalid digit found in string"},
      {"gpu", "", std::nullopt, "invalid " + idx + ": cannot parse integer from empty string"},
      {"gpu", "-", std::nullopt, "invalid " + idx + ": invalid digit found in string"},
      {"gpu", "2147483648", std::nullopt, "invalid " + idx + ": number too large to fit in target type"},
      {"gpu", "-2147483649", std::nullopt, "invalid " + idx + ": number too small to fit in target type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device.value_or("<unset>") + " / " + c.index.value_or("<unset>"));
    // A new scope per row, so that no row builds on the variables of the one before.
    ScopedEnv env;
    c.device ? env.set(dev, *c.device) : env.unset(dev);
    c.index ? env.set(idx, *c.index) : env.unset(idx);
    auto got = parakeet_device_config_from_env("DECODER", ParakeetDevice::cpu());
    if (c.want) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      // Compares the full text, so rewording a message in parse_i32 or the device parser means
      // changing the table too.
      EXPECT_EQ(got.error().display(), c.error);
    }
  }
  ScopedEnv env;
  env.unset("KAVLO_PARAKEET_ENCODER_DEVICE");
  // The table always passes the CPU as fallback; a GPU here shows that the argument itself comes
  // back and not a fixed default.
  EXPECT_EQ(*parakeet_device_config_from_env("ENCODER", ParakeetDevice::gpu(0)), ParakeetDevice::gpu(0));
  EXPECT_EQ(ParakeetDevice::gpu(3).to_string(), "Gpu { device_idx: 3 }");
  EXPECT_EQ(ParakeetDevice::cpu().to_string(), "Cpu");

  // The two indices differ, so swapping encoder and decoder in the positional initialiser would
  // show.
  const pkt_config cfg = parakeet_pkt_config("m.gguf", ParakeetDevice::gpu(0), ParakeetDevice::gpu(1));
  EXPECT_EQ(cfg.encoder_gpu, 1);
  EXPECT_EQ(cfg.encoder_gpu_device, 0);
  EXPECT_EQ(cfg.decoder_gpu, 1);
  EXPECT_EQ(cfg.decoder_gpu_device, 1);
  const pkt_config cpu = parakeet_pkt_config("m.gguf", ParakeetDevice::cpu(), ParakeetDevice::cpu());
  // All four fields should be 0 for CPU devices, so one sum covers them.
  EXPECT_EQ(cpu.encoder_gpu + cpu.encoder_gpu_device + cpu.decoder_gpu + cpu.decoder_gpu_device, 0);
}

TEST_F(ParakeetRuntimeTest, InitLoadsTheModelAndItsTokenizer) {
  // Starts capturing before the load, because both expected events are logged during it.
  ScopedLogCapture logs;
  auto rt = load();
  ASSERT_NE(rt, nullptr);
  EXPECT_NE(rt->context, nullptr);
  EXPECT_EQ(rt->tokenizer->piece_size(), tokenizer_->piece_size());
  ASSERT_EQ(rt->tokens.size(), static_cast<size_t>(tokenizer_->piece_size()));
  // One id from inside the vocabulary checks that the list read back from the file kept its order.
  EXPECT_EQ(rt->tokens[5], tokenizer_->id_to_piece(5).value());
  const auto events = logs->events_for(kTarget);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "Initializing Parakeet runtime");
  // Fields are looked up by position below, so their order in the log call is part of what this
  // test fixes.
  ASSERT_EQ(events[0].fields.size(), 3u);
  EXPECT_EQ(kavlo::log::value_to_string(events[0].fields[0].value), model_->string());
  EXPECT_EQ(kavlo::log::value_to_string(events[0].fields[1].value), "Gpu { device_idx: 0 }");
  EXPECT_EQ(kavlo::log::value_to_string(events[0].fields[2].value), "Cpu");
  EXPECT_EQ(events[1].message, "Initialized Parakeet runtime");
}

TEST_F(ParakeetRuntimeTest, InitErrors) {
  const fs::path no_tokenizer = dir_->path() / "bare.gguf";
  // pkt_init accepts this file, so the failure comes from reading the tokenizer afterwards, with a
  // context already created.
  write_model(spec(false), no_tokenizer);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    std::string error;  // the display text starts with it
  };
  // Only failures after the path and devices are settled carry this longer prefix; earlier ones
  // have "load Parakeet: " alone.
  const std::string init = "load Parakeet: initialize Parakeet runtime from gguf: ";
  const Case cases[] = {
      {"no file anywhere", {{"KAVLO_PARAKEET_MODEL_PATH", (dir_->path() / "none.gguf").string()}},
       "load Parakeet: resolve Parakeet model (.gguf) path: "},
      {"bad encoder device", {{"KAVLO_PARAKEET_ENCODER_DEVICE", "metal"}},
       "load Parakeet: invalid KAVLO_PARAKEET_ENCODER_DEVICE: expected cpu or gpu, got metal"},
      {"bad index",
       {{"KAVLO_PARAKEET_ENCODER_DEVICE", "gpu"}, {"KAVLO_PARAKEET_ENCODER_GPU_DEVICE_IDX", " 1"}},
       "load Parakeet: invalid KAVLO_PARAKEET_ENCODER_GPU_DEVICE_IDX: invalid digit found in string"},
      // The decoder device reaches the library: there is no GPU device here.
      {"decoder on a missing GPU", {{"KAVLO_PARAKEET_DECODER_DEVICE", "gpu"}},
       init + "pkt_init returned null: failed to find GPU backend for tdt_decoder"},
      {"no tokenizer in the file", {{"KAVLO_PARAKEET_MODEL_PATH", no_tokenizer.string()}},
       init + "GGUF missing tokenizer.spm.model_bytes"},
  };
  // On a machine with a GPU the decoder row could load successfully, so it is left out there.
  const bool has_gpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_GPU) != nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (has_gpu && std::string(c.what) == "decoder on a missing GPU") continue;
    ScopedEnv env;
    // A row names only what differs from SetUp, so most rows still use the suite's good model.
    for (const auto& [k, v] : c.env) env.set(k, v);
    HparamsScope sizes(small_hparams());
    auto rt = init_parakeet_runtime();
    ASSERT_FALSE(rt);
    // rfind from position 0 is a prefix test; the rest of the text may hold details that vary,
    // such as paths.
    EXPECT_EQ(rt.error().display().rfind(c.error, 0), 0u) << rt.error().display();
    // message() gives just the outermost context, while display() joins the whole chain.
    EXPECT_EQ(rt.error().message(), "load Parakeet");
  }
}

TEST_F(ParakeetRuntimeTest, TranscribesToText) {
  auto rt = load();
  ASSERT_NE(rt, nullptr);
  // The runtime's lock is held for as long as the test makes library calls on its context.
  std::lock_guard lk(rt->lock);
  const auto pcm = signal(20000);
  auto text = parakeet_transcribe(rt->context, *rt->tokenizer, pcm.data(), pcm.size(), nullptr);
  ASSERT_TRUE(text) << text.error().display();
  // The text is the tokenizer's decoding of the library's ids.
  pkt_result r{nullptr, 0};
  ASSERT_EQ(pkt_transcribe_pcm_f32_with_hotwords(rt->context, pcm.data(), 20000, 16000, nullptr, &r), 0);
  // Guards the comparison below: with no ids, two empty texts would match and prove nothing.
  ASSERT_GT(r.n_tokens, 0);
  const std::vector<int> ids(r.tokens, r.tokens + r.n_tokens);
  pkt_free_result(&r);
  EXPECT_EQ(*text, *tokenizer_->decode_ids(ids));
  EXPECT_FALSE(text->empty());
}

TEST_F(ParakeetRuntimeTest, TranscriptionEdgesAndErrors) {
  auto rt = load();
  ASSERT_NE(rt, nullptr);
  // No samples: no library call (a null context would fail it).
  EXPECT_EQ(*parakeet_transcribe(nullptr, *rt->tokenizer, nullptr, 0, nullptr), "");
  const float one = 0.0f;
  // 2^31 is one more than INT32_MAX. Only one float stands behind the pointer, so the length has
  // to be refused before any sample is read.
  EXPECT_EQ(parakeet_transcribe(rt->context, *rt->tokenizer, &one, size_t{1} << 31, nullptr).error().display(),
            "pcm length does not fit i32");
  std::string fresh;
  // A new thread has no library error recorded yet, which is what brings out the "unknown"
  // fallback. Joining at once makes fresh readable afterwards and keeps the captured references
  // valid.
  std::thread([&] {
    fresh = parakeet_transcribe(nullptr, *rt->tokenizer, &one, 1, nullptr).error().display();
  }).join();
  EXPECT_EQ(fresh, "pkt_transcribe_pcm_f32_with_hotwords failed: unknown");
  // 400 seconds at 16 kHz: it fits an int32, so the refusal comes from the library and not from
  // the wrapper's own check.
  const std::vector<float> long_pcm(6400000, 0.01f);
  const auto refused = parakeet_transcribe(rt->context, *rt->tokenizer, long_pcm.data(), long_pcm.size(), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display().rfind("pkt_transcribe_pcm_f32_with_hotwords failed: input too long", 0), 0u)
      << refused.error().display();
  EXPECT_EQ(parakeet_last_error().value_or("").rfind("input too long", 0), 0u);

  // A model whose decoding emits nothing gives the empty text.
  ModelSpec blank = spec();
  // A large bias towards blank keeps the decoder from emitting any token.
  blank.blank_bias = 100.0f;
  write_model(blank, dir_->path() / "blank.gguf");
  // Needed because pkt_init is called directly here; the scope inside load() has already ended.
  HparamsScope sizes(small_hparams());
  // A named string, since cfg keeps only the pointer and a temporary would be gone before pkt_init
  // reads it.
  const std::string path = (dir_->path() / "blank.gguf").string();
  const pkt_config cfg{path.c_str(), 0, 0, 0, 0};
  pkt_context* ctx = pkt_init(&cfg);
  ASSERT_NE(ctx, nullptr);
  const auto pcm = signal(9000);
  EXPECT_EQ(*parakeet_transcribe(ctx, *rt->tokenizer, pcm.data(), pcm.size(), nullptr), "");
  // No ParakeetRuntime owns this context, so the test frees it itself.
  pkt_free(ctx);
}

TEST_F(ParakeetRuntimeTest, HotwordBoostIsBuiltOnceAndBiasesTheText) {
  auto rt = load();
  ASSERT_NE(rt, nullptr);
  std::lock_guard lk(rt->lock);
  // Created after load(), so the two initialisation events don't enter the counts below.
  ScopedLogCapture logs;

  ParakeetHotwords none;
  none.boost_params = {1.0f, 50.0f, 1.0f, 0.0f, 0};
  // An empty set returns null without a warning; the count of two further down would be three
  // otherwise.
  EXPECT_EQ(parakeet_hotword_boost(none, *rt), nullptr);

  ParakeetHotwords blank;
  // Each phrase trims to nothing, so the set isn't empty but the build has nothing to work with.
  blank.words = {"  ", "\t\n", ""};
  blank.boost_params = none.boost_params;
  EXPECT_EQ(parakeet_hotword_boost(blank, *rt), nullptr);
  EXPECT_EQ(parakeet_hotword_boost(blank, *rt), nullptr);  // nothing cached: tried and logged again
  const auto warns = logs->events_for(kTarget);
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0].level, kavlo::log::Level::Warn);
  EXPECT_EQ(warns[0].message, "failed to build hotword trie: no valid hotword phrases to build");

  ParakeetHotwords set;
  // The blank second phrase is skipped and doesn't spoil the valid one.
  set.words = {"  hello world ", " "};
  set.boost_params = none.boost_params;
  const auto boost = parakeet_hotword_boost(set, *rt);
  ASSERT_NE(boost, nullptr);
  // Equal pointers show that the second call used the cache and didn't build an equal boost.
  EXPECT_EQ(parakeet_hotword_boost(set, *rt).get(), boost.get());
  EXPECT_EQ(logs->events_for(kTarget).size(), 2u);

  const auto pcm = signal(16000);
  // Same samples and context as the boosted run, so the boost is the only difference between the
  // texts.
  const auto plain = parakeet_transcribe(rt->context, *rt->tokenizer, pcm.data(), pcm.size(), nullptr);
  const auto boosted = parakeet_transcribe(rt->context, *rt->tokenizer, pcm.data(), pcm.size(), boost.get());
  ASSERT_TRUE(plain && boosted);
  EXPECT_EQ(boosted->rfind("hello world", 0), 0u) << *boosted;
  EXPECT_EQ(plain->find("hello world"), std::string::npos) << *plain;

  // The batch call takes the same boost; its ids decode to the same words.
  const float* list[2] = {pcm.data(), pcm.data()};
  // The second waveform is the first 9000 samples of the same buffer. It has no boost, which shows
  // that the boost of one entry doesn't affect its neighbour.
  const int32_t lengths[2] = {16000, 9000};
  const pkt_hotword_boost* boosts[2] = {boost.get(), nullptr};
  pkt_result rs[2];
  ASSERT_EQ(pkt_transcribe_pcm_f32_batch_with_hotwords(rt->context, list, lengths, 2, 16000, boosts, rs), 0);
  std::vector<std::string> texts;
  for (auto& r : rs) {
    texts.push_back(*rt->tokenizer->decode_ids(std::vector<int>(r.tokens, r.tokens + r.n_tokens)));
    pkt_free_result(&r);
  }
  EXPECT_EQ(texts[0].rfind("hello world", 0), 0u) << texts[0];
  EXPECT_EQ(texts[1].find("hello world"), std::string::npos) << texts[1];
}

TEST_F(ParakeetRuntimeTest, ConcurrentBuildersShareOneBoost) {
  auto rt = load();
  ASSERT_NE(rt, nullptr);
  ParakeetHotwords set;
  set.words = {"meeting notes", "kavlo"};
  set.boost_params = {1.0f, 2.0f, 1.5f, -0.5f, 0};
  std::shared_ptr<const pkt_hotword_boost> a, b;
  {
    // The runtime lock is what callers hold; the set's own lock orders the builders.
    std::thread t1([&] { a = parakeet_hotword_boost(set, *rt); });
    // Either thread may get to build; the other waits on the set's lock and takes the cached
    // result.
    std::thread t2([&] { b = parakeet_hotword_boost(set, *rt); });
    t1.join();
    t2.join();
  }
  // Checked first, because two failed builds would also compare equal as null.
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a.get(), b.get());
}

TEST_F(ParakeetRuntimeTest, ProcessWideHolder) {
  // Spans the whole test, as the holder loads the model inside global_parakeet_model and not
  // through the fixture's load().
  HparamsScope sizes(small_hparams());
  {
    // The guard lives only in this block, so no reference is held when the shutdown starts.
    auto guard = global_parakeet_model();
    ASSERT_TRUE(guard) << guard.error().display();
    EXPECT_NE((*guard)->context, nullptr);
    EXPECT_EQ(parakeet_holder().active_refs(), 1u);
  }
  // Shutdown is final for the process: later requests to the holder fail, as the last line checks.
  // Other tests here load their own runtime and don't depend on the holder.
  shutdown_global_models();
  EXPECT_FALSE(parakeet_holder().loaded());
  EXPECT_EQ(global_parakeet_model().error().display(), "model is shutting down");
}

}  // namespace
