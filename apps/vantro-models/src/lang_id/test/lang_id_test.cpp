/*
 * Tests language identification from loading up to naming the language of synthesised speech. The
 * loading tests use a tiny three-label classifier written to a temporary directory, which is cheap
 * and can be damaged on purpose. The choice of a label and the code table are tested as plain
 * functions on lists of cases. The last three tests go through the process-wide holder with the
 * embedded model, and compare it with a training reference and with speech in six languages.
 */
#include "vantro/models/lang_id/lang_id.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>

#include <gtest/gtest.h>

#include "../../utils/test/log_capture.hpp"
#include "../../utils/test/scoped_env.hpp"
#include "kavlo/testing/spoken.hpp"
#include "tiny_classifier.hpp"
#include "vx_test/reference_file.hpp"

using namespace vantro::models;
using vantro::models::test_support::ScopedEnv;
using vantro::models::test_support::ScopedLogCapture;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class LangIdInit : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings of the machine running the tests must not redirect the load to another model.
    env.unset("KAVLO_LANG_ID_MODEL_PATH").unset("KAVLO_MODEL_REGISTRY_PATH");
    wc_test::write_tiny_classifier((dir / "tiny.gguf").string(), wc_test::TinySpec{});
    image = read_bytes(dir / "tiny.gguf");
  }
  ModelImageSource source() {
    // The lambda looks at the fixture when it is called, so a case can still change image after
    // setup. The counter shows whether the loader asked for the image at all.
    return [this] {
      ++image_reads;
      return std::span<const uint8_t>(image);
    };
  }
  kavlo::testing::TempDir dir;
  ScopedEnv env;
  std::vector<uint8_t> image;
  int image_reads = 0;
};

std::string field(const kavlo::log::Event& e, const std::string& name) {
  for (auto& f : e.fields)
    if (f.name == name) return kavlo::log::value_to_string(f.value);
  // A missing field yields this text, so a comparison fails with a readable value.
  return "<none>";
}

}  // namespace

TEST_F(LangIdInit, LoadsTheImageWhenNoOverrideIsSet) {
  ScopedLogCapture logs;
  auto rt = init_lang_id_runtime(source());
  ASSERT_TRUE(rt) << rt.error().display();
  EXPECT_EQ((*rt)->labels, (std::vector<std::string>{"en", "de", "fr"}));
  auto ev = logs->events_for("vantro_models::lang_id");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].message, "Loaded lang-id GGUF model from embedded buffer");
  EXPECT_EQ(field(ev[0], "buffer_size"), std::to_string(image.size()));
  EXPECT_EQ(field(ev[0], "backend"), "CPU");

  // Inference gives one logit per label, as the classifier does directly.
  const auto wave = wc_test::test_wave(1000, 9);
  auto logits = lang_id_infer(**rt, wave.data(), wave.size());
  ASSERT_TRUE(logits) << logits.error().display();
  std::vector<float> direct(3);
  // The same context is called directly with the same samples, so the wrapper must return
  // identical values and not merely close ones.
  ASSERT_EQ(whisper_classifier_infer_logits_from_pcm_f32((*rt)->context, wave.data(), wave.size(), 16000,
                                                         direct.data(), 3),
            0);
  EXPECT_EQ(*logits, direct);
  // The pointer is valid here; the length alone triggers the refusal, before the classifier is
  // called.
  EXPECT_EQ(lang_id_infer(**rt, wave.data(), 0).error().display(), "lang-id input waveform is empty");
}

TEST_F(LangIdInit, OverrideFileReplacesTheImage) {
  // The spaces around the path must be dropped: the load has to succeed, and the logged path is
  // compared without them.
  env.set("KAVLO_LANG_ID_MODEL_PATH", " " + (dir / "tiny.gguf").string() + " ");
  ScopedLogCapture logs;
  auto rt = init_lang_id_runtime(source());
  ASSERT_TRUE(rt) << rt.error().display();
  EXPECT_EQ(image_reads, 0);
  auto ev = logs->events_for("vantro_models::lang_id");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].message, "Loaded lang-id GGUF model from file (env override)");
  EXPECT_EQ(field(ev[0], "model_path"), (dir / "tiny.gguf").string());
}

