// The recogniser at small width against the NumPy reference (span scores and
// entities, through the mapped and the copying loader), packing and
// chunking, span decoding, the loader's refusals and the C interface's
// argument rules.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <tuple>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kavlo/testing/gguf_writer.hpp>

#include "gliner.h"
#include "gliner_internal.h"
#include "test_model.h"
#include "vx_test/reference_file.hpp"

namespace {

using gliner_test::ModelSpec;
using kavlo::testing::TempDir;

// Lets a unique_ptr release the handle through the C interface, so a test that leaves early on a
// failed assertion still frees its model.
struct HandleDeleter {
  void operator()(Gliner* g) const { gliner_free(g); }
};
using Handle = std::unique_ptr<Gliner, HandleDeleter>;

// Runs the Python reference on a model file and an inputs file; it writes the expected numbers to
// out. The function returns void because ASSERT_EQ leaves the function it stands in with a plain
// return.
void reference(const std::string& model, const std::string& inputs, const std::string& out) {
  const std::string cmd = std::string("PYTHONPATH=") + GLINER_TEST_BUILD_DIR + "/_deps/llama.cpp/gguf-py /usr/bin/python3 " +
                          vx_test::source_path("apps/vantro-models/cpp/gliner/test/gliner_reference.py") + " " +
                          model + " " + inputs + " " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Frees a C result at the end of the scope. It starts as the empty record, so it can be destroyed
// when the predict call was refused as well.
struct Batch {
  GlinerBatchResult r{nullptr, 0};
  ~Batch() { gliner_free_batch_result(&r); }
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied into a string because a later setenv may invalidate the pointer from
  // getenv. A null value means the variable is unset for the scope. name is kept as a pointer and
  // must outlive the object.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // A variable that was absent before is removed again, not left empty, because for some variables
  // mere presence matters.
  ~ScopedEnv() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// The position in this list is the label number that the reference file uses.
const std::vector<std::string> kLabels = {"person", "organization", "place"};

// Shares one temporary directory, one trained tokenizer model and one base model file between all
// tests of the suite. Tests that need a different model write their own file beside it and leave
// these alone.
class GlinerModel : public ::testing::Test {
 protected:
  // The order matters: training needs the directory, and base_spec reads the trained bytes.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    spm_ = new std::vector<uint8_t>(gliner_test::train_spm(dir_->path()));
    ASSERT_FALSE(spm_->empty());
    path_ = new std::string(write(base_spec(), "base.gguf"));
  }
  static void TearDownTestSuite() {
    // Released in reverse order of creation, the directory last.
    delete path_;
    delete spm_;
    delete dir_;
  }
  // Each call returns a fresh copy that a test can edit. It dereferences spm_, so it is usable
  // only after the suite's setup.
  static ModelSpec base_spec() {
    ModelSpec s;
    s.spm = *spm_;
    s.pieces = gliner_test::spm_piece_count(*spm_);
    return s;
  }
  static std::string write(const ModelSpec& s, const std::string& name) {
    const std::string p = (dir_->path() / name).string();
    gliner_test::write_model(s, p);
    return p;
  }
  // Uses EXPECT because a function that returns a value cannot hold an ASSERT. The message from
  // the handle is printed when the load fails.
  static Handle load(const std::string& path) {
    Handle g(gliner_create());
    EXPECT_EQ(gliner_load_model(g.get(), path.c_str()), 1) << gliner_last_error(g.get());
    g->set_threads(2);
    return g;
  }
  static std::string tmp(const std::string& name) { return (dir_->path() / name).string(); }

  static TempDir* dir_;
  static std::vector<uint8_t>* spm_;
  static std::string* path_;
};
TempDir* GlinerModel::dir_ = nullptr;
std::vector<uint8_t>* GlinerModel::spm_ = nullptr;
std::string* GlinerModel::path_ = nullptr;

// Covers two-byte UTF-8 characters, where byte and character offsets differ, hyphenated words and
// a text of a single word.
const std::vector<std::string> kTexts = {
    "Maria Schmidt met the Kavlo team in Berlin on Monday",
    "Oskar from Z\xC3\xBCrich ordered a caf\xC3\xA9 latte",
    "Apple Music and Spotify are apps",
    "state-of-the-art recognisers read e-mail and notes of Vantro GmbH",
    "Tolkien",
};

// Scores of one text straight through the encoder and the span head.
std::vector<float> direct_scores(Gliner* g, const gliner::EncoderInput& in) {
  std::vector<float> rep;
  std::string err;
  const int T = static_cast<int>(in.input_ids.size());
  // One row without document ids: the whole row is one document.
  EXPECT_TRUE(g->encoder->forward_batch(1, T, in.input_ids, {}, &rep, &err)) << err;
  const int D = static_cast<int>(g->loader->hparams().d_proj);
  std::vector<float> words, prompts;
  // rep holds T rows of D floats. A word is represented by the row of its first piece, a label by
  // the row of its marker, so p * D is where the wanted vector starts.
  for (int32_t p : in.word_starts) words.insert(words.end(), rep.begin() + p * D, rep.begin() + (p + 1) * D);
  for (int32_t p : in.ent_positions) prompts.insert(prompts.end(), rep.begin() + p * D, rep.begin() + (p + 1) * D);
  std::vector<gliner::SpanOutput> out;
  EXPECT_TRUE(g->span_head->forward_batch({{&words, static_cast<int32_t>(in.word_starts.size()), &prompts}}, D,
                                          static_cast<int>(in.ent_positions.size()), &out, &err))
      << err;
  // Guards the index in case the span head returned nothing; the failed expectation above has then
  // already been recorded.
  return out.empty() ? std::vector<float>{} : out[0].scores;
}

// Tokenises here and hands the ids and positions to the reference, so both sides score identical
// input. Scores are compared first, straight from the encoder and span head, and then the entities
// from the full batch call; a difference in the second part alone points at packing or decoding.
TEST_F(GlinerModel, MatchesReference) {
  Handle g = load(*path_);
  const std::string inputs = tmp("inputs.txt"), out = tmp("ref.txt");
  std::vector<gliner::EncoderInput> enc;
  {
    // One line per text: the ids, the word starts and the marker positions, separated by bars. The
    // enclosing block closes the stream, so the file is complete before the reference process
    // reads it.
    std::ofstream f(inputs);
    for (const auto& t : kTexts) {
      enc.push_back(g->tokenizer->tokenize_text(t, kLabels));
      const auto& e = enc.back();
      for (int32_t v : e.input_ids) f << v << ' ';
      f << '|';
      for (int32_t v : e.word_starts) f << ' ' << v;
      f << " |";
      for (int32_t v : e.ent_positions) f << ' ' << v;
      f << '\n';
    }
  }
  reference(*path_, inputs, out);
  const vx_test::ReferenceFile ref(out);

  size_t total_entities = 0;
  for (bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copying loader" : "mapped loader");
    // The switch is global, so it is put back right after the load to keep it from affecting later
    // ones.
    gliner::set_force_copy_load_for_testing(copy);
    Handle h = load(*path_);
    gliner::set_force_copy_load_for_testing(false);
    for (size_t i = 0; i < kTexts.size(); ++i)
      EXPECT_LT(vx_test::max_abs_diff(direct_scores(h.get(), enc[i]), ref.get("scores_" + std::to_string(i))), 2e-4)
          << kTexts[i];

    // The whole batch, packed into shared rows, gives the reference's entities.
    std::vector<const char*> texts, labels;
    for (const auto& t : kTexts) texts.push_back(t.c_str());
    for (const auto& l : kLabels) labels.push_back(l.c_str());
    Batch b;
    GlinerBatchStats stats{};
    ASSERT_EQ(gliner_predict_entities_batch(h.get(), texts.data(), static_cast<int32_t>(texts.size()), labels.data(),
                                            static_cast<int32_t>(labels.size()), nullptr, &b.r, &stats),
              1)
        << gliner_last_error(h.get());
    ASSERT_EQ(b.r.count, static_cast<int32_t>(kTexts.size()));
    EXPECT_GT(stats.encoder_us + stats.span_us, 0);
    EXPECT_GE(stats.total_us, stats.prep_us + stats.encoder_us + stats.span_us + stats.decode_us);
    for (size_t i = 0; i < kTexts.size(); ++i) {
      SCOPED_TRACE(kTexts[i]);
      // Four numbers per entity: start word, end word, label index and score.
      const auto& want = ref.get("entities_" + std::to_string(i));
      const GlinerTextResult& r = b.r.results[i];
      ASSERT_EQ(static_cast<size_t>(r.count) * 4, want.size());
      // The pointer is null exactly when there are no entities.
      EXPECT_EQ(r.entities == nullptr, r.count == 0);
      for (int32_t k = 0; k < r.count; ++k) {
        const GlinerEntity& e = r.entities[k];
        EXPECT_EQ(e.start_word, static_cast<int32_t>(want[4 * k]));
        EXPECT_EQ(e.end_word, static_cast<int32_t>(want[4 * k + 1]));
        EXPECT_STREQ(e.label, kLabels[static_cast<size_t>(want[4 * k + 2])].c_str());
        EXPECT_NEAR(e.score, want[4 * k + 3], 2e-4);
        EXPECT_GT(e.score, 0.5f);
        const auto& offs = enc[i].word_offsets;
        // end_word is inclusive while the byte end is exclusive, so the end comes from the second
        // half of the last word's range.
        EXPECT_EQ(e.start, static_cast<int32_t>(offs[e.start_word].first));
        EXPECT_EQ(e.end, static_cast<int32_t>(offs[e.end_word].second));
        EXPECT_EQ(std::string(e.text), kTexts[i].substr(e.start, e.end - e.start));
      }
      total_entities += static_cast<size_t>(r.count);
    }
  }
  // Without this the entity comparison would pass on empty lists from both sides.
  EXPECT_GT(total_entities, 0u) << "the reference finds no entity: the fixture shows nothing";
}

// Encodes one text alone and then twice inside a packed batch, once behind another document and
// once at the start of a padded row. Its vectors must agree in all three places.
TEST_F(GlinerModel, PackedDocumentsDoNotSeeEachOther) {
  Handle g = load(*path_);
  const auto a = g->tokenizer->tokenize_text("Maria met Oskar in Berlin", kLabels);
  const auto b = g->tokenizer->tokenize_text("Apple Music", kLabels);
  const int D = static_cast<int>(g->loader->hparams().d_proj);
  const int Ta = static_cast<int>(a.input_ids.size()), Tb = static_cast<int>(b.input_ids.size());
  std::vector<float> alone, packed;
  std::string err;
  // The expected value: the text in a row of exactly its own length, with no neighbour and no
  // padding.
  ASSERT_TRUE(g->encoder->forward_batch(1, Ta, a.input_ids, {}, &alone, &err)) << err;
  // Row 0: b then a then padding; row 1: a alone, padded. Document ids keep
  // them apart; the padding has document 0.
  const int T = Ta + Tb + 3;
  std::vector<int32_t> ids, docs;
  ids.insert(ids.end(), b.input_ids.begin(), b.input_ids.end());
  ids.insert(ids.end(), a.input_ids.begin(), a.input_ids.end());
  docs.insert(docs.end(), Tb, 1);
  docs.insert(docs.end(), Ta, 2);
  // resize pads row 0 with three tokens of document 0. Row 1 is then appended at index T and
  // padded by the second pair of calls to the same length.
  ids.resize(T, 0);
  docs.resize(T, 0);
  ids.insert(ids.end(), a.input_ids.begin(), a.input_ids.end());
  docs.insert(docs.end(), Ta, 1);
  ids.resize(2 * T, 0);
  docs.resize(2 * T, 0);
  ASSERT_TRUE(g->encoder->forward_batch(2, T, ids, docs, &packed, &err)) << err;
  // In row 0 the text begins after the Tb tokens of its neighbour, in row 1 at the row's start,
  // which is T rows into the output.
  std::vector<float> in_row0(packed.begin() + Tb * D, packed.begin() + (Tb + Ta) * D);
  std::vector<float> in_row1(packed.begin() + T * D, packed.begin() + (T + Ta) * D);
  EXPECT_LT(vx_test::max_abs_diff(in_row0, alone), 1e-4);
  EXPECT_LT(vx_test::max_abs_diff(in_row1, alone), 1e-4);
  // Without document ids the padding is attended to and changes the result.
  std::vector<int32_t> padded = a.input_ids;
  padded.resize(Ta + 4, 0);
  std::vector<float> unmasked;
  ASSERT_TRUE(g->encoder->forward_batch(1, Ta + 4, padded, {}, &unmasked, &err)) << err;
  // Drops the vectors of the four padding tokens so that the two outputs have the same size. The
  // lower bound shows that the masking above has a visible effect at this model size.
  unmasked.resize(alone.size());
  EXPECT_GT(vx_test::max_abs_diff(unmasked, alone), 1e-3);
}

TEST_F(GlinerModel, EncoderAndSpanHeadArguments) {
  Handle g = load(*path_);
  const uint32_t T_max = g->loader->hparams().max_pos;
  std::vector<float> out;
  std::string err;
  // A row of exactly the maximum length is accepted; the second case below is one token longer and
  // is refused.
  EXPECT_TRUE(g->encoder->forward_batch(1, static_cast<int>(T_max), std::vector<int32_t>(T_max, 3), {}, &out, &err))
      << err;
  // ids and docs are element counts, not contents. Zero docs stands for no document ids, which is
  // why the size 5 is needed to provoke the mismatch against 8.
  struct Case {
    int B, T;
    size_t ids, docs;
    std::string error;
  } cases[] = {{0, 4, 0, 0, "forward_batch: B=0 T=4 must both be > 0"},
               {1, static_cast<int>(T_max) + 1, T_max + 1, 0,
                "T=" + std::to_string(T_max + 1) + " exceeds max_position_embeddings=" + std::to_string(T_max)},
               {2, 4, 7, 0, "input_ids.size()=7 mismatches B*T=8"},
               {2, 4, 8, 5, "doc_ids.size()=5 mismatches B*T=8"}};
  for (const Case& c : cases) {
    err.clear();
    EXPECT_FALSE(g->encoder->forward_batch(c.B, c.T, std::vector<int32_t>(c.ids, 3), std::vector<int32_t>(c.docs, 1),
                                           &out, &err));
    EXPECT_EQ(err, c.error);
  }

  // Chunks of 3 and 7 words in one batch score as they do alone; one word
  // gives W spans.
  const int D = static_cast<int>(g->loader->hparams().d_proj), K = 2;
  const int W = static_cast<int>(g->loader->hparams().max_width);
  const auto w3 = kavlo::testing::seeded_values(1, 3 * D, 1.0f), w7 = kavlo::testing::seeded_values(2, 7 * D, 1.0f),
             w1 = kavlo::testing::seeded_values(4, D, 1.0f);
  const auto p3 = kavlo::testing::seeded_values(3, K * D, 1.0f), p7 = kavlo::testing::seeded_values(5, K * D, 1.0f);
  std::vector<gliner::SpanOutput> both, a, b, one;
  // The longest chunk sets N_max to 7, so the first is padded by four words and the last by six.
  // Equal scores show that padding reaches neither LSTM direction.
  ASSERT_TRUE(g->span_head->forward_batch({{&w3, 3, &p3}, {&w7, 7, &p7}, {&w1, 1, &p3}}, D, K, &both, &err)) << err;
  ASSERT_TRUE(g->span_head->forward_batch({{&w3, 3, &p3}}, D, K, &a, &err)) << err;
  ASSERT_TRUE(g->span_head->forward_batch({{&w7, 7, &p7}}, D, K, &b, &err)) << err;
  ASSERT_EQ(both.size(), 3u);
  EXPECT_LT(vx_test::max_abs_diff(both[0].scores, a[0].scores), 1e-5);
  EXPECT_LT(vx_test::max_abs_diff(both[1].scores, b[0].scores), 1e-5);
  // A single word still fills all W width slots; those wider than the text are clamped to its last
  // word.
  EXPECT_EQ(both[2].scores.size(), static_cast<size_t>(W * K));
  EXPECT_EQ(both[1].n_words, 7);
  EXPECT_EQ(both[1].max_width, W);
  EXPECT_EQ(both[1].n_labels, K);

  // Every row fails one check of SpanHead::forward_batch. In the last one K is raised to 3 while
  // the prompts hold only two vectors.
  struct SpanCase {
    std::vector<gliner::BatchedInput> in;
    int D, K;
    std::string error;
  } span_cases[] = {{{{&w3, 3, &p3}}, D, 0, "forward_batch: K must be > 0"},
                    {{{&w3, 3, &p3}}, D + 2, K, "D_proj != 2*lstm_hidden"},
                    {{{&w3, 3, &p3}, {nullptr, 1, &p3}}, D, K, "forward_batch: null pointer in BatchedInput[1]"},
                    {{{&w3, 0, &p3}}, D, K, "forward_batch: N==0 at b=0"},
                    {{{&w3, 4, &p3}}, D, K, "forward_batch: words size mismatch at b=0"},
                    {{{&w3, 3, &p7}}, D, 3, "forward_batch: prompts size mismatch at b=0"}};
  for (const SpanCase& c : span_cases) {
    err.clear();
    EXPECT_FALSE(g->span_head->forward_batch(c.in, c.D, c.K, &one, &err));
    EXPECT_EQ(err, c.error);
  }
  // An empty batch is not an error, and it clears what an earlier call left in the output.
  EXPECT_TRUE(g->span_head->forward_batch({}, D, K, &one, &err));
  EXPECT_TRUE(one.empty());
}

// The file itself loads. The mismatch of 12 against 2 * 8 = 16 comes up when the span head first
// runs, and the message reaches the caller with the name of the stage in front.
TEST_F(GlinerModel, SpanHeadNeedsTwiceTheHiddenSize) {
  ModelSpec s = base_spec();
  s.d_proj = 12;  // lstm hidden 8
  const std::string path = write(s, "dproj.gguf");
  Handle g = load(path);
  const char* text = "Maria met Oskar";
  const char* label = "person";
  Batch b;
  EXPECT_EQ(gliner_predict_entities_batch(g.get(), &text, 1, &label, 1, nullptr, &b.r, nullptr), 0);
  EXPECT_STREQ(gliner_last_error(g.get()), "span_head: D_proj != 2*lstm_hidden");
}

// Runs decode_spans on hand-made score tables. The arguments of run are the words in the table,
// the words that count, the spans, then the flat and multi-label switches and the threshold.
TEST(DecodeSpans, OverlapRules) {
  const int W = 4, K = 2;
  struct Span {
    int start, end, label;
    float score;
  };
  auto scores = [&](int N, const std::vector<Span>& spans) {
    // Every cell starts at 0.1, below the threshold in use, so only the listed spans compete. With
    // W = 4 and K = 2 the span {1, 2, 1} lands at (1 * 4 + 1) * 2 + 1 = 11.
    std::vector<float> s(static_cast<size_t>(N * W * K), 0.1f);
    for (const Span& x : spans) s[static_cast<size_t>((x.start * W + (x.end - x.start)) * K + x.label)] = x.score;
    return s;
  };
  auto run = [&](int N, int n, const std::vector<Span>& spans, bool flat, bool multi, float thr = 0.5f) {
    std::vector<std::vector<int>> out;
    for (const auto& c : gliner::decode_spans(scores(N, spans).data(), N, W, K, n, flat, multi, thr))
      out.push_back({c.start, c.end, c.label});
    return out;
  };
  using V = std::vector<std::vector<int>>;
  // The comparison is strict: a score equal to the threshold is not kept.
  EXPECT_EQ(run(4, 4, {{0, 0, 0, 0.5f}}, true, false), V{});  // exactly the threshold
  // A NaN score is passed over and does not disturb the span that follows it.
  EXPECT_EQ(run(4, 4, {{0, 0, 0, NAN}, {1, 1, 1, 0.7f}}, true, false), (V{{1, 1, 1}}));
  // The second span shares word 1 with the better first one and is dropped, while the third
  // touches neither and stays.
  EXPECT_EQ(run(6, 6, {{0, 1, 0, 0.9f}, {1, 2, 1, 0.8f}, {3, 3, 0, 0.6f}}, true, false), (V{{0, 1, 0}, {3, 3, 0}}));
  EXPECT_EQ(run(6, 6, {{0, 1, 0, 0.9f}, {0, 1, 1, 0.7f}}, true, true).size(), 2u);
  // Multi-label decoding lets the same range carry several labels, but it does not relax the
  // overlap rule. The span with 0.95 wins, and both labels of the range that shares word 1 with it
  // go.
  EXPECT_EQ(run(6, 6, {{0, 1, 0, 0.9f}, {0, 1, 1, 0.7f}, {1, 2, 0, 0.95f}}, true, true), (V{{1, 2, 0}}));
  EXPECT_EQ(run(6, 6, {{0, 1, 0, 0.9f}, {0, 1, 1, 0.7f}}, true, false), (V{{0, 1, 0}}));
  // With flat off, a span inside another is kept. The third span crosses both of the others,
  // sharing words with each while containing neither, and is dropped.
  EXPECT_EQ(run(6, 6, {{0, 3, 0, 0.9f}, {1, 2, 1, 0.8f}, {2, 5, 0, 0.7f}}, false, false), (V{{0, 3, 0}, {1, 2, 1}}));
  // Nesting does not cover two equal ranges: without multi-label the better label alone remains.
  EXPECT_EQ(run(6, 6, {{1, 2, 0, 0.9f}, {1, 2, 1, 0.8f}}, false, false), (V{{1, 2, 0}}));
  EXPECT_EQ(run(6, 6, {{1, 2, 0, 0.9f}, {1, 2, 1, 0.8f}}, false, true).size(), 2u);
  // Never a span ending at word n or later, whatever the scores past it.
  EXPECT_EQ(run(4, 2, {{1, 2, 0, 0.99f}, {0, 3, 0, 0.99f}, {1, 1, 0, 0.6f}}, true, false), (V{{1, 1, 0}}));
  // With zero words the score pointer may be null.
  EXPECT_TRUE(gliner::decode_spans(nullptr, 0, W, K, 0, true, false, 0.5f).empty());
}

TEST(RelativeBuckets, LinearUpToHalfTheBucketsThenLogarithmic) {
  // P 256, M 512: mid 128.
  struct Case {
    int64_t r;
    int32_t idx;
  } cases[] = {{0, 256}, {1, 257}, {-1, 255}, {128, 384}, {-128, 128}, {129, 385}, {-129, 127},
               {511, 511}, {-511, 1}, {600, 511}, {-600, 0}};
  // Up to 128 the index is 256 + r. Beyond that it grows slowly and is clamped to 0..511, so 511
  // and 600 share index 511. On the negative side -511 gives 1 and -600 gives 0, because the upper
  // end loses one step to the clamp.
  for (const Case& c : cases) EXPECT_EQ(gliner::relative_bucket(c.r, 256, 512), c.idx) << c.r;
  const auto table = gliner::build_relative_buckets(3, 256, 512);
  // Row by row, the entry is 256 plus the row number less the column number: the first row counts
  // down from 256 and the first column counts up.
  EXPECT_EQ(table, (std::vector<int32_t>{256, 255, 254, 257, 256, 255, 258, 257, 256}));
}

TEST(BatchPlan, PacksBucketsChunksAndLimits) {
  // Ten chunks of 20 tokens with a pack target of 64: 3, 3, 3, 1.
  std::vector<std::vector<int32_t>> ids(10, std::vector<int32_t>(20, 7));
  std::vector<const std::vector<int32_t>*> ptrs;
  for (const auto& v : ids) ptrs.push_back(&v);
  const auto packs = gliner::pack_chunks(ptrs, 64, 512);
  // Three chunks make 60 tokens and a fourth would make 80, past the target of 64.
  ASSERT_EQ(packs.size(), 4u);
  EXPECT_EQ(packs[0].length, 60);
  EXPECT_EQ(packs[3].length, 20);
  std::vector<int32_t> docs(60);
  // Documents in a row are numbered from 1, since 0 marks padding.
  for (int i = 0; i < 60; ++i) docs[i] = i / 20 + 1;
  EXPECT_EQ(packs[0].doc_ids, docs);
  // Each member is the chunk's index in the input and its first token's offset in the row.
  EXPECT_EQ(packs[1].members, (std::vector<std::pair<size_t, int32_t>>{{3, 0}, {4, 20}, {5, 40}}));
  // A chunk longer than the target gets a row of its own.
  std::vector<int32_t> long_chunk(70, 1), short_chunk(10, 1);
  const auto own = gliner::pack_chunks({&short_chunk, &long_chunk, &short_chunk}, 64, 512);
  ASSERT_EQ(own.size(), 2u);
  // The second short chunk joins the first in row 0 although the long one lies between them. Rows
  // therefore do not keep the input order, and results must be traced back through members.
  EXPECT_EQ(own[0].length, 20);
  EXPECT_EQ(own[1].length, 70);

  // Lengths double from 64, and the last one is the maximum itself even when it is not a power of
  // two. With bucketing disabled the maximum is the one length left.
  EXPECT_EQ(gliner::bucket_lengths(512, false), (std::vector<int>{64, 128, 256, 512}));
  EXPECT_EQ(gliner::bucket_lengths(300, false), (std::vector<int>{64, 128, 256, 300}));
  EXPECT_EQ(gliner::bucket_lengths(64, false), (std::vector<int>{64}));
  EXPECT_EQ(gliner::bucket_lengths(512, true), (std::vector<int>{512}));
  // Rows per encoder call within the score budget: 10 rows of 512 with 12 heads.
  EXPECT_EQ(gliner::encoder_rows_per_call(512, 12), 10u);
  EXPECT_EQ(gliner::encoder_rows_per_call(64, 12), 682u);
  // A row this long still gets one row per call; a result of zero would leave nothing to run.
  EXPECT_EQ(gliner::encoder_rows_per_call(8192, 16), 1u);

  // Ten words, up to eight per chunk: ends tried at 1, 2, 4, 8 (16 is past
  // the end), then 9 and 10 for the rest.
  std::vector<std::pair<size_t, size_t>> tried, chunks;
  size_t failed = 99;
  // Makes a fit test that accepts at most the given number of words and logs each range it is
  // asked about. most is captured by value because the returned lambda outlives the parameter.
  auto upto = [&](size_t most) {
    return [&tried, most](size_t a, size_t e) {
      tried.emplace_back(a, e);
      return e - a <= most;
    };
  };
  ASSERT_TRUE(gliner::split_chunks(10, upto(8), &chunks, &failed));
  EXPECT_EQ(chunks, (std::vector<std::pair<size_t, size_t>>{{0, 8}, {8, 10}}));
  // The log pins the search itself, not just its result: in real use every probe means building an
  // encoder input, so extra probes cost time.
  EXPECT_EQ(tried, (std::vector<std::pair<size_t, size_t>>{{0, 1}, {0, 2}, {0, 4}, {0, 8}, {8, 9}, {8, 10}}));
  // Five per chunk: 8 does not fit, so 7, 6, 5 are tried.
  tried.clear();
  // From word 5 the ends 6, 7, 9 fit and 13 is past the end: 9 it is.
  ASSERT_TRUE(gliner::split_chunks(10, upto(5), &chunks, &failed));
  EXPECT_EQ(chunks, (std::vector<std::pair<size_t, size_t>>{{0, 5}, {5, 9}, {9, 10}}));
  const std::vector<std::pair<size_t, size_t>> first7(tried.begin(), tried.begin() + 7);
  // After 8 fails the search walks back one word at a time until a length fits, and does not
  // return to 4.
  EXPECT_EQ(first7, (std::vector<std::pair<size_t, size_t>>{{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 7}, {0, 6}, {0, 5}}));
  // Long runs step by 16 after 16: ends 1, 2, 4, 8, 16, 32, 48.
  tried.clear();
  ASSERT_TRUE(gliner::split_chunks(60, upto(40), &chunks, &failed));
  // 32 fits and 48 does not, so the walk back from 48 ends at 40.
  EXPECT_EQ(chunks.front(), (std::pair<size_t, size_t>{0, 40}));
  EXPECT_EQ(tried[6], (std::pair<size_t, size_t>{0, 48}));
  // A word that fits alone nowhere.
  EXPECT_FALSE(gliner::split_chunks(5, [](size_t a, size_t e) { return a < 2 && e - a <= 1; }, &chunks, &failed));
  // Words 0 and 1 pass by themselves; word 2 is refused at every length, and its index is what
  // gets reported.
  EXPECT_EQ(failed, 2u);

  {
    // Zero and negative numbers fall back to the defaults 64 and 32. Trailing text after a number
    // is ignored, so "7x" reads as 7. The bucket switch counts as set even when its value is
    // empty.
    ScopedEnv t("GLINER_T_PACK_TARGET", "0"), b("GLINER_B_MAX", "-3"), s("GLINER_SPAN_B_MAX", "7x"),
        d("GLINER_DISABLE_BUCKET", "");
    const auto l = gliner::batch_limits_from_env();
    EXPECT_EQ(l.t_pack, 64);
    EXPECT_EQ(l.b_max, 32);
    EXPECT_EQ(l.span_b_max, 7);
    EXPECT_TRUE(l.disable_bucket);
  }
  {
    // Text without a leading number gives the default too, and an unset switch leaves bucketing
    // on.
    ScopedEnv t("GLINER_T_PACK_TARGET", "words"), d("GLINER_DISABLE_BUCKET", nullptr);
    const auto l = gliner::batch_limits_from_env();
    EXPECT_EQ(l.t_pack, 64);
    EXPECT_FALSE(l.disable_bucket);
  }
}

// Runs one batch; the entities per text as (start word, end word, label, start, end, text).
struct Found {
  int32_t sw, ew;
  std::string label;
  int32_t start, end;
  std::string text;
  float score;
};
// Copies the entities into plain structs, because the C result and the strings it points to are
// freed when b goes out of scope on return.
std::vector<std::vector<Found>> predict(Gliner* g, const std::vector<std::string>& texts,
                                        const std::vector<std::string>& labels, const GlinerOptions* o = nullptr) {
  // The C interface takes arrays of char pointers; these point into the caller's strings, which
  // stay alive for the whole call.
  std::vector<const char*> t, l;
  for (const auto& s : texts) t.push_back(s.c_str());
  for (const auto& s : labels) l.push_back(s.c_str());
  Batch b;
  std::vector<std::vector<Found>> out;
  EXPECT_EQ(gliner_predict_entities_batch(g, t.data(), static_cast<int32_t>(t.size()), l.data(),
                                          static_cast<int32_t>(l.size()), o, &b.r, nullptr),
            1)
      << gliner_last_error(g);
  for (int32_t i = 0; i < b.r.count; ++i) {
    out.emplace_back();
    for (int32_t k = 0; k < b.r.results[i].count; ++k) {
      const GlinerEntity& e = b.r.results[i].entities[k];
      out.back().push_back({e.start_word, e.end_word, e.label, e.start, e.end, e.text, e.score});
    }
  }
  return out;
}

// Predicts on a text too long for the encoder, then on each of its chunks given as a separate
// text, and expects the same entities at shifted word positions.
TEST_F(GlinerModel, LongTextsAreChunkedAtWordBoundaries) {
  ModelSpec s = base_spec();
  s.max_pos = 40;
  const std::string path = write(s, "short.gguf");
  Handle g = load(path);
  std::string text;
  for (int i = 0; i < 6; ++i) text += "Maria Schmidt met the Kavlo team in Berlin on Monday; ";
  // A threshold of 0.3 instead of 0.5, flat and single label, so that more entities are there to
  // compare.
  const GlinerOptions low{0.3f, 1, 0};
  const auto whole = predict(g.get(), {text}, kLabels, &low);
  ASSERT_EQ(whole.size(), 1u);

  // The same chunks, each given as a text of its own.
  const auto words = g->tokenizer->split_words(text);
  std::vector<std::pair<size_t, size_t>> ranges;
  size_t failed = 0;
  // Rebuilds the chunk borders with the fit rule that counts the whole encoder input. The label
  // prompt is part of every chunk, so it takes room from the words each time.
  ASSERT_TRUE(gliner::split_chunks(
      words.words.size(),
      [&](size_t a, size_t e) {
        const std::vector<std::string> part(words.words.begin() + a, words.words.begin() + e);
        return g->tokenizer->build_encoder_input(part, kLabels).input_ids.size() <= s.max_pos;
      },
      &ranges, &failed));
  ASSERT_GT(ranges.size(), 2u);
  std::vector<std::string> parts;
  for (const auto& [a, e] : ranges) {
    std::string p;
    // Words are joined by single spaces, so the byte positions differ from those in the long text.
    // For that reason the comparison below uses word indices and labels.
    for (size_t w = a; w < e; ++w) p += (w > a ? " " : "") + words.words[w];
    parts.push_back(p);
  }
  const auto each = predict(g.get(), parts, kLabels, &low);
  // Chunks come back in row order, which is not text order when a short
  // last chunk joins an earlier row: compare as sets.
  std::vector<std::tuple<int32_t, int32_t, std::string>> got, want;
  for (const Found& f : whole[0]) {
    got.emplace_back(f.sw, f.ew, f.label);
    // Byte ranges and text must refer to the whole text, not to the chunk in which the entity was
    // found.
    EXPECT_EQ(f.start, static_cast<int32_t>(words.offsets[f.sw].first));
    EXPECT_EQ(f.end, static_cast<int32_t>(words.offsets[f.ew].second));
    EXPECT_EQ(f.text, text.substr(f.start, f.end - f.start));
  }
  // Each chunk counts its words from zero, so its first word index is added: local word 1 in a
  // chunk that starts at 5 is word 6 of the text.
  for (size_t c = 0; c < ranges.size(); ++c)
    for (const Found& f : each[c])
      want.emplace_back(f.sw + static_cast<int32_t>(ranges[c].first), f.ew + static_cast<int32_t>(ranges[c].first),
                        f.label);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // Shows that the shift was exercised; entities from the first chunk alone would agree without
  // it.
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const auto& e) { return std::get<0>(e) >= 20; }))
      << "no entity past the first chunk";

  // A prompt that leaves no room for a single word.
  std::vector<std::string> many(20, "organization");
  // The empty text has no word to place and raises no error, so the message must name text 1.
  const char* texts[] = {"", text.c_str()};
  std::vector<const char*> labels;
  for (const auto& l : many) labels.push_back(l.c_str());
  Batch b;
  EXPECT_EQ(gliner_predict_entities_batch(g.get(), texts, 2, labels.data(), static_cast<int32_t>(labels.size()),
                                          nullptr, &b.r, nullptr),
            0);
  EXPECT_STREQ(gliner_last_error(g.get()), "long-text split: single-word chunk exceeds T_max at word 0 of text 1");
  // A refused batch hands back the empty record, with no results for the texts before the failing
  // one.
  EXPECT_EQ(b.r.results, nullptr);
  EXPECT_EQ(b.r.count, 0);
}

