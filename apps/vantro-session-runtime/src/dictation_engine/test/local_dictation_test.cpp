// On-device dictation end to end: a real dictation session from a WAV file,
// the real frame pipeline (Silero VAD, SNR, suppressor) and the streaming or
// oneshot route over a small test-written recogniser model.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "kavlo/base/utf8.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "kavlo/testing/log_capture.hpp"
#include "scoped_env.hpp"
#include "synthetic_speech.hpp"
#include "test_model.h"
#include "test_model.hpp"
#include "vantro/models/utils/tokenizers.hpp"
#include <cstdlib>
#include "vantro/models/asr/qwen3_asr.hpp"
#include "vantro/models/vad/silero.hpp"
#include "vantro/session_runtime/dictation_engine/local_routes.hpp"
#include "../../server/test/server_fixture.hpp"
#include "vantro/session_runtime/server/handlers.hpp"
#include "vantro/session_runtime/server/server.hpp"
#include "vantro/session_runtime/state/runtime_state.hpp"
#include "vantro/session_runtime/test_support/fake_platform.hpp"
#include "vantro/voice_engine/preprocess/noise_suppression_stage.hpp"

namespace vantro::session_runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Silence, 3 s of speech-like sound, silence long enough to end the segment.
std::vector<float> take_audio(uint32_t rate) {
  // The parts last 0.5 s, 3 s and 3.5 s, 7 s together: 112000 samples at 16 kHz, 336000 at 48 kHz.
  // The oneshot test's chunk count depends on this total.
  std::vector<float> x(rate / 2, 0.0f);
  auto s = synthetic_speech(3 * rate, rate);
  x.insert(x.end(), s.begin(), s.end());
  x.insert(x.end(), static_cast<size_t>(rate * 3.5), 0.0f);
  return x;
}

// Checks the input the other tests rely on: if the detector did not hear the synthetic sound as
// speech, their sessions would have no voiced segment to recognise.
TEST(LocalDictationAudio, SyntheticSpeechIsVoiced) {
  auto vad = models::vad::SileroVad::create(1);
  ASSERT_TRUE(vad);
  auto x = synthetic_speech(3 * 16000);
  size_t voiced = 0, frames = 0;
  // Only whole frames are scored. 48000 samples give 46 frames with 896 samples left over, and as
  // 46 / 4 is 11 in integers, at least 12 frames must be voiced.
  for (size_t i = 0; i + 1024 <= x.size(); i += 1024, ++frames)
    voiced += voice_engine::preprocess::silero_speech_probability(*vad, std::span<const float>(x.data() + i, 1024)) >= 0.5f;
  EXPECT_GT(voiced, frames / 4) << voiced << " of " << frames;
}


// A Qwen3-ASR model file with a small BPE tokenizer.
void write_qwen3_model(const fs::path& path) {
  qwen3_test::ModelSpec spec;
  // Found through the argument's namespace, so this is the qwen3_test writer and not the Parakeet
  // one.
  write_model(spec, path);
}

// Runs whole sessions on the real local routes with a small Qwen3 model. Each test first writes
// take.wav, the file start_of() points to, then starts the session, waits for it to complete and
// compares the stored dictation state with the snapshots left in the event queue.
class LocalDictation : public ServerFixture {
 protected:
  void SetUp() override {
    write_qwen3_model(dir.path() / "qwen3.gguf");
    // The registry path is cleared so that a setting on the machine cannot compete with the model
    // path set next.
    env.unset("KAVLO_MODEL_REGISTRY_PATH");
    env.set("KAVLO_QWEN3_ASR_MODEL_PATH", (dir.path() / "qwen3.gguf").string());
    ServerFixture::SetUp();
    handle.ack_timeout = 60s;
    set_session_bodies(std::make_shared<DictationSessionBodies>());
    install_local_dictation_routes();
  }
  void TearDown() override {
    // The server goes down first, while the route factory is still installed; only then is the
    // global factory cleared for the next test.
    ServerFixture::TearDown();
    set_dictation_route_factory(nullptr);
  }