TEST_F(LangIdInit, FailuresCarryTheirContexts) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error;
  };
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before a case loads it.
  std::ofstream(dir / "junk.gguf") << "not a model";
  // A name containing "override" has an effect: for those cases the loop also checks that the
  // image was never read, even though the load failed.
  const std::vector<Case> cases = {
      {"empty override, no registry", [&] { env.set("KAVLO_LANG_ID_MODEL_PATH", ""); },
       "load lang-id model: resolve lang-id gguf path: lang-id GGUF model not found; set KAVLO_LANG_ID_MODEL_PATH or "
       "provide a registry entry"},
      {"override names no model", [&] { env.set("KAVLO_LANG_ID_MODEL_PATH", (dir / "junk.gguf").string()); },
       "load lang-id model: create lang-id runtime from file: create lang-id runtime failed: failed to load GGUF "
       "model: " + (dir / "junk.gguf").string() + ": not a GGUF file"},
      {"broken image", [&] { image.resize(image.size() / 3); },
       "load lang-id model: create lang-id runtime from embedded buffer: create lang-id runtime from buffer failed: "
       "failed to load GGUF model from buffer: tensor encoder.conv2.weight: data beyond the end of the file"},
      {"image that failed to inflate", [&] { image.clear(); },
       "load lang-id model: create lang-id runtime from embedded buffer: create lang-id runtime from buffer failed: "
       "buffer is null or empty"},
  };
  for (const Case& c : cases) {
    // The setups change the variable and the image, so both are restored first and no case depends
    // on the one before it.
    env.unset("KAVLO_LANG_ID_MODEL_PATH");
    image = read_bytes(dir / "tiny.gguf");
    image_reads = 0;
    c.setup();
    auto rt = init_lang_id_runtime(source());
    ASSERT_FALSE(rt) << c.name;
    EXPECT_EQ(rt.error().display(), c.error) << c.name;
    if (std::string(c.name).find("override") != std::string::npos) EXPECT_EQ(image_reads, 0) << c.name;
  }
}

TEST(LangIdChoice, ArgMaxOverTheClassesThatTakePart) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::vector<std::string> three = {"en", "de", "fr"};
  // The empty set differs from a null pointer: it lets no class take part, while null lets all of
  // them.
  const std::set<std::string> de = {"de"}, none;
  struct Case {
    std::vector<float> logits;
    std::vector<std::string> labels;
    const std::set<std::string>* allowed;
    std::optional<size_t> want;
  };
  // With only "de" allowed, 5, 1, 9 gives index 1, although that is the smallest value. The index
  // refers to the full list and not to the allowed classes.
  const std::vector<Case> cases = {
      {{1.0f, 3.0f, 3.0f}, three, nullptr, 1},
      {{nan, -inf}, {"en", "de"}, nullptr, std::nullopt},
      {{}, {}, nullptr, std::nullopt},
      {{nan, 0.5f, nan}, three, nullptr, 1},
      {{5, 1, 9}, three, &de, 1},
      {{5, 1, 9}, three, &none, std::nullopt},
      {{5, 1, 9}, {"EN", "DE", "FR"}, &de, 1},  // labels are lower-cased first
  };
  for (const Case& c : cases) EXPECT_EQ(lang_id_logits_to_language(c.logits, c.labels, c.allowed), c.want);
}

// The last entries must not match: codes in another case, a region that is not in the table,
// languages that are not listed, and the empty string.
TEST(LanguageCodes, NormaliseToTheRecognisersCodes) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"en", "en"},    {"mk", "mk"},       {"yue", "yue"},  {"fil", "fil"},  {"jp", "ja"},   {"kr", "ko"},
      {"cmn", "zh"},   {"jpn", "ja"},      {"kor", "ko"},   {"zh-cn", "zh"}, {"zh-hans", "zh"},
      {"en-us", "en"}, {"en-uk", "en"},    {"en-GB", std::nullopt},          {"pt-br", std::nullopt},
      {"EN", std::nullopt}, {"uk", std::nullopt}, {"bg", std::nullopt},      {"", std::nullopt}};
  for (auto& [in, want] : cases) EXPECT_EQ(normalize_language_code(in), want) << in;
}

TEST(LangIdHolder, EmbeddedModelThroughTheProcessWideHolder) {
  ScopedEnv env;
  env.unset("KAVLO_LANG_ID_MODEL_PATH");
  auto guard = global_lang_id_model();
  ASSERT_TRUE(guard) << guard.error().display();
  const LangIdRuntime& rt = **guard;
  // The counts and the label below pin the embedded model itself, so replacing it with one that
  // has other labels means updating them.
  ASSERT_EQ(rt.labels.size(), 41u);
  EXPECT_EQ(rt.labels[7], "en");
  // Valid indexes end at 40, so 41 is the first one out of range.
  EXPECT_EQ(whisper_classifier_label(rt.context, 41), nullptr);
  EXPECT_STREQ(whisper_classifier_last_error(), "label index out of range");
  // 10 s of audio: only the first 5 s are classified.
  const auto ten = wc_test::test_wave(160000, 11);
  auto a = lang_id_infer(rt, ten.data(), ten.size());
  // 80000 samples are 5 s at 16000 per second, half of the wave above.
  auto b = lang_id_infer(rt, ten.data(), 80000);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 41u);
  EXPECT_EQ(*a, *b);
  // The first guard is still held here, so two guards are alive at once and must lead to the same
  // runtime.
  auto second = global_lang_id_model();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get(), guard->get());
}

