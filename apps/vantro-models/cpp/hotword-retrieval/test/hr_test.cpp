// The retrieval model at small width against the NumPy reference (filter
// bank, SANM encoder and projection head, both text encoders), the loader's
// checks, the C interface's argument rules and top-k.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kavlo/testing/gguf_writer.hpp>

#include "hotword_retrieval.h"
#include "hr_internal.h"
#include "test_model.h"
#include "vx_test/reference_file.hpp"

namespace {

using hr_test::ModelSpec;
using kavlo::testing::TempDir;

// hr_free_model returns a value, which the deleter drops. unique_ptr does not call it for null, so
// a failed load needs no special case.
struct ModelDeleter {
  void operator()(HrModel* m) const { hr_free_model(m); }
};
using ModelPtr = std::unique_ptr<HrModel, ModelDeleter>;

// Puts the small audio dimensions in force for the whole run, before the first suite writes its
// models. A test that changes the override has to put it back, as FullSizeAudioTowerSmoke does at
// its end.
class DimsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const hr::AudioDims d = ModelSpec{}.audio;
    hr::set_audio_dims_for_testing(&d);
  }
  void TearDown() override { hr::set_audio_dims_for_testing(nullptr); }
};
// Registered during static initialization, ahead of the test run. GoogleTest takes ownership of
// the object, so nothing here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new DimsEnvironment);

using vx_test::read_f32;
using vx_test::write_f32;

// Runs the Python script and waits for it, so its output file can be read right after the call.
// args goes through the shell, which splits it at spaces. ASSERT needs a void function and leaves
// only this one: after a failure the caller still goes on to its comparison.
void reference(const std::string& args) {
  const std::string cmd = std::string("PYTHONPATH=") + HR_TEST_BUILD_DIR + "/_deps/llama.cpp/gguf-py /usr/bin/python3 " +
                          vx_test::source_path("apps/vantro-models/cpp/hotword-retrieval/test/hr_reference.py") +
                          " " + args;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Two tones, the stronger one under a slow envelope, plus a little noise. The seed makes the
// samples repeatable, and tests that use the reference write the same samples to a file, so both
// sides work on identical input.
std::vector<float> speech_like(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = 0.3f * std::sin(0.05f * i) * std::sin(0.001f * i) + 0.1f * std::sin(0.31f * i) + noise(rng);
  return x;
}

// EXPECT does not stop the test, so a failed load comes back as a null pointer and callers assert
// on it before use. The first option stays 0; LoaderRejectsBadFiles sets it to 1 and expects
// HR_ERR_BACKEND.
ModelPtr load(const std::string& path, int verbose = 0) {
  HrModel* m = nullptr;
  HrOptions o{0, 1, verbose};
  EXPECT_EQ(hr_load_model(path.c_str(), &o, &m), HR_OK) << path;
  return ModelPtr(m);
}

// Rows lie one after another, dim values each. The squares are summed in double so that the
// tolerance measures the model's rounding and not that of the sum.
void expect_unit_rows(const float* v, size_t rows, size_t dim) {
  for (size_t r = 0; r < rows; ++r) {
    double s = 0;
    for (size_t d = 0; d < dim; ++d) s += double(v[r * dim + d]) * v[r * dim + d];
    EXPECT_NEAR(std::sqrt(s), 1.0, 1e-4) << "row " << r;
  }
}

// The two model files are written once and shared, so tests must treat them as read-only and put
// altered copies under other names. Scratch names such as pcm.bin and ref.bin are reused between
// tests, which relies on the tests of one process running one after another.
class Retrieval : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    gemma_ = (dir_->path() / "gemma.gguf").string();
    jina_ = (dir_->path() / "jina.gguf").string();
    hr_test::write_model(ModelSpec{}, gemma_);
    // The second file takes the other text encoder, with its own layer and key/value head counts,
    // so that both text paths have a model.
    ModelSpec j;
    j.jina = true;
    j.text_layers = 2;
    j.n_kv_heads = 2;
    hr_test::write_model(j, jina_);
  }
  static void TearDownTestSuite() { delete dir_; }
  std::string tmp(const std::string& name) const { return (dir_->path() / name).string(); }
  static TempDir* dir_;
  static std::string gemma_, jina_;
};
TempDir* Retrieval::dir_ = nullptr;
std::string Retrieval::gemma_, Retrieval::jina_;

