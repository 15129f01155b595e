/*
 * Checks the tokenizer loaders against GGUF files that the tests write themselves. For
 * SentencePiece, a small model is trained once per suite with spm_train, embedded in GGUF files in
 * several array shapes and compared with the output of spm_encode; without the trainer these tests
 * are skipped. The token list and BPE tests need no tools and use tiny handmade files. Since the
 * BPE loader returns no error, its test reads the captured log.
 */
#include "vantro/models/utils/tokenizers.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gguf.h>
#include <gtest/gtest.h>

#include "gguf_bytes.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "log_capture.hpp"
#include "vantro/models/utils/gguf_meta.hpp"

using namespace vantro::models;
namespace fs = std::filesystem;

namespace {

// Opened in binary mode because the model file must come back byte for byte. A file that cannot be
// opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns what the command writes to standard output. The exit status is dropped, so a failing
// command shows up only as missing text.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A SentencePiece model trained by spm_train on a small corpus, shared by
// the tests of this file.
class SentencePieceFixture : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the training is not repeated for each test.
  static void SetUpTestSuite() {
    dir_ = new kavlo::testing::TempDir();
    std::ofstream corpus(*dir_ / "corpus.txt");
    const char* lines[] = {"the quick brown fox jumps over the lazy dog",
                           "dictation turns speech into text on the device",
                           "hot words bias recognition towards names like Kavlo and Vantro",
                           "meeting notes are written after the call ends",
                           "numbers 1 2 3 and punctuation, too!"};
    // The five lines are repeated 40 times, giving the trainer 200 sentences.
    for (int rep = 0; rep < 40; ++rep)
      for (const char* l : lines) corpus << l << "\n";
    // The trainer is another process and reads the file from disk, so the buffered text has to be
    // flushed first.
    corpus.close();
    const std::string cmd = "spm_train --input=" + (*dir_ / "corpus.txt").string() + " --model_prefix=" +
                            (*dir_ / "spm").string() +
                            " --vocab_size=60 --model_type=unigram --character_coverage=1.0 --minloglevel=2 "
                            ">/dev/null 2>&1";
    // Both a zero exit status and the model file are needed. Otherwise the flag stays false and
    // SetUp skips the tests instead of failing them.
    trained_ = std::system(cmd.c_str()) == 0 && fs::exists(*dir_ / "spm.model");
  }
  static void TearDownTestSuite() {
    // The directory is held by pointer so that it is released here, at the end of the suite, and
    // not during static destruction.
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!trained_) GTEST_SKIP() << "spm_train is not available";
  }
  static fs::path model_path() { return *dir_ / "spm.model"; }
  static fs::path path(const std::string& name) { return *dir_ / name; }

  // Static because GoogleTest builds a new fixture object for every test, while the directory and
  // the model are shared.
  static kavlo::testing::TempDir* dir_;
  static bool trained_;
};
kavlo::testing::TempDir* SentencePieceFixture::dir_ = nullptr;
bool SentencePieceFixture::trained_ = false;

}  // namespace

// Loads the embedded model and compares its ids with those spm_encode gives for the same model and
// texts, then decodes them back.
TEST_F(SentencePieceFixture, IdsMatchTheReferenceEncoder) {
  const std::string bytes = slurp(model_path());
  kavlo::testing::GgufWriter w;
  w.set_arr_u8("tokenizer.spm.model_bytes", std::vector<uint8_t>(bytes.begin(), bytes.end()));
  w.write(path("u8.gguf"));

  auto tok = load_gguf_sentencepiece(path("u8.gguf"));
  ASSERT_TRUE(tok) << tok.error().display();

  const std::vector<std::string> texts = {"the lazy fox writes meeting notes", "Kavlo and Vantro dictation",
                                          "unseen zebra words, 321!"};
  {
    // The inner scope closes the stream, so the input is on disk before spm_encode is started.
    std::ofstream in(path("input.txt"));
    for (auto& t : texts) in << t << "\n";
  }
  const std::string ref = run("spm_encode --model=" + model_path().string() + " --output_format=id < " +
                              path("input.txt").string());
  // The reference has one line of ids for each input line, so reading both in step keeps text and
  // ids paired.
  std::istringstream lines(ref);
  for (const std::string& text : texts) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << "spm_encode gave too few lines";
    std::vector<int> want;
    std::istringstream ids(line);
    for (int id; ids >> id;) want.push_back(id);
    auto got = tok->encode_ids(text);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want) << text;
    auto back = tok->decode_ids(*got);
    ASSERT_TRUE(back);
    // The round trip can be exact because every character of these texts, even of the unseen
    // words, occurs in the corpus, which was trained with full character coverage.
    EXPECT_EQ(*back, text);
  }
  auto pieces = tok->encode_pieces("the fox");
  ASSERT_TRUE(pieces);
  EXPECT_FALSE(pieces->empty());
}