// Predicts the same texts with the default limits and then with each limit at its smallest, and
// expects equal entities in equal order.
TEST_F(GlinerModel, BatchingDoesNotChangeResults) {
  Handle g = load(*path_);
  const GlinerOptions low{0.3f, 1, 0};
  const auto base = predict(g.get(), kTexts, kLabels, &low);
  // A pack target of 1 gives every chunk a row of its own, since each is longer than the target.
  // The batch sizes of 1 then send rows and span inputs through one by one. The variables are
  // restored at the end of the test.
  ScopedEnv t("GLINER_T_PACK_TARGET", "1"), b("GLINER_B_MAX", "1"), s("GLINER_SPAN_B_MAX", "1"),
      d("GLINER_DISABLE_BUCKET", "1");
  const auto alone = predict(g.get(), kTexts, kLabels, &low);
  ASSERT_EQ(base.size(), alone.size());
  size_t n = 0;
  for (size_t i = 0; i < base.size(); ++i) {
    ASSERT_EQ(base[i].size(), alone[i].size()) << kTexts[i];
    for (size_t k = 0; k < base[i].size(); ++k) {
      EXPECT_EQ(base[i][k].sw, alone[i][k].sw);
      EXPECT_EQ(base[i][k].ew, alone[i][k].ew);
      EXPECT_EQ(base[i][k].label, alone[i][k].label);
      // Scores get a small tolerance because different batch shapes may round differently.
      EXPECT_NEAR(base[i][k].score, alone[i][k].score, 1e-5);
    }
    n += base[i].size();
  }
  EXPECT_GT(n, 0u);
}