  bool wait_done(const std::string& id) { return wait_completed(id, 180s); }
  // Transcript ids seen in the dictation states of the snapshot events (and
  // the lifecycle phases, in order, into `phases`).
  std::set<std::string> transcript_ids_seen() {
    // Reading consumes the events, so a later call sees only newer ones. Call it after the session
    // has completed, and read `phases` only after calling it.
    std::set<std::string> ids;
    while (auto e = events.try_recv()) {
      auto* b = std::get_if<Box<SessionWorkflowSnapshot>>(&*e);
      if (b && (**b).dictation_state) {  // snapshots repeat a state: count each phase once
        const auto phase = (**b).dictation_state->lifecycle_phase;
        // A snapshot between two of the same phase may carry none (another
        // update landed in between): it does not start a new phase.
        if (phase && phase != last_phase) phases.push_back(*phase);
        // Snapshots without a phase leave last_phase alone: Started, none, Started, Completed is
        // recorded as Started, Completed.
        if (phase) last_phase = phase;
      }
      // Comes after the phase bookkeeping, because a snapshot can carry a phase before it has any
      // transcripts.
      if (!b || !(**b).dictation_state || !(**b).dictation_state->state) continue;
      for (const auto& t : (**b).dictation_state->state->transcripts) ids.insert(t.uuid);
    }
    return ids;
  }
  // Builds a local English dictation that reads take.wav. The oneshot flag is the inverse of the
  // config's streaming field.
  Start start_of(const std::string& id, bool oneshot, LocalAsrModel model = LocalAsrModel::Qwen3Asr) {
    Start s = dictation_start(id);
    s.dictation_config->inference_backend = InferenceBackend::Local;
    s.dictation_config->local_model = model;
    s.dictation_config->languages = std::vector<std::string>{"en"};
    s.dictation_config->streaming = !oneshot;
    s.dictation_config->audio_input_wav = (dir.path() / "take.wav").string();
    s.num_bands = 8;
    return s;
  }

  // These members last through TearDown and are then destroyed in reverse order, so the
  // environment scope ends before the directory holding the model goes away.
  qwen3_test::TokensScope tokens{qwen3_test::small_tokens()};
  kavlo::testing::TempDir dir;
  models::test_support::ScopedEnv env;
  std::vector<DictationLifecyclePhase> phases;
  std::optional<DictationLifecyclePhase> last_phase;
};

const std::vector<DictationLifecyclePhase> kAsrPhases{DictationLifecyclePhase::AsrStarted,
                                                      DictationLifecyclePhase::AsrCompleted};

TEST_F(LocalDictation, StreamingRouteDeliversPartialsConfirmedChunksAndFinal) {
  // This take is 48 kHz, while the oneshot test uses 16 kHz, so the capture path is run at both
  // rates.
  write_wav(dir.path() / "take.wav", take_audio(48000), 48000);
  auto reply = handle_start_session(handle, start_of("loc-1", false));
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_TRUE(wait_done("loc-1"));
  auto st = dictation_state("loc-1");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, DictationStatus::Completed) << st->error.value_or("");
  ASSERT_TRUE(st->state);
  ASSERT_GE(st->state->transcripts.size(), 1u);
  // The id is built from the session id and a segment number counted from 1; in the final state it
  // stands where the unconfirmed partial was.
  EXPECT_EQ(st->state->transcripts[0].uuid, "local-loc-1-finalizing-1");
  EXPECT_TRUE(st->state->transcripts[0].is_final);
  EXPECT_EQ(st->state->transcripts[0].detected_language, "en");
  // The result text is the first transcript without its surrounding white space, so the single
  // stretch of speech has to end up in one transcript.
  EXPECT_EQ(st->result_text, std::string(kavlo::trim_unicode_space(st->state->transcripts[0].text)));
  auto ids = transcript_ids_seen();
  // The partial's id can be checked only in the snapshots, as the final state begins with the
  // finalizing transcript.
  EXPECT_TRUE(ids.count("local-loc-1-unconfirmed")) << ids.size();
  EXPECT_TRUE(ids.count("local-loc-1-finalizing-1"));
  EXPECT_EQ(phases, kAsrPhases);
}