TEST_F(SentencePieceFixture, ModelBytesArrayShapes) {
  const std::string bytes = slurp(model_path());
  // INT32 elements give their lowest byte each (values above 255 included).
  std::vector<int32_t> wide;
  // Sets bits above the lowest byte on purpose: 0x41 becomes 0x7141, and the reader must give back
  // 0x41. A reader that checked the range or took another byte would fail here.
  for (unsigned char c : bytes) wide.push_back(static_cast<int32_t>(c) | 0x7100);
  kavlo::testing::GgufWriter w32;
  w32.set_arr_i32("tokenizer.spm.model_bytes", wide);
  w32.write(path("i32.gguf"));
  auto from_i32 = read_gguf_spm_model_bytes(path("i32.gguf"));
  ASSERT_TRUE(from_i32);
  EXPECT_EQ(*from_i32, bytes);
  EXPECT_TRUE(load_gguf_sentencepiece(path("i32.gguf")));

  // One text covers every way in which the key is unusable: wrong element type, not an array, or
  // absent.
  const std::string missing = "GGUF missing tokenizer.spm.model_bytes";
  kavlo::testing::GgufWriter w8;
  // The bits are the same as in the accepted UINT8 array; only the declared element type makes
  // this file unusable.
  std::vector<int8_t> signed_bytes(bytes.begin(), bytes.end());
  gguf_set_arr_data(w8.raw(), "tokenizer.spm.model_bytes", GGUF_TYPE_INT8, signed_bytes.data(), signed_bytes.size());
  w8.write(path("i8.gguf"));
  EXPECT_EQ(load_gguf_sentencepiece(path("i8.gguf")).error().display(), missing);

  kavlo::testing::GgufWriter ws;
  ws.set_str("tokenizer.spm.model_bytes", "not an array");
  ws.write(path("str.gguf"));
  EXPECT_EQ(load_gguf_sentencepiece(path("str.gguf")).error().display(), missing);

  kavlo::testing::GgufWriter none;
  none.set_u32("x", 1);
  none.write(path("none.gguf"));
  EXPECT_EQ(load_gguf_sentencepiece(path("none.gguf")).error().display(), missing);

  kavlo::testing::GgufWriter junk;
  // A well-formed array with meaningless content: reading it succeeds and the failure comes from
  // parsing the model.
  junk.set_arr_u8("tokenizer.spm.model_bytes", {1, 2, 3, 4, 5});
  junk.write(path("junk.gguf"));
  auto bad = load_gguf_sentencepiece(path("junk.gguf"));
  ASSERT_FALSE(bad);
  // rfind with position 0 tests for a prefix. The rest of the message is the library's own text
  // and is left open.
  EXPECT_EQ(bad.error().display().rfind("sentencepiece load failed: ", 0), 0u) << bad.error().display();
}

TEST(TokenList, ReadsStringArrayInOrder) {
  kavlo::testing::TempDir dir;
  kavlo::testing::GgufWriter w;
  // The three escaped bytes are U+2581, the mark SentencePiece puts at the start of a word. The
  // escape ends at "t" because that is no hex digit.
  w.set_arr_str("tokenizer.ggml.tokens", {"<unk>", "\xE2\x96\x81the", "s"});
  w.write(dir / "t.gguf");
  auto list = read_gguf_token_list(dir / "t.gguf");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"<unk>", "\xE2\x96\x81the", "s"}));

  kavlo::testing::GgufWriter wi;
  wi.set_arr_i32("tokenizer.ggml.tokens", {1, 2});
  wi.write(dir / "i.gguf");
  // An array of the right name but with integer elements is reported as if the key were missing.
  EXPECT_EQ(read_gguf_token_list(dir / "i.gguf").error().display(), "GGUF missing tokenizer.ggml.tokens");
  EXPECT_EQ(read_gguf_token_list(dir / "absent.gguf").error().message(), "open GGUF: " + (dir / "absent.gguf").string());
}

// The loader returns only an optional, so the single log event is what tells the outcomes apart.
TEST(BpeFromGguf, EveryOutcomeIsLoggedAndNoneFails) {
  kavlo::testing::TempDir dir;
  const std::string target = "vantro_models::asr::qwen3_asr";
  const std::string json =
      R"({"model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":["a b"]},"decoder":{"type":"ByteLevel"}})";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool loads;
    // Level name, a blank and the start of the message; compared as a prefix because parser errors
    // add details of their own.
    std::string level_message;
  };
  const std::vector<Case> cases = {
      {"good",
       [&](const fs::path& p) {
         kavlo::testing::GgufWriter w;
         w.set_str("tokenizer.huggingface.json", json);
         w.write(p);
       },
       true, "INFO Loaded BPE tokenizer from GGUF (" + std::to_string(json.size()) + " bytes)"},
      {"missing",
       [](const fs::path& p) {
         kavlo::testing::GgufWriter w;
         w.set_u32("general.alignment", 32);
         w.write(p);
       },
       false, "WARN No tokenizer.huggingface.json in GGUF; prompt prefix disabled"},
      {"not a string",
       [](const fs::path& p) {
         kavlo::testing::GgufWriter w;
         // The key exists here but holds a number, and it must give the same warning as an absent
         // key.
         w.set_u32("tokenizer.huggingface.json", 1);
         w.write(p);
       },
       false, "WARN No tokenizer.huggingface.json in GGUF; prompt prefix disabled"},
      {"bad json",
       [](const fs::path& p) {
         kavlo::testing::GgufWriter w;
         w.set_str("tokenizer.huggingface.json", "{\"model\":");
         w.write(p);
       },
       false, "WARN Failed to parse tokenizer.json from GGUF: "},
      {"bad file", [](const fs::path& p) { std::ofstream(p) << "GGML...."; }, false,
       "WARN Failed to read tokenizer from GGUF: not a GGUF file (bad magic)"},
  };
  for (const Case& c : cases) {
    const fs::path p = dir / "q.gguf";
    c.make(p);
    // Created anew for each case, after the file is written, so it holds only the events of the
    // load that follows.
    vantro::models::test_support::ScopedLogCapture logs;
    auto tok = load_gguf_bpe_tokenizer(p);
    EXPECT_EQ(tok.has_value(), c.loads) << c.name;
    auto events = logs->events_for(target);
    // Must be an ASSERT: the lines below read events[0].
    ASSERT_EQ(events.size(), 1u) << c.name;
    const std::string got = std::string(kavlo::log::level_name(events[0].level)) + " " + events[0].message;
    EXPECT_EQ(got.rfind(c.level_message, 0), 0u) << c.name << ": " << got;
  }
}