TEST(RetrievalInterface, StatusTextsAndNullArguments) {
  EXPECT_STREQ(hr_status_string(0), "OK");
  // The codes are sparse: -4 and -99 have texts of their own, while -7 and the positive 1 fall to
  // "unknown".
  EXPECT_STREQ(hr_status_string(-4), "GGUF format error");
  EXPECT_STREQ(hr_status_string(-99), "internal error");
  EXPECT_STREQ(hr_status_string(-7), "unknown");
  EXPECT_STREQ(hr_status_string(1), "unknown");
  EXPECT_EQ(hr_proj_dim(nullptr), 0);
  EXPECT_EQ(hr_frame_hop_ms(nullptr), 0);
  EXPECT_EQ(hr_free_model(nullptr), nullptr);
  HrModel* m = reinterpret_cast<HrModel*>(0x1);
  EXPECT_EQ(hr_load_model(nullptr, nullptr, &m), HR_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(hr_load_model("x", nullptr, nullptr), HR_ERR_INVALID_ARGUMENT);
  float out[4];
  size_t frames = 0;
  EXPECT_EQ(hr_encode_audio(nullptr, out, 4, out, 1, &frames), HR_ERR_INVALID_ARGUMENT);
  const char* texts[] = {"a"};
  EXPECT_EQ(hr_encode_text(nullptr, texts, 1, 0, out), HR_ERR_INVALID_ARGUMENT);
}

TEST_F(Retrieval, FilterBankMatchesNumpy) {
  // 1 sample: no bin left, every band at the floor; 399: one frame over all
  // of it; 16000: 98 frames.
  for (size_t n : {size_t{1}, size_t{399}, size_t{16000}, size_t{2345}}) {
    SCOPED_TRACE(n);
    const auto x = speech_like(n, static_cast<uint32_t>(n));
    // A shift of 0 and a scale of 1 leave the features unnormalized. 560 is 7 stacked frames of 80
    // bands.
    std::vector<float> shift(560, 0.0f), scale(560, 1.0f);
    std::string err;
    auto fe = hr::HrFrontEnd::create(hr::FrontEndConfig{}, shift.data(), scale.data(), 560, &err);
    ASSERT_TRUE(fe) << err;
    int L = 0;
    const auto got = fe->fbank(x.data(), n, &L);
    // Windows of 400 samples every 160, with a partial one dropped: 2345 gives 1 + 1945 / 160 =
    // 13. Below 400 samples there is still one frame.
    EXPECT_EQ(L, n < 400 ? 1 : static_cast<int>(1 + (n - 400) / 160));
    write_f32(tmp("pcm.bin"), x);
    reference("fbank " + tmp("pcm.bin") + " " + tmp("fb.bin"));
    const auto want = read_f32(tmp("fb.bin"));
    EXPECT_LT(vx_test::max_abs_diff(got, want), 2e-3);
    // The floor is the log of the float epsilon, about -15.9424, the number used for the all-zero
    // input below.
    if (n == 1)
      for (float v : got) EXPECT_NEAR(v, std::log(1.1920929e-07f), 1e-4);
  }
  // All-zero input sits at the floor in every band.
  std::vector<float> zeros(1000, 0.0f), shift(560, 0.0f), scale(560, 1.0f);
  std::string err;
  auto fe = hr::HrFrontEnd::create(hr::FrontEndConfig{}, shift.data(), scale.data(), 560, &err);
  int L = 0;
  for (float v : fe->fbank(zeros.data(), zeros.size(), &L)) EXPECT_NEAR(v, -15.9424f, 1e-3);
  // One value short of 560: create must return null and say why instead of reading a 560th value.
  EXPECT_FALSE(hr::HrFrontEnd::create(hr::FrontEndConfig{}, shift.data(), scale.data(), 559, &err));
  EXPECT_EQ(err, "cmvn dim mismatch");
}

TEST_F(Retrieval, StackedFeaturesAndPositions) {
  // Rows of the LFR stack: with L = 7 the second row repeats the last frame.
  std::vector<float> shift(560, 0.0f), scale(560, 1.0f);
  std::string err;
  auto fe = hr::HrFrontEnd::create(hr::FrontEndConfig{}, shift.data(), scale.data(), 560, &err);
  const auto x = speech_like(400 + 160 * 6, 5);
  int L = 0;
  const auto fb = fe->fbank(x.data(), x.size(), &L);
  ASSERT_EQ(L, 7);
  // 7 frames in steps of 6 give two rows. Slot j of row r holds frame 6r + j - 3, limited to 0..6,
  // so row 0 starts with frame 0 four times and row 1 ends with frame 6 four times.
  std::vector<float> rows;
  ASSERT_EQ(fe->compute(x.data(), x.size(), rows), 2);
  const int frames0[7] = {0, 0, 0, 0, 1, 2, 3}, frames1[7] = {3, 4, 5, 6, 6, 6, 6};
  for (int j = 0; j < 7; ++j)
    for (int m = 0; m < 80; ++m) {
      // Exact equality is meant: with shift 0 and scale 1 the stack only copies filter bank
      // values.
      EXPECT_EQ(rows[j * 80 + m], fb[frames0[j] * 80 + m]);
      EXPECT_EQ(rows[560 + j * 80 + m], fb[frames1[j] * 80 + m]);
    }
  const auto pe = hr::position_encoding(2, 560);
  // Positions count from 1, so the first row starts at sin(1) and not at sin(0). Sines fill the
  // first 280 columns and cosines the other 280.
  EXPECT_FLOAT_EQ(pe[0], std::sin(1.0f));
  EXPECT_FLOAT_EQ(pe[280], std::cos(1.0f));
  // With the model's CMVN, against the reference.
  auto m = load(gemma_);
  ASSERT_TRUE(m);
  const auto y = speech_like(16000, 9);
  std::vector<float> got;
  // 16000 samples make 98 frames, and 98 / 6 rounded up is 17 rows.
  ASSERT_EQ(m->front_end->compute(y.data(), y.size(), got), 17);
  write_f32(tmp("pcm.bin"), y);
  reference("features " + gemma_ + " " + tmp("pcm.bin") + " " + tmp("feat.bin"));
  EXPECT_LT(vx_test::max_abs_diff(got, read_f32(tmp("feat.bin"))), 2e-3);
}

TEST_F(Retrieval, AudioTowerMatchesReferenceOnBothLoadPaths) {
  const ModelSpec spec;
  for (bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copy" : "mapped");
    // The override is a global switch, so it is set for this one load and cleared at once. load()
    // uses EXPECT, so the clearing line is reached even when the load fails.
    hr::set_force_copy_load_for_testing(copy);
    auto m = load(gemma_);
    hr::set_force_copy_load_for_testing(false);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->weights.mapped(), !copy);
    for (size_t n : {size_t{16000}, size_t{399}}) {
      SCOPED_TRACE(n);
      const auto x = speech_like(n, 3);
      // There is room for 40 rows although at most 17 are written; the frame count returned by the
      // call tells how many are valid.
      std::vector<float> out(40 * spec.proj_dim);
      size_t frames = 0;
      ASSERT_EQ(hr_encode_audio(m.get(), x.data(), n, out.data(), 40, &frames), HR_OK);
      ASSERT_EQ(frames, n == 16000 ? 17u : 1u);
      // Cut to the rows that were written, since the reference file holds just those.
      out.resize(frames * spec.proj_dim);
      expect_unit_rows(out.data(), frames, spec.proj_dim);
      write_f32(tmp("pcm.bin"), x);
      // The width, heads and taps go along as arguments because the small sizes come from the test
      // override.
      reference("audio " + gemma_ + " " + tmp("pcm.bin") + " " + std::to_string(spec.audio.d) + " " +
                std::to_string(spec.audio.heads) + " " + std::to_string(spec.audio.taps) + " " + tmp("ref.bin"));
      EXPECT_LT(vx_test::max_abs_diff(out, read_f32(tmp("ref.bin"))), 2e-3);
    }
  }
}