// Walks through the C interface's refusals first, then the inputs that are accepted but yield
// little or nothing, and last the meaning of the option fields.
TEST_F(GlinerModel, InterfaceArguments) {
  // A null handle is tolerated throughout: the calls return 0, an empty string or do nothing.
  EXPECT_EQ(gliner_load_model(nullptr, path_->c_str()), 0);
  EXPECT_STREQ(gliner_last_error(nullptr), "");
  EXPECT_STREQ(gliner_backend_name(nullptr), "");
  GlinerBatchResult r{nullptr, 0};
  const char* one[] = {"Maria"};
  EXPECT_EQ(gliner_predict_entities_batch(nullptr, one, 1, one, 1, nullptr, &r, nullptr), 0);
  gliner_free_batch_result(nullptr);

  // A handle that was created but not loaded reports errors of its own and has no backend name.
  Handle empty(gliner_create());
  EXPECT_STREQ(gliner_backend_name(empty.get()), "");
  EXPECT_EQ(gliner_load_model(empty.get(), nullptr), 0);
  EXPECT_STREQ(gliner_last_error(empty.get()), "gguf_path is NULL");
  EXPECT_EQ(gliner_predict_entities_batch(empty.get(), one, 1, one, 1, nullptr, &r, nullptr), 0);
  EXPECT_STREQ(gliner_last_error(empty.get()), "Gliner not initialized");

  Handle g = load(*path_);
  EXPECT_STREQ(gliner_last_error(g.get()), "");
  EXPECT_STREQ(gliner_backend_name(g.get()), "CPU");
  // The null at index 3 serves two cases: five texts run into it, and texts + 2 used as labels has
  // it at position 1. Calls that pass three texts stop short of it.
  const char* texts[] = {"Maria met Oskar", "", "Berlin", nullptr, "x"};
  const char* labels[] = {"person", "place"};
  GlinerBatchStats stats{1, 2, 3, 4, 5};
  // A copy for comparing bytes: a refused call must not touch the caller's statistics.
  const GlinerBatchStats untouched = stats;
  struct Case {
    const char* const* texts;
    int32_t n_texts;
    const char* const* labels;
    int32_t n_labels;
    bool out;
    std::string error;
  } cases[] = {{texts, 1, labels, 1, false, "out_batch must be non-NULL"},
               {texts, -1, labels, 1, true, "texts array invalid"},
               {nullptr, 2, labels, 1, true, "texts array invalid"},
               {texts, 1, labels, -2, true, "labels array invalid"},
               {texts, 1, nullptr, 1, true, "labels array invalid"},
               {texts, 5, labels, 2, true, "texts[3] is NULL"},
               {texts, 1, texts + 2, 2, true, "labels[1] is NULL"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The record is filled with a pointer that was not allocated by the library. The call has to
    // overwrite it without reading or freeing it.
    r = {reinterpret_cast<GlinerTextResult*>(&stats), 7};  // overwritten with the empty record
    EXPECT_EQ(gliner_predict_entities_batch(g.get(), c.texts, c.n_texts, c.labels, c.n_labels, nullptr,
                                            c.out ? &r : nullptr, &stats),
              0);
    EXPECT_EQ(gliner_last_error(g.get()), c.error);
    if (c.out) {
      EXPECT_EQ(r.results, nullptr);
      EXPECT_EQ(r.count, 0);
    }
    EXPECT_EQ(std::memcmp(&stats, &untouched, sizeof stats), 0);
  }

  // No texts; no labels; an empty text.
  EXPECT_EQ(gliner_predict_entities_batch(g.get(), nullptr, 0, labels, 2, nullptr, &r, nullptr), 1);
  EXPECT_EQ(r.results, nullptr);
  EXPECT_EQ(r.count, 0);
  // Without labels every text still gets its result, each with no entities.
  EXPECT_EQ(gliner_predict_entities_batch(g.get(), texts, 3, nullptr, 0, nullptr, &r, nullptr), 1);
  ASSERT_EQ(r.count, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r.results[i].count, 0);
    EXPECT_EQ(r.results[i].entities, nullptr);
  }
  gliner_free_batch_result(&r);
  EXPECT_EQ(r.results, nullptr);
  EXPECT_EQ(r.count, 0);
  gliner_free_batch_result(&r);  // already freed: nothing happens
  // Threshold 0 lets nearly any sigmoid score through, so the first text must yield something. The
  // empty text in the middle keeps its place in the results with no entities.
  const GlinerOptions all{0.0f, 1, 0};
  EXPECT_EQ(gliner_predict_entities_batch(g.get(), texts, 3, labels, 2, &all, &r, &stats), 1);
  ASSERT_EQ(r.count, 3);
  EXPECT_GT(r.results[0].count, 0);
  EXPECT_EQ(r.results[1].count, 0);
  EXPECT_EQ(r.results[1].entities, nullptr);
  EXPECT_GT(stats.total_us, 0);
  gliner_free_batch_result(&r);

  // Absent options mean threshold 0.5, flat, single label; other flag bits are ignored.
  const GlinerOptions defaults{0.5f, 0x11, 0xFE};
  const auto a = predict(g.get(), {kTexts[0], kTexts[3]}, kLabels);
  const auto b = predict(g.get(), {kTexts[0], kTexts[3]}, kLabels, &defaults);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].size(), b[i].size());
    for (size_t k = 0; k < a[i].size(); ++k) EXPECT_EQ(a[i][k].sw, b[i][k].sw);
  }
  // Nested, multi-label decoding keeps at least what flat decoding keeps.
  const GlinerOptions nested{0.5f, 0, 1};
  const auto n = predict(g.get(), {kTexts[0]}, kLabels, &nested);
  EXPECT_GE(n[0].size(), a[0].size());
}