// The carried file computes what the training tool's PyTorch model computes:
// tools/train/lid_train.py writes the logits of this signal with the
// exported (F16-rounded) weights.
TEST(LangIdHolder, EmbeddedModelMatchesTheTrainingReference) {
  ScopedEnv env;
  env.unset("KAVLO_LANG_ID_MODEL_PATH");
  auto guard = global_lang_id_model();
  ASSERT_TRUE(guard) << guard.error().display();
  // 32000 samples are 2 s at 16000 per second.
  std::vector<float> x(32000);
  for (size_t i = 0; i < x.size(); ++i) {
    const double n = static_cast<double>(i);
    // The first sine is a sweep. With t in seconds its phase is 200t + 150t² turns, so its
    // frequency is 200 + 300t and rises from 200 to 800 Hz over the 2 s. The second is a steady,
    // weaker 1234 Hz tone. The sum is formed in double and rounded once, and the signal must stay
    // as it is for the stored logits to apply.
    x[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (200.0 + 300.0 * n / 32000.0) * n / 16000.0) +
                              0.1 * std::sin(2 * M_PI * 1234.0 * n / 16000.0));
  }
  auto logits = lang_id_infer(**guard, x.data(), x.size());
  ASSERT_TRUE(logits) << logits.error().display();
  const vx_test::ReferenceFile ref(
      vx_test::source_path("apps/vantro-models/src/lang_id/test/fixtures/lang_id_reference.txt"));
  // No single logit may be off by 0.05 or more. The chosen language is compared as well, since a
  // small difference could still swap two close classes.
  EXPECT_LT(vx_test::max_abs_diff(*logits, ref.get("logits")), 0.05);
  EXPECT_EQ(lang_id_logits_to_language(*logits, (**guard).labels, nullptr),
            lang_id_logits_to_language(ref.get("logits"), (**guard).labels, nullptr));
}

// The embedded identifier is trained on espeak-ng speech of six languages
// (tools/train). Sentences it never heard, in voices it never heard (and the
// default voice the main job speaks with), must mostly be named right.
// Threshold: the training run's held-out set (84 clips of these sentences
// and voices, other speeds, pitches and noise) was 96.4 % right, English 14
// of 14; these 13 plain renderings gave 10 right through the engine (klatt3
// German and Italian, travis Spanish missed). This asks every English case
// and at least 9 of the 13 to be right.
TEST(LangIdHolder, EmbeddedModelNamesTheLanguageOfUnseenSpeech) {
  constexpr size_t kAtLeast = 9;
  ScopedEnv env;
  env.unset("KAVLO_LANG_ID_MODEL_PATH");
  auto guard = global_lang_id_model();
  ASSERT_TRUE(guard) << guard.error().display();
  struct Case {
    const char* lang;
    const char* voice;
    const char* text;
  };
  const Case cases[] = {
      {"en", "en", "hello, this is a dictation test of the native engine"},
      {"en", "en-us+m8", "hello, this is a dictation test of the native engine"},
      {"en", "en-gb+f5", "the library will be closed on monday because of the holiday"},
      {"de", "de+klatt3", "hallo, das ist ein test der spracherkennung auf diesem rechner"},
      {"de", "de+edward", "die bibliothek bleibt am montag wegen des feiertags geschlossen"},
      {"fr", "fr-fr+quincy", "bonjour, ceci est un essai de la dictée sur cet ordinateur"},
      {"fr", "fr-fr+m8", "la bibliothèque sera fermée lundi à cause du jour férié"},
      {"es", "es+anika", "hola, esta es una prueba de dictado en este ordenador"},
      {"es", "es+travis", "la biblioteca estará cerrada el lunes por el día festivo"},
      {"it", "it+f5", "ciao, questa è una prova di dettatura su questo computer"},
      {"it", "it+klatt3", "la biblioteca resterà chiusa lunedì per la festa"},
      {"ru", "ru+travis", "здравствуйте, это проверка диктовки на этом компьютере"},
      {"ru", "ru+f5", "библиотека будет закрыта в понедельник из-за праздника"},
  };
  kavlo::testing::TempDir dir;
  size_t right = 0;
  for (const Case& c : cases) {
    const auto pcm = kavlo::testing::espeak_pcm(c.voice, c.text, dir.path());
    // Speech that could not be produced stops the test, instead of counting as a wrongly named
    // language.
    ASSERT_FALSE(pcm.empty()) << c.voice;
    auto logits = lang_id_infer(**guard, pcm.data(), pcm.size());
    ASSERT_TRUE(logits) << logits.error().display();
    const auto idx = lang_id_logits_to_language(*logits, (**guard).labels, nullptr);
    // The index is empty when no logit is above minus infinity, and it must not be dereferenced
    // then.
    ASSERT_TRUE(idx);
    const std::string got = (**guard).labels[*idx];
    if (got == c.lang) ++right;
    // English is held to a stricter rule than the total. EXPECT keeps the loop going, so the
    // remaining voices are still tried after a miss.
    if (std::string(c.lang) == "en") EXPECT_EQ(got, "en") << c.voice << ": " << c.text;
    // Misses are printed even when the test passes, which shows which voices use up the tolerance
    // of 4.
    if (got != c.lang) std::cerr << c.voice << " was heard as " << got << "\n";
  }
  EXPECT_GE(right, kAtLeast) << right << " of " << std::size(cases) << " right";
}