// A Parakeet-TDT model with a SentencePiece tokenizer trained here; false
// when spm_train is missing.
bool write_parakeet_model(const fs::path& dir, const fs::path& path) {
  {
    // The inner block closes the stream, which flushes the corpus to disk before spm_train reads
    // it.
    std::ofstream corpus(dir / "corpus.txt");
    for (int i = 0; i < 20; ++i)
      corpus << "hello world this is a small dictation test\n"
             << "the kavlo notes app writes meeting notes\n";
  }
  const std::string cmd = "spm_train --input=" + (dir / "corpus.txt").string() + " --model_prefix=" +
                          (dir / "spm").string() +
                          " --vocab_size=40 --model_type=bpe --character_coverage=1.0 --minloglevel=2 > /dev/null 2>&1";
  // A missing program and a failed training both give a non-zero status, and the caller then skips
  // its test instead of failing it.
  if (std::system(cmd.c_str()) != 0) return false;
  std::ifstream in(dir / "spm.model", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto tok = models::SentencePieceTokenizer::from_serialized(bytes);
  if (!tok) return false;
  parakeet_test::ModelSpec spec;
  // The size comes from the trained tokenizer, not from the 40 asked for on the command line, so
  // the model's outputs and the token ids agree.
  spec.vocab = tok->piece_size();
  std::vector<std::string> pieces;
  for (int i = 0; i < tok->piece_size(); ++i) pieces.push_back(tok->id_to_piece(i).value());
  // The lambda refers to the local `bytes` and `pieces`, so the model has to be written before
  // this function returns.
  spec.extra = [&](kavlo::testing::GgufWriter& w) {
    w.set_arr_u8("tokenizer.spm.model_bytes", std::vector<uint8_t>(bytes.begin(), bytes.end()));
    w.set_arr_str("tokenizer.ggml.tokens", pieces);
  };
  parakeet_test::write_model(spec, path);
  return true;
}

TEST_F(LocalDictation, StreamingRouteOnParakeet) {
  // Tried first, so that a machine without the trainer skips before any session is started.
  if (!write_parakeet_model(dir.path(), dir.path() / "parakeet.gguf")) GTEST_SKIP() << "spm_train is not available";
  // The fixture's SetUp sets up only the Qwen3 path; this one must be in place before the session
  // starts. Clearing the device variables keeps the machine's own choices out of the test.
  env.set("KAVLO_PARAKEET_MODEL_PATH", (dir.path() / "parakeet.gguf").string())
      .unset("KAVLO_PARAKEET_ENCODER_DEVICE")
      .unset("KAVLO_PARAKEET_DECODER_DEVICE");
  // The reduced sizes have to match the small model file and stay in force until the session is
  // done, so the scope object lives to the end of the test.
  parakeet_test::HparamsScope sizes(parakeet_test::small_hparams());
  write_wav(dir.path() / "take.wav", take_audio(48000), 48000);
  auto reply = handle_start_session(handle, start_of("pkt-1", false, LocalAsrModel::ParakeetTdt));
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_TRUE(wait_done("pkt-1"));
  auto st = dictation_state("pkt-1");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, DictationStatus::Completed) << st->error.value_or("");
  ASSERT_TRUE(st->state);
  ASSERT_GE(st->state->transcripts.size(), 1u);
  EXPECT_EQ(st->state->transcripts[0].uuid, "local-pkt-1-finalizing-1");
  EXPECT_TRUE(st->state->transcripts[0].is_final);
  auto ids = transcript_ids_seen();
  EXPECT_TRUE(ids.count("local-pkt-1-unconfirmed")) << ids.size();
}

TEST_F(LocalDictation, OneshotRouteDeliversTheFinalTranscript) {
  write_wav(dir.path() / "take.wav", take_audio(16000), 16000);
  auto reply = handle_start_session(handle, start_of("one-1", true));
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_TRUE(wait_done("one-1"));
  auto st = dictation_state("one-1");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, DictationStatus::Completed) << st->error.value_or("");
  ASSERT_TRUE(st->state);
  // The clock and the chunk count of the whole capture (7 s, about 109
  // chunks of 64 ms), not those of the last voiced chunk (near 3.5 s).
  EXPECT_GE(st->state->sequence_id, 105u);
  // 7 s / 0.064 s is 109.4 chunks; the bounds leave a little room around that, while a count
  // stopped at the last voiced chunk would be near 55.
  EXPECT_LE(st->state->sequence_id, 110u);
  // The clock is derived from the count: 109 chunks give 6.976 s.
  EXPECT_NEAR(st->state->audio_time, static_cast<double>(st->state->sequence_id) * 0.064, 1e-9);
  // The small test model may recognise nothing, so the transcript is checked only when there is
  // text. The result itself must be set even then, as it is dereferenced here.
  if (!st->result_text->empty()) {
    ASSERT_EQ(st->state->transcripts.size(), 1u);
    EXPECT_EQ(st->state->transcripts[0].uuid, "oneshot-one-1-0");
    EXPECT_EQ(st->state->transcripts[0].text, *st->result_text);
    EXPECT_EQ(st->state->transcripts[0].start_time, 0.0);
    // The one transcript spans the whole capture from 0, not just the voiced part.
    EXPECT_EQ(st->state->transcripts[0].end_time, st->state->audio_time);
  }
  // The oneshot route recognises once at the end, so no snapshot may show a partial.
  for (const auto& id : transcript_ids_seen()) EXPECT_EQ(id.find("unconfirmed"), std::string::npos) << id;
  EXPECT_EQ(phases, kAsrPhases);
}

// ---- preload ----