// Each case changes one thing in a well-formed model and expects the load to fail with a message
// that names that thing. Afterwards the handle must behave as if nothing had been loaded.
TEST_F(GlinerModel, MalformedFiles) {
  struct Case {
    std::string name;
    std::function<void(ModelSpec&)> edit;
    std::string error;  // exact, or a prefix when it ends with "*"
  } cases[] = {
      {"no_unk", [](ModelSpec& s) { s.skip.insert("gliner.unk_token_id"); }, "missing GGUF key: gliner.unk_token_id"},
      {"no_eps", [](ModelSpec& s) { s.skip.insert("gliner.encoder.layer_norm_eps"); },
       "missing GGUF key: gliner.encoder.layer_norm_eps"},
      {"short_word_bmp", [](ModelSpec& s) { s.bytes_override["tokenizer.gliner.word_bmp"] = std::vector<uint8_t>(8191); },
       "tokenizer.gliner.word_bmp expected 8192 bytes, got 8191"},
      {"long_ws_bmp", [](ModelSpec& s) { s.bytes_override["tokenizer.gliner.ws_bmp"] = std::vector<uint8_t>(8193); },
       "tokenizer.gliner.ws_bmp expected 8192 bytes, got 8193"},
      {"empty_spm", [](ModelSpec& s) { s.bytes_override["tokenizer.gliner.spm_model"] = {}; },
       "tokenizer.gliner.spm_model is empty"},
      {"junk_spm", [](ModelSpec& s) { s.bytes_override["tokenizer.gliner.spm_model"] = {0xFF, 0x01, 0x02}; },
       "SentencePiece LoadFromSerializedProto failed: *"},
      {"heads", [](ModelSpec& s) { s.heads = 5; },
       "gliner.encoder.embedding_length must be a positive multiple of the head count"},
      {"buckets", [](ModelSpec& s) { s.buckets = 17; },  // 2P = 34 > M = 32
       "gliner.encoder.position_buckets must be at least 2 and at most half of gliner.encoder.max_relative_positions"},
      {"max_pos", [](ModelSpec& s) { s.u32_override["gliner.encoder.max_position_embeddings"] = 0; },
       "gliner.encoder.max_position_embeddings out of range"},
      {"width", [](ModelSpec& s) { s.max_width = 0; }, "gliner.span.max_width out of range"},
      {"no_layers", [](ModelSpec& s) { s.u32_override["gliner.encoder.layer_count"] = 0; },
       "gliner.encoder.layer_count out of range"},
      {"missing_tensor", [](ModelSpec& s) { s.skip.insert("gliner.blk.1.ffn_norm.bias"); },
       "missing tensor: gliner.blk.1.ffn_norm.bias"},
      {"missing_lstm", [](ModelSpec& s) { s.skip.insert("gliner.lstm.bwd_hh.bias"); },
       "missing tensor: gliner.lstm.bwd_hh.bias"},
      {"shape", [](ModelSpec& s) { s.shape_override["gliner.blk.0.attn_k.weight"] = {32, 16}; },
       "tensor gliner.blk.0.attn_k.weight has shape 32x16, expected 32x32"},
      {"rel_rows", [](ModelSpec& s) { s.shape_override["gliner.rel_pos_embd.weight"] = {32, 20}; },
       "gliner.rel_pos_embd.weight has 20 rows, fewer than gliner.encoder.max_relative_positions"},
      {"special_id", [](ModelSpec& s) { s.u32_override["gliner.sep_token_id"] = 100000; },
       "special token id 100000 is outside the token embedding table*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh base for every case, so edits do not add up.
    ModelSpec s = base_spec();
    c.edit(s);
    const std::string path = write(s, c.name + ".gguf");
    Handle g(gliner_create());
    EXPECT_EQ(gliner_load_model(g.get(), path.c_str()), 0);
    // Copied now, because the predict call below replaces the handle's message.
    const std::string err = gliner_last_error(g.get());
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the message begins with the expected text.
    if (c.error.back() == '*') EXPECT_EQ(err.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << err;
    else EXPECT_EQ(err, c.error);
    EXPECT_STREQ(gliner_backend_name(g.get()), "");
    const char* text = "Maria";
    GlinerBatchResult r{nullptr, 0};
    EXPECT_EQ(gliner_predict_entities_batch(g.get(), &text, 1, &text, 1, nullptr, &r, nullptr), 0);
    EXPECT_STREQ(gliner_last_error(g.get()), "Gliner not initialized");
  }

  // Not a usable file at all: missing, truncated, not GGUF.
  std::ifstream in(*path_, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string cut = tmp("cut.gguf"), text = tmp("text.gguf"), none = tmp("none.gguf");
  // Cuts 100 bytes off the end, so the file still starts like a proper model. The temporary stream
  // closes at the end of the statement, before the file is loaded.
  std::ofstream(cut, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size() - 100));
  std::ofstream(text) << "not a model";
  // The first path is never created. All three give the same message, which ends with the path.
  for (const std::string& p : {none, cut, text}) {
    Handle g(gliner_create());
    EXPECT_EQ(gliner_load_model(g.get(), p.c_str()), 0);
    EXPECT_EQ(gliner_last_error(g.get()), "gguf_init_from_file failed: " + p);
  }

  // A failed load after a good one leaves the handle empty; a good one after
  // it works again.
  Handle g = load(*path_);
  // The failed load must also drop the model that was working before, so a caller cannot go on
  // predicting with the old one unnoticed.
  EXPECT_EQ(gliner_load_model(g.get(), none.c_str()), 0);
  const char* t = "Maria";
  GlinerBatchResult r{nullptr, 0};
  EXPECT_EQ(gliner_predict_entities_batch(g.get(), &t, 1, &t, 1, nullptr, &r, nullptr), 0);
  EXPECT_STREQ(gliner_last_error(g.get()), "Gliner not initialized");
  // The same handle can be loaded again after a failure; no new one is needed.
  EXPECT_EQ(gliner_load_model(g.get(), path_->c_str()), 1);
  EXPECT_EQ(gliner_predict_entities_batch(g.get(), &t, 1, &t, 1, nullptr, &r, nullptr), 1);
  gliner_free_batch_result(&r);
}

}  // namespace