TEST_F(Retrieval, AudioFrameCounts) {
  auto m = load(gemma_);
  ASSERT_TRUE(m);
  const size_t P = static_cast<size_t>(hr_proj_dim(m.get()));
  // One output row covers 6 filter bank steps of 160 samples, 960 samples or 60 ms at 16 kHz.
  EXPECT_EQ(hr_frame_hop_ms(m.get()), 60);
  // The edge lies between 6 and 7 filter bank frames: 1200 samples give 6 frames and one row, 1360
  // give 7 frames and two. With room for one row, the latter is an error and not a cut result.
  struct Case {
    size_t n, max_frames;
    int status;
    size_t frames;
  } cases[] = {{399, 4, HR_OK, 1}, {400 + 160 * 5, 4, HR_OK, 1}, {400 + 160 * 6, 4, HR_OK, 2},
               {400 + 160 * 6, 1, HR_ERR_INVALID_ARGUMENT, 0}, {10, 0, HR_ERR_INVALID_ARGUMENT, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const auto x = speech_like(c.n, 1);
    // At least one row is allocated even for max_frames 0, so that the pointer is valid and the
    // refusal comes from the count alone.
    std::vector<float> out(std::max<size_t>(c.max_frames, 1) * P, 7.0f);
    size_t frames = 0;
    EXPECT_EQ(hr_encode_audio(m.get(), x.data(), c.n, out.data(), c.max_frames, &frames), c.status);
    if (c.status == HR_OK) EXPECT_EQ(frames, c.frames);
  }
  float out[1];
  size_t frames = 0;
  // The pointers and the capacity are valid here, so only the sample count of 0 can cause the
  // error.
  EXPECT_EQ(hr_encode_audio(m.get(), out, 0, out, 1, &frames), HR_ERR_INVALID_ARGUMENT);
}

TEST_F(Retrieval, TextTowersMatchReferenceAndPackingChangesNothing) {
  const std::vector<std::string> texts = {"kavlo meeting notes", "Vantro", "search result for a title text"};
  for (const std::string& path : {gemma_, jina_}) {
    SCOPED_TRACE(path);
    auto m = load(path);
    ASSERT_TRUE(m);
    const size_t P = static_cast<size_t>(hr_proj_dim(m.get()));
    std::vector<const char*> ptrs;
    for (const auto& t : texts) ptrs.push_back(t.c_str());
    std::vector<float> all(texts.size() * P);
    ASSERT_EQ(hr_encode_text(m.get(), ptrs.data(), ptrs.size(), 0, all.data()), HR_OK);
    expect_unit_rows(all.data(), texts.size(), P);
    // Each text alone gives its row of the packed call.
    for (size_t i = 0; i < texts.size(); ++i) {
      // The texts differ in length, so a packed text that saw its neighbours or took wrong
      // positions would move away from the row it gets alone.
      std::vector<float> one(P);
      ASSERT_EQ(hr_encode_text(m.get(), &ptrs[i], 1, 0, one.data()), HR_OK);
      for (size_t d = 0; d < P; ++d) EXPECT_NEAR(one[d], all[i * P + d], 1e-4);
    }
    std::ofstream ids(tmp("ids.txt"));
    for (const auto& t : texts) {
      // One line of ids per text, with the prompt of mode 0 as in the call above. The reference
      // gets finished ids, so this comparison covers the encoder and not the tokenizer.
      for (int32_t id : m->tokenize(hr::format_retrieval_prompt(m->use_bpe, t, 0))) ids << id << ' ';
      ids << '\n';
    }
    // Closing flushes the file; without it the script could read an incomplete last part.
    ids.close();
    reference("text " + path + " " + tmp("ids.txt") + " " + tmp("ref.bin"));
    EXPECT_LT(vx_test::max_abs_diff(all, read_f32(tmp("ref.bin"))), 2e-3);
    // Queries and documents differ; any mode other than 1 is a document.
    std::vector<float> q(P), d7(P);
    ASSERT_EQ(hr_encode_text(m.get(), ptrs.data(), 1, 1, q.data()), HR_OK);
    ASSERT_EQ(hr_encode_text(m.get(), ptrs.data(), 1, 7, d7.data()), HR_OK);
    // The two bounds lie a factor of ten apart: a query must differ from its document row by more
    // than 1e-3, while mode 7 must repeat it within 1e-4.
    EXPECT_GT(vx_test::max_abs_diff(q, std::vector<float>(all.begin(), all.begin() + P)), 1e-3);
    EXPECT_LT(vx_test::max_abs_diff(d7, std::vector<float>(all.begin(), all.begin() + P)), 1e-4);
  }
}

TEST_F(Retrieval, TextArgumentsAndTruncation) {
  auto m = load(gemma_);
  ASSERT_TRUE(m);
  const size_t P = static_cast<size_t>(hr_proj_dim(m.get()));
  std::vector<float> out(2 * P, 5.0f);
  const char* texts[] = {"a", nullptr};
  // Zero texts is a valid request that writes nothing, but the array pointer must be non-null even
  // then.
  EXPECT_EQ(hr_encode_text(m.get(), texts, 0, 0, out.data()), HR_OK);
  EXPECT_EQ(hr_encode_text(m.get(), nullptr, 0, 0, out.data()), HR_ERR_INVALID_ARGUMENT);
  // The null is the second entry, and the check below still finds 5.0 in the first row: the list
  // is checked before any result is written.
  EXPECT_EQ(hr_encode_text(m.get(), texts, 2, 0, out.data()), HR_ERR_INVALID_ARGUMENT);
  for (float v : out) EXPECT_EQ(v, 5.0f);
  // Characters outside the vocabulary fall back to bytes: far over 64 ids.
  const std::string long_text = std::string(100, '~') + std::string(30, '\x7f');
  auto ids = m->tokenize(long_text);
  // 130 characters outside the vocabulary are cut to 64 ids. The cut keeps the frame intact: BOS
  // (2) stays first and EOS (1) takes the last place instead of being lost.
  ASSERT_EQ(ids.size(), 64u);
  EXPECT_EQ(ids.back(), 1);
  EXPECT_EQ(ids.front(), 2);
  const std::string shorter(62, '~');  // bos + 62 + eos = 64: unchanged
  ids = m->tokenize(shorter);
  ASSERT_EQ(ids.size(), 64u);
  // Ids 1 to 62 all stand for '~', so equal ends show that the last character was not cut at
  // exactly 64.
  EXPECT_EQ(ids[62], ids[1]);
}

TEST_F(Retrieval, LoaderRejectsBadFiles) {
  // Each case starts from a valid default model and changes one aspect, so the status and the
  // message can be tied to that change.
  struct Case {
    std::string name;
    std::function<void(ModelSpec&)> edit;
    int status;
    std::string line;  // expected in the verbose output
  };
  const std::vector<Case> cases = {
      {"no_text_arch_bpe", [](ModelSpec& s) { s.write_text_arch = false; s.tokenizer_model = "llama3_bpe"; },
       HR_ERR_GGUF_FORMAT, "does not match hr.text_arch (gemma3_embed)"},
      {"wordpiece", [](ModelSpec& s) { s.tokenizer_model = "wordpiece"; }, HR_ERR_UNSUPPORTED_ARCH,
       "unsupported tokenizer.ggml.model 'wordpiece'"},
      {"missing_norm2_bias", [](ModelSpec& s) { s.skip.insert("audio.encoder.encoders.1.norm2.bias"); },
       HR_ERR_GGUF_FORMAT, "audio_enc: missing tensor: audio.encoder.encoders.1.norm2.bias"},
      {"wrong_proj_width", [](ModelSpec& s) { s.skip.insert("hr.proj_dim"); }, HR_ERR_GGUF_FORMAT,
       "projection widths"},
      {"missing_cmvn", [](ModelSpec& s) { s.skip.insert("cmvn.scale"); }, HR_ERR_GGUF_FORMAT, "cmvn tensors missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelSpec s;
    c.edit(s);
    const std::string path = tmp(c.name + ".gguf");
    hr_test::write_model(s, path);
    // A non-null marker value: the check for nullptr below then proves that a failed load resets
    // the caller's pointer.
    HrModel* m = reinterpret_cast<HrModel*>(0x1);
    // The last option turns on verbose output, which is where the expected line is looked for.
    HrOptions o{0, 1, 1};
    testing::internal::CaptureStderr();
    EXPECT_EQ(hr_load_model(path.c_str(), &o, &m), c.status);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_EQ(m, nullptr);
  }
  HrModel* m = nullptr;
  EXPECT_EQ(hr_load_model(tmp("absent.gguf").c_str(), nullptr, &m), HR_ERR_IO);
  HrOptions gpu{1, 1, 0};
  EXPECT_EQ(hr_load_model(gemma_.c_str(), &gpu, &m), HR_ERR_BACKEND);
  // Another architecture, and a truncated file.
  {
    kavlo::testing::GgufWriter w;
    w.set_str("general.architecture", "sortformer");
    w.add_seeded("x", GGML_TYPE_F32, {4}, 1);
    w.write(tmp("other.gguf"));
    EXPECT_EQ(hr_load_model(tmp("other.gguf").c_str(), nullptr, &m), HR_ERR_UNSUPPORTED_ARCH);
  }
  {
    std::ifstream in(gemma_, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // The temporary stream is closed at the end of the statement, so the half file is on disk
    // before the load opens it.
    std::ofstream(tmp("cut.gguf"), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
    EXPECT_EQ(hr_load_model(tmp("cut.gguf").c_str(), nullptr, &m), HR_ERR_IO);
  }
  EXPECT_EQ(m, nullptr);
}

TEST_F(Retrieval, DamagedFilesNeverCrash) {
  // Bytes changed anywhere in the header and directory, and runs of bytes
  // in the data: each load fails with a status or gives a usable model.
  std::ifstream in(jina_, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // A fixed seed gives the same damage on each run, so a failing round can be repeated by its
  // index.
  std::mt19937 rng(11);
  const auto x = speech_like(2000, 2);
  for (int i = 0; i < 120; ++i) {
    std::string b = bytes;
    // Every third round may hit any byte, tensor data included; the others stay within the first
    // 4096 bytes, where most of the structure is parsed.
    const size_t span = i % 3 == 0 ? b.size() : std::min<size_t>(b.size(), 4096);
    // One to four bytes change, depending on i % 4. A new byte may equal the old one, so a round
    // can leave the file as it was.
    for (int k = 0; k < 1 + i % 4; ++k) b[rng() % span] = static_cast<char>(rng());
    std::ofstream(tmp("damaged.gguf"), std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
    HrModel* m = nullptr;
    HrOptions o{0, 1, 0};
    const int st = hr_load_model(tmp("damaged.gguf").c_str(), &o, &m);
    if (st != HR_OK) {
      EXPECT_EQ(m, nullptr);
      continue;
    }
    ModelPtr owned(m);
    // The width is asked from the model because damage may have changed it. 2000 samples make 11
    // filter bank frames and so 2 rows, well within the 8 allowed.
    std::vector<float> out(8 * static_cast<size_t>(hr_proj_dim(m)));
    size_t frames = 0;
    // The status is not checked: a damaged model may fail here or give odd numbers, and the test
    // only asks that the call returns.
    hr_encode_audio(m, x.data(), x.size(), out.data(), 8, &frames);
    const char* texts[] = {"Query text", "Vantro"};
    std::vector<float> t(2 * static_cast<size_t>(hr_proj_dim(m)));
    hr_encode_text(m, texts, 2, 0, t.data());
  }
}

TEST_F(Retrieval, ProjDimOfAnotherTypeTakesTheDefault) {
  // Stored as INT32 the key is not read: the width is 768, so heads of 768
  // outputs load.
  ModelSpec s;
  s.proj_dim = 768;
  // The same omission makes wrong_proj_width fail above; here the heads already have the default
  // width, so the file loads.
  s.skip.insert("hr.proj_dim");
  hr_test::write_model(s, tmp("i32.gguf"));
  auto m = load(tmp("i32.gguf"));
  ASSERT_TRUE(m);
  EXPECT_EQ(hr_proj_dim(m.get()), 768);
}

// Packs are (first text, count) pairs, filled in input order up to 2048 tokens. A 35th text of 60
// would make 2100, so the first pack stops at 34.
TEST(RetrievalPacks, TokenBudget) {
  using Packs = std::vector<std::pair<size_t, size_t>>;
  // 40 texts of 60 tokens: 34 (2040 tokens), then 6.
  EXPECT_EQ(hr::plan_text_packs(std::vector<size_t>(40, 60)), (Packs{{0, 34}, {34, 6}}));
  // An overlong text forms a pack of its own.
  EXPECT_EQ(hr::plan_text_packs({10, 3000, 10}), (Packs{{0, 1}, {1, 1}, {2, 1}}));
  // The budget is inclusive: 1024 + 1024 fills a pack exactly, and one more token opens the next.
  EXPECT_EQ(hr::plan_text_packs({1024, 1024, 1}), (Packs{{0, 2}, {2, 1}}));
  EXPECT_TRUE(hr::plan_text_packs({}).empty());
}

// An entry's score is its best dot product over the queries. With the two unit axes as queries
// that is its larger coordinate, so the pool scores 0.5, 0.9, 0.9, -1 and 0.5.
TEST(RetrievalTopK, TableOfCases) {
  // dim 2; queries (1, 0) and (0, 1).
  const float queries[] = {1, 0, 0, 1};
  const float pool[] = {0.5f, 0.1f, 0.2f, 0.9f, 0.9f, 0.2f, -1, -1, 0.1f, 0.5f};
  struct Case {
    size_t n_queries, k;
    std::vector<int32_t> idx;
    std::vector<float> scores;
  } cases[] = {
      {2, 3, {1, 2, 0}, {0.9f, 0.9f, 0.5f}},       // ties inside the result in any order
      {2, 9, {1, 2, 0, 4, 3}, {0.9f, 0.9f, 0.5f, 0.5f, -1}},
      {2, 1, {1}, {0.9f}},                           // of two equal at the cut, the earlier one
      {2, 0, {}, {}},
  };
  for (const Case& c : cases) {
    // One slot more than the expected count, filled with -7, shows whether the call writes past
    // its results. For k = 9 the pool has only 5 entries, so slot 5 must keep the marker.
    std::vector<int32_t> idx(c.idx.size() + 1, -7);
    std::vector<float> sc(c.idx.size() + 1, -7);
    hr::top_k_scores(queries, c.n_queries, pool, 5, 2, c.k, idx.data(), sc.data());
    // Scores are compared in order, but indices only where ties cannot make them ambiguous.
    for (size_t i = 0; i < c.idx.size(); ++i) EXPECT_FLOAT_EQ(sc[i], c.scores[i]) << i;
    if (c.k == 1) EXPECT_EQ(idx[0], 1);
    if (c.k == 3) EXPECT_EQ(idx[2], 0);
    EXPECT_EQ(idx[c.idx.size()], -7);  // nothing past min(k, n)
  }
  // Entries 0 and 4 tie at 0.5: with k 4, the earlier (0) is kept as well.
  std::vector<int32_t> idx(4);
  std::vector<float> sc(4);
  hr::top_k_scores(queries, 2, pool, 5, 2, 3, idx.data(), sc.data());
  EXPECT_EQ(idx[2], 0);
  // No queries: every score is minus infinity.
  hr::top_k_scores(queries, 0, pool, 5, 2, 2, idx.data(), sc.data());
  // The maximum over no queries keeps its starting value.
  EXPECT_TRUE(std::isinf(sc[0]) && sc[0] < 0);
}

TEST(RetrievalTopK, BlockedScoringMatchesPlainSums) {
  // Sizes off every block: 131 queries (two full blocks of 64 and an odd
  // rest), 77 dimensions (8-wide part and a tail), 39 entries (tiles of 4 and
  // 3 left over). The reference sums in double.
  const size_t nq = 131, dim = 77, np = 39, k = 12;
  // Seeded values keep the ranking the same from run to run.
  const auto queries = kavlo::testing::seeded_values(11, nq * dim, 1.0f);
  const auto pool = kavlo::testing::seeded_values(12, np * dim, 1.0f);
  std::vector<std::pair<double, int32_t>> ref(np);
  for (size_t p = 0; p < np; ++p) {
    double best = -INFINITY;
    for (size_t q = 0; q < nq; ++q) {
      double s = 0;
      for (size_t d = 0; d < dim; ++d) s += double(queries[q * dim + d]) * double(pool[p * dim + d]);
      best = std::max(best, s);
    }
    ref[p] = {best, static_cast<int32_t>(p)};
  }
  // Stable sorting keeps the lower index first among equal scores, the same preference
  // top_k_scores shows at its cut.
  std::stable_sort(ref.begin(), ref.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<int32_t> idx(k);
  std::vector<float> sc(k);
  hr::top_k_scores(queries.data(), nq, pool.data(), np, dim, k, idx.data(), sc.data());
  for (size_t i = 0; i < k; ++i) {
    // Indices must match exactly, so a block or tail left out of the sums would show up as a
    // changed order as well as a changed score.
    EXPECT_EQ(idx[i], ref[i].second) << i;
    EXPECT_NEAR(sc[i], ref[i].first, 1e-4) << i;
  }
}

TEST(RetrievalTopK, NullsAndEmptyPool) {
  float q[2] = {1, 0};
  int32_t idx[1] = {-7};
  float sc[1] = {-7};
  HrModel* fake = reinterpret_cast<HrModel*>(q);  // never dereferenced for n_pool 0 through nulls
  EXPECT_EQ(hr_top_k(nullptr, q, 1, q, 1, 1, idx, sc), HR_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(hr_top_k(fake, q, 1, q, 1, 1, nullptr, sc), HR_ERR_INVALID_ARGUMENT);
  // Neither refused call may touch the outputs, so the marker is still there.
  EXPECT_EQ(idx[0], -7);
}

TEST_F(Retrieval, FullSizeAudioTowerSmoke) {
  // The real audio tower (about 220 M parameters in F16), text tower small;
  // written into the build tree for this run only.
  hr::set_audio_dims_for_testing(nullptr);
  ModelSpec s;
  s.audio = hr_test::full_audio();
  s.f16 = true;
  s.proj_dim = 64;
  s.proj_hidden = 64;
  const std::string path = std::string(HR_TEST_BUILD_DIR) + "/hr_full_audio_smoke.gguf";
  hr_test::write_model(s, path);
  {
    // The inner block ends the model's life before the file is removed, as its weights may still
    // be mapped from that file.
    auto m = load(path);
    ASSERT_TRUE(m);
    const auto x = speech_like(16000, 4);
    std::vector<float> out(17 * 64);
    size_t frames = 0;
    ASSERT_EQ(hr_encode_audio(m.get(), x.data(), x.size(), out.data(), 17, &frames), HR_OK);
    EXPECT_EQ(frames, 17u);
    expect_unit_rows(out.data(), frames, 64);
  }
  std::remove(path.c_str());
  // Puts the small sizes back for tests that run later in the same process.
  const hr::AudioDims d = ModelSpec{}.audio;
  hr::set_audio_dims_for_testing(&d);
}

}  // namespace