class PreloadDictation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The warm-up state belongs to the process, and tests can share one; without the reset the
    // result would depend on which test ran before.
    reset_preload_dictation_for_tests();
    qwen3_test::write_model(qwen3_test::ModelSpec{}, dir.path() / "qwen3.gguf");
    env.unset("KAVLO_MODEL_REGISTRY_PATH");
    env.set("KAVLO_QWEN3_ASR_MODEL_PATH", (dir.path() / "qwen3.gguf").string());
  }
  qwen3_test::TokensScope tokens{qwen3_test::small_tokens()};
  kavlo::testing::TempDir dir;
  models::test_support::ScopedEnv env;
};

// The model alone, without a server (whose events nobody would read).
using BatchedAsr = PreloadDictation;

// The batch variants run one batched recognition per chunk and give the
// texts the one-by-one recognition gives.
TEST_F(BatchedAsr, MatchesOneByOne) {
  AsrEngineSettings settings;
  settings.model_kind = AsrModelKind::Qwen3Asr;
  AsrEngine engine = make_asr_engine(settings);
  const auto audio = take_audio(16000);
  ASSERT_GE(audio.size(), 16000u);
  const std::span<const float> all(audio);
  // The slices hold 8000, 6000 and 7000 samples and overlap, so a batch has to cope with unequal
  // lengths. The first is just the leading half second of silence. The furthest sample used is
  // 14000, within the 16000 checked above.
  const std::vector<std::span<const float>> slices{all.subspan(0, 8000), all.subspan(8000, 6000),
                                                   all.subspan(4000, 7000)};
  std::vector<std::string> single;
  for (const auto& s : slices) {
    auto t = engine.backend->transcribe(s, AsrModelKind::Qwen3Asr, std::nullopt);
    ASSERT_TRUE(t) << t.error().display();
    single.push_back(*t);
  }
  // Capturing starts after the one-by-one pass, so the log check below concerns the batched calls
  // only.
  kavlo::testing::LogCapture logs;
  // Chunks of 2 and 1: one batched call, then one single recognition.
  for (size_t batch : {size_t(2)}) {
    auto batched = engine.backend->transcribe_batch(slices, AsrModelKind::Qwen3Asr, std::nullopt, batch);
    ASSERT_EQ(batched.size(), slices.size());
    for (size_t i = 0; i < slices.size(); ++i) {
      ASSERT_TRUE(batched[i]) << batched[i].error().display();
      EXPECT_EQ(*batched[i], single[i]) << "batch " << batch << ", slice " << i;
    }
  }
  // Equal texts alone would not reveal a batch that failed and was then recognised slice by slice,
  // hence the look at the log.
  EXPECT_FALSE(logs.mentions("batch ASR failed"));
  // No slices give no results, and no error either.
  EXPECT_TRUE(engine.backend->transcribe_batch({}, AsrModelKind::Qwen3Asr, std::nullopt, 2).empty());
  // A model kind that is not built still gives one result per slice, each position holding its own
  // error, so callers can keep matching results to slices by index.
  auto cohere = engine.backend->transcribe_batch(slices, AsrModelKind::Cohere, std::nullopt, 2);
  ASSERT_EQ(cohere.size(), 3u);
  EXPECT_EQ(cohere[2].error().display(), kCohereNotBuilt);
}

TEST_F(PreloadDictation, WarmsOncePerProcess) {
  kavlo::testing::LogCapture logs;
  ASSERT_TRUE(preload_dictation({"en"}));
  // The first call with one fixed language warms both models; no language has to be detected for
  // labelling, so that message is absent.
  EXPECT_EQ(logs.count("Qwen3 ASR warm-up complete (bucket=1..4)"), 1);
  EXPECT_EQ(logs.count("LangId warm-up inference complete"), 1);
  EXPECT_EQ(logs.count("LangId model preloaded for detected-language labelling"), 0);
  // With no language, "auto" or several, the language has to be detected, so the labelling message
  // appears on each call, while neither warm-up runs again.
  for (auto langs : {std::vector<std::string>{}, {"auto"}, {"en", "de"}}) {
    // Cleared on each pass so that the counts belong to one call and do not add up.
    logs.clear();
    ASSERT_TRUE(preload_dictation(langs));
    EXPECT_EQ(logs.count("Qwen3 ASR warm-up complete (bucket=1..4)"), 0);
    EXPECT_EQ(logs.count("LangId warm-up inference complete"), 0);
    EXPECT_EQ(logs.count("LangId model preloaded for detected-language labelling"), 1);
  }
}

TEST_F(PreloadDictation, Errors) {
  // A kind that is not built makes preloading fail with an error instead of skipping the warm-up
  // quietly.
  auto cohere = preload_dictation({"en"}, AsrModelKind::Cohere);
  ASSERT_FALSE(cohere);
  EXPECT_EQ(cohere.error().display(), "cohere ASR not built; rebuild with --features cohere");
}

}  // namespace
}  // namespace vantro::session_runtime
