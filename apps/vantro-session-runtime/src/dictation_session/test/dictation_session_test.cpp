/*
 * Runs dictation sessions end to end through the server's handlers and checks what comes out:
 * route frames, session state, events, logs and audio files. Scripted doubles stand in for the
 * recognition route, the microphone and the plugin peer, while the WAV, FLAC and AAC files are
 * real and are made or checked with sox, flac, ffmpeg and ffprobe. A session test starts a
 * session, lets it run or sends it commands, waits for completion and then reads the state that
 * the doubles share with it under their mutexes. The other tests call the WAV reader, the writers,
 * the diagnostics and the recorder retry directly.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "kavlo/testing/log_capture.hpp"
#include "kavlo/testing/small_disk.hpp"
#include "../../server/test/server_fixture.hpp"
#include "vantro/session_runtime/checkpoint/checkpoint.hpp"
#include "vantro/session_runtime/dictation_session/dictation_session.hpp"
#include "vantro/session_runtime/server/handlers.hpp"
#include "vantro/session_runtime/server/server.hpp"
#include "vantro/session_runtime/state/runtime_state.hpp"
#include "vantro/session_runtime/test_support/fake_platform.hpp"
#include "vantro/voice_engine/codec/flac_reader.hpp"
#include "vantro/voice_engine/codec/flac_writer.hpp"
#include "vantro/voice_engine/record/audio_track.hpp"
#include "vantro/voice_engine/record/plugin.hpp"

namespace vantro::session_runtime {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kavlo::testing::LogCapture;

// Merges the error stream into the output and appends a failure status as text, so callers can
// compare one string: a tool that prints the right words but fails still doesn't match. In a list
// joined with && the redirection binds to the last command.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  // pclose gives the raw wait status, not the exit code: on Linux a command that exits with 1
  // shows up here as 256. Tests look for the words "exit status" and not for a number.
  if (rc != 0) out += "\nexit status " + std::to_string(rc);
  return out;
}

// Owns one scratch directory for the life of a test, so files of parallel or repeated runs don't
// meet.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/dictation-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A speech-like signal: a 220 Hz tone with harmonics and a slow envelope.
std::string make_wav(const fs::path& dir, const std::string& name, const std::string& sox_format, double seconds,
                     int rate = 16000, int channels = 1) {
  fs::path out = dir / name;
  // The length in samples is seconds times rate, whatever the channel count: 0.5 s at 16000 Hz is
  // 8000 samples per channel. The gain of -12 dB leaves headroom below full scale.
  std::string cmd = fmt::format(
      "sox -n -r {} -c {} {} '{}' synth {} sine 220 sine 440 sine 660 tremolo 3 60 gain -12", rate, channels,
      sox_format, out.string(), seconds);
  std::string r = run(cmd);
  // EXPECT and not ASSERT, since ASSERT returns without a value and can't be used in a function
  // that returns one. The path is returned either way, and what sox printed is shown on failure.
  EXPECT_TRUE(fs::exists(out)) << r;
  return out.string();
}

// A route that records what it was fed and answers a fixed transcript.
struct ScriptedRoute : DictationRoute {
  // Held by shared_ptr because the session owns and destroys the route, while the test still reads
  // what it was fed afterwards. The session pushes frames while a test may be reading, hence the
  // mutex. Nothing here resets itself: a test that runs several sessions has to clear the
  // sequences between them.
  struct Shared {
    std::mutex mu;
    std::vector<uint64_t> sequences;
    std::vector<DictationRouteRequest> requests;
    int finishes = 0;
    std::optional<std::string> progress_error;  // reported once with a partial after the third frame
  };
  std::shared_ptr<Shared> shared;
  explicit ScriptedRoute(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
  void push_frame(const std::vector<float>& frame, uint64_t seq, float, double) override {
    // The route contract checked on each push: a frame is 1024 samples, 64 ms at 16 kHz, and this
    // includes the padded last one.
    EXPECT_EQ(frame.size(), 1024u);
    std::lock_guard lk(shared->mu);
    shared->sequences.push_back(seq);
  }
  std::optional<DictationRouteProgress> poll_progress() override {
    std::lock_guard lk(shared->mu);
    // The condition is the frame count itself, not a flag: with two or four sequences held, or
    // with no error scripted, a poll reports nothing.
    if (shared->sequences.size() != 3 || !shared->progress_error) return std::nullopt;
    DictationRouteProgress p;
    p.state.transcripts.push_back(Transcript{"local-wav-1-unconfirmed", "partial"});
    p.error = shared->progress_error;
    return p;
  }
  kavlo::Result<DictationRouteFinal> finish() override {
    std::lock_guard lk(shared->mu);
    ++shared->finishes;
    // The number of pushes goes into the transcript, so a test can tell from the final state alone
    // that finish came after the last frame: ten pushes read "heard 10 frames".
    return DictationRouteFinal{std::nullopt, fmt::format("heard {} frames", shared->sequences.size()), std::nullopt};
  }
};

// A microphone whose recorders hand out scripted chunks.
struct ScriptedTrack : voice_engine::AudioTrack {
  std::vector<voice_engine::AudioChunk> chunks;
  // Counts the chunks handed out, scripted and live alike. It indexes the scripted list first and
  // then goes on as the live chunk number, so after the session it tells how much audio was
  // captured.
  size_t pos = 0;
  bool stopped = false;
  bool end_with_eof = false;  // else: waits 10 ms per receive after the chunks (a live stream)
  bool noise = false;         // the live stream is loud noise (it fills a disk fast)
  uint32_t rate = 48000;      // of the live stream (10 ms chunks)
  // State of the noise generator, advanced once per sample. The fixed start makes the noise the
  // same in each run.
  uint32_t seed = 1;
  voice_engine::RecvResult recv_first_chunk() override { return recv_chunk(); }
  voice_engine::RecvResult recv_chunk() override {
    // Scripted chunks go out without a wait and ahead of the stop check, so a stop takes effect
    // only once they are used up.
    if (pos < chunks.size()) return chunks[pos++];
    if (stopped || end_with_eof) return std::nullopt;
    std::this_thread::sleep_for(10ms);
    voice_engine::AudioChunk c;
    // A hundredth of a second of samples: 480 at 48000 Hz, 160 at 16000 Hz.
    c.samples.assign(rate / 100, 0.01f);
    // The generator wraps in 32 bits. Dropping 8 bits leaves 0 to 2^24 - 1, taking off 2^23
    // centres that on zero, and dividing by 2^24 gives samples from -0.5 up to just below 0.5.
    if (noise)
      for (auto& x : c.samples) x = float(int32_t((seed = seed * 1664525u + 1013904223u) >> 8) - (1 << 23)) / float(1 << 24);
    // Numbering continues from the scripted chunks, so the stream shows no gap or jump: after five
    // scripted chunks (0 to 4) the first live one is index 5 with timestamp 50,000,000 ns.
    c.index = pos++;
    c.sample_rate = rate;
    c.timestamp_ns = c.index * 10'000'000;
    return c;
  }
  void stop() override { stopped = true; }
  std::optional<voice_engine::AudioTrackBacklog> backlog() override { return std::nullopt; }
};

// Hands out a new ScriptedTrack per open and notes the device name asked for, so a test can see
// how often and with what name the session opened a recorder.
struct ScriptedMicrophone : test_support::FakeMicrophone {
  std::mutex m;
  std::vector<std::optional<std::string>> opened;
  int eof_recorders = 0;  // this many recorders end after 5 chunks
  bool noise = false;
  // Must hold at least one entry, because the last index is computed as size minus one.
  std::vector<uint32_t> rates{48000};  // of the n-th recorder (the last one repeats)
  std::vector<std::shared_ptr<ScriptedTrack>> recorders;
  kavlo::Result<AudioTrackPtr> microphone_recorder_new(std::optional<std::string> name) override {
    std::lock_guard lk(m);
    opened.push_back(name);
    auto t = std::make_shared<ScriptedTrack>();
    // Read before the push_back below, while the recorder count is still the index of the new one.
    // With rates {48000, 16000} the first recorder gets 48000, and the second and later ones
    // 16000.
    t->rate = rates[std::min(recorders.size(), rates.size() - 1)];
    recorders.push_back(t);
    // 50 ms of audio is ready at once, with consecutive indexes and timestamps 10 ms apart.
    for (uint64_t i = 0; i < 5; ++i) {
      voice_engine::AudioChunk c;
      c.samples.assign(t->rate / 100, 0.05f);
      c.index = i;
      c.sample_rate = t->rate;
      c.timestamp_ns = i * 10'000'000;
      t->chunks.push_back(c);
    }
    // Counts down per open, so just the first recorders end early and the one opened in their
    // place stays live.
    if (eof_recorders > 0) {
      --eof_recorders;
      t->end_with_eof = true;
    }
    t->noise = noise;
    // The list above keeps a second reference, which lets a test read the track's position after
    // the session has dropped its own.
    return AudioTrackPtr(t);
  }
};

// Server fixture with a scripted microphone and route in place of the real ones. The fixture and
// the doubles share the two pointers below, through which tests set behaviour before a start and
// read results after it.
class DictationServer : public ServerFixture {
 protected:
  void SetUp() override {
    fake.microphone = mic;
    ServerFixture::SetUp();
    handle.ack_timeout = 60s;
    set_session_bodies(std::make_shared<DictationSessionBodies>());
    // Captures the shared pointer by value and not the fixture, so a factory call needs nothing of
    // the test object.
    set_dictation_route_factory([r = route](const DictationRouteRequest& req)
                                    -> kavlo::Result<std::unique_ptr<DictationRoute>> {
      {
        // Requests are noted at creation, so a test can tell that no route was ever asked for, as
        // when a replay is refused.
        std::lock_guard lk(r->mu);
        r->requests.push_back(req);
      }
      return std::unique_ptr<DictationRoute>(new ScriptedRoute(r));
    });
  }
  // The factory is set through a free function and isn't tied to this server, so it would carry
  // over into the next test. It is cleared after the base teardown, so the server goes down with
  // the route factory still in place.
  void TearDown() override {
    ServerFixture::TearDown();
    set_dictation_route_factory(nullptr);
  }

  Start start_of(const std::string& id) {
    Start s = dictation_start(id);
    s.dictation_config->inference_backend = InferenceBackend::Local;
    s.num_bands = 8;
    return s;
  }
  // Returns a copy made inside the map's accessor, so the caller holds no reference into a map
  // that the session goes on changing. An unknown id gives nullopt.
  std::optional<SessionState> session_state(const std::string& id) {
    return handle.runtime.session_states->with([&](auto& m) -> std::optional<SessionState> {
      auto it = m.find(id);
      if (it == m.end()) return std::nullopt;
      return it->second;
    });
  }
  // Takes out what is queued right now and doesn't wait, so it belongs after the session has
  // completed if the whole history is wanted.
  std::vector<RuntimeEvent> drain_events() {
    std::vector<RuntimeEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  std::shared_ptr<ScriptedMicrophone> mic = std::make_shared<ScriptedMicrophone>();
  std::shared_ptr<ScriptedRoute::Shared> route = std::make_shared<ScriptedRoute::Shared>();
  TempDir dir;
};

// ---- WAV reader -----------------------------------------------------------------

TEST(DictationWav, ReadsTheFormatsSoxWrites) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* sox;
    int channels;
  } cases[] = {
      {"pcm16.wav", "-b 16 -e signed-integer -t wavpcm", 1},
      {"pcm32.wav", "-b 32 -e signed-integer", 1},
      {"float.wav", "-b 32 -e floating-point -t wavpcm", 1},
      {"extensible.wav", "-b 16 -e signed-integer -t wav", 3},  // sox writes >2 channels as extensible
  };
  // Three channels still have to yield 8000 samples for half a second: the reader keeps one
  // channel and doesn't return the interleaved 24000.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = make_wav(dir.path, c.name, c.sox, 0.5, 16000, c.channels);
    auto wav = read_dictation_wav(path);
    ASSERT_TRUE(wav) << wav.error().display();
    EXPECT_EQ(wav->sample_rate, 16000u);
    EXPECT_EQ(wav->samples.size(), 8000u);
    float peak = 0;
    for (float s : wav->samples) peak = std::max(peak, std::fabs(s));
    // The lower bound catches samples scaled down to near silence, the upper one integers left
    // unscaled or scaled too far.
    EXPECT_GT(peak, 0.05f);
    EXPECT_LE(peak, 1.0f);
  }
  // The one integer width in this test that is refused. The message is compared in full, since it
  // names both sample type and width.
  auto p24 = make_wav(dir.path, "pcm24.wav", "-b 24 -e signed-integer", 0.1);
  auto r24 = read_dictation_wav(p24);
  ASSERT_FALSE(r24);
  EXPECT_EQ(r24.error().message(), "Unsupported wav format: Int 24 bits");
}

// Opening for output truncates, so the same path can be written again for the next case without
// old bytes remaining.
void write_bytes(const fs::path& p, const std::vector<uint8_t>& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Builds the 44-byte header of a PCM WAV with 16-bit samples. The data length is taken as given
// and not checked against anything, which lets tests write headers that claim zero channels, rate
// 0 or more data than follows.
std::vector<uint8_t> pcm16_header(uint16_t channels, uint32_t rate, uint32_t data_len) {
  std::vector<uint8_t> b;
  auto put = [&](const char* s) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(s[i]));
  };
  auto u32 = [&](uint32_t v) {
    // WAV numbers are little-endian, lowest byte first: 16 is stored as 10 00 00 00 in hex.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  put("RIFF");
  // The RIFF size leaves out its own 8 bytes, hence 44 - 8 = 36 plus the data. The sum wraps in 32
  // bits: a claimed 0xFFFFFFF0 gives 20.
  u32(36 + data_len);
  put("WAVE");
  put("fmt ");
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  // Bytes per second, then bytes per sample frame: stereo at 16000 Hz gives 64000 and 4.
  u32(rate * channels * 2);
  u16(static_cast<uint16_t>(channels * 2));
  u16(16);
  put("data");
  u32(data_len);
  return b;
}

TEST(DictationWav, ConversionLeftChannelAndRefusals) {
  TempDir dir;
  // Stereo: left 32767 then -32768, right 1000.
  auto b = pcm16_header(2, 16000, 8);
  // Two stereo frames of 4 bytes make the 8 data bytes that the header announces.
  for (int16_t v : {int16_t(32767), int16_t(1000), int16_t(-32768), int16_t(1000)}) {
    b.push_back(static_cast<uint8_t>(v));
    // The value goes through uint16_t so that the shift works on plain bits: -32768 becomes 0x8000
    // and is stored as 00 80.
    b.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
  }
  write_bytes(dir.path / "lr.wav", b);
  auto wav = read_dictation_wav(dir.path / "lr.wav");
  ASSERT_TRUE(wav) << wav.error().display();
  ASSERT_EQ(wav->samples.size(), 2u);
  // Together these two checks pin the scale to 1/32767: the largest positive sample is exactly 1,
  // and -32768 comes out at about -1.00003, not clamped. A scale of 1/32768 would fail both.
  EXPECT_EQ(wav->samples[0], 1.0f);
  EXPECT_LT(wav->samples[1], -1.0f);

  // The message tells which check refused the file. The last entry has a correct tag but ends
  // before the size field, so there it is the read that fails and not the tag check.
  struct Bad {
    std::vector<uint8_t> bytes;
    const char* error;
  } bad[] = {
      {{'R', 'I', 'F', 'X', 0, 0, 0, 0}, "no RIFF tag found"},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'X'}, "no WAVE tag found"},
      {pcm16_header(1, 0, 0), "Invalid wav: sample rate is 0"},
      {pcm16_header(0, 16000, 0), "file contains zero channels"},
      {{'R', 'I', 'F', 'F'}, "Failed to read enough bytes."},
  };
  for (const auto& c : bad) {
    write_bytes(dir.path / "bad.wav", c.bytes);
    auto r = read_dictation_wav(dir.path / "bad.wav");
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// Virtual memory of this process now, from /proc (0 when unreadable).
uint64_t virtual_memory_bytes() {
  std::ifstream f("/proc/self/status");
  std::string key;
  // Reads the first word of a line and then skips the rest of it, so that values are not taken for
  // keys.
  while (f >> key) {
    if (key == "VmSize:") {
      uint64_t kb = 0;
      f >> kb;
      // /proc gives this figure in kB.
      return kb * 1024;
    }
    f.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// Reads `wav` with at most `headroom` more virtual memory than the process
// has, then exits: 0 for the short-read error, 2 for anything else, 3 when
// the limit cannot be set.
[[noreturn]] void read_wav_under_memory_limit(const fs::path& wav, uint64_t headroom) {
  const uint64_t used = virtual_memory_bytes();
  rlimit lim{};
  // RLIMIT_AS caps the whole address space and not the growth, so current use has to be added. The
  // hard limit is lowered too, and an ordinary process can't raise it again, so this must run in a
  // process that is about to end.
  lim.rlim_cur = lim.rlim_max = used + headroom;
  // A usage of 0 means /proc couldn't be read, and the limit would then be meaningless. _Exit
  // leaves at once, without destructors or exit handlers.
  if (used == 0 || setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(3);
  // An allocation beyond the limit would throw here and the process would not end with code 0.
  auto r = read_dictation_wav(wav);
  std::_Exit(!r && r.error().message() == "Failed to read enough bytes." ? 0 : 2);
}

TEST(DictationWav, AHeaderClaimingMoreThanTheFileHoldsAllocatesNothing) {
  TempDir dir;
  // 44 header bytes and 10 data bytes that claim 0xFFFFFFF0 bytes of data.
  auto b = pcm16_header(1, 16000, 0xFFFFFFF0u);
  for (int i = 0; i < 10; ++i) b.push_back(static_cast<uint8_t>(i));
  // Confirms the 44 + 10 layout, so that the claimed length is the one thing wrong with the file.
  ASSERT_EQ(b.size(), 54u);
  write_bytes(dir.path / "liar.wav", b);
  // Under a limit of 256 MiB above what the process uses, an allocation of
  // the claimed size could not be met.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_EXIT runs the call in a child process, so the limit never touches the test runner. The
  // headroom is 268,435,456 bytes against a claimed 4,294,967,280, about a sixteenth.
  EXPECT_EXIT(read_wav_under_memory_limit(dir.path / "liar.wav", 256u << 20), ::testing::ExitedWithCode(0), "");
}

// ---- sessions ------------------------------------------------------------------------

TEST_F(DictationServer, WavDictationPacesChunksWritesCheckpointAndAudio) {
  LogCapture logs;
  // The odd length is chosen as a sample count: 10000 / 16000 s is 10000 samples.
  auto wav = make_wav(dir.path, "in.wav", "-b 16 -e signed-integer -t wavpcm", 10000.0 / 16000.0);
  Start s = start_of("wav-1");
  s.dictation_config->audio_input_wav = wav;
  s.dictation_config->checkpoint = (dir.path / "ckpt").string();
  s.audio_output = (dir.path / "out.m4a").string();
  route->progress_error = "ASR segment failed: scripted";
  auto reply = handle_start_session(handle, s);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->session_id, "wav-1");
  ASSERT_TRUE(wait_completed("wav-1", 20s));

  // Input from a file needs no microphone permission, so the platform must not even be asked.
  EXPECT_EQ(fake.permissions->calls.load(), 0);
  std::vector<std::string> sizes, seqs;
  for (const auto& e : logs.events())
    if (e.message == "Processing mic audio chunk") sizes.push_back(LogCapture::field(e, "chunk_size"));
  // The file is read in blocks of 4096 samples: 10000 - 2 x 4096 leaves 1808 for the last one.
  EXPECT_EQ(sizes, (std::vector<std::string>{"4096", "4096", "1808"}));

  // 10000 samples: 9 whole frames come out in order, and at the end of the
  // file the converter's look-ahead and the last 784 samples follow as the
  // zero-padded tail frame (without a sequence number of its own).
  {
    std::lock_guard lk(route->mu);
    EXPECT_EQ(route->sequences, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(route->finishes, 1);
    ASSERT_EQ(route->requests.size(), 1u);
    EXPECT_EQ(route->requests[0].local_model, LocalAsrModel::Qwen3Asr);
    EXPECT_FALSE(route->requests[0].oneshot);
  }
  auto st = dictation_state("wav-1");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, DictationStatus::Completed);
  EXPECT_EQ(st->result_text, "heard 10 frames");

  auto paths = checkpoint_file_paths(dir.path / "ckpt");
  auto meta = read_checkpoint_metadata(paths);
  ASSERT_TRUE(meta) << meta.error().display();
  EXPECT_EQ(meta->session_id, "wav-1");
  EXPECT_EQ(meta->kind, CheckpointKind::Dictation);
  // With -s flac prints nothing on success, so "ok" alone proves that the tool accepted the file.
  EXPECT_EQ(run("flac -t -s '" + paths.audio.string() + "' && echo ok"), "ok\n");
  EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_name,sample_rate -of csv=p=0 '" +
                (dir.path / "out.m4a").string() + "'"),
            "aac,16000\n");
  // The writer first records to a FLAC named after the target, here beside out.m4a, and it must be
  // gone once the target is made.
  EXPECT_FALSE(fs::exists(dir.path / "out.intermediate.flac"));

  bool audio_ready = false, progress_error_seen = false;
  size_t mic_chunks = 0;
  // The event queue is emptied by this one pass, so the audio notice, the chunk count and the
  // partial are all gathered in it.
  for (auto& e : drain_events()) {
    if (auto* r = std::get_if<SessionAudioOutputReady>(&e)) audio_ready = r->path == dir.path / "out.m4a";
    if (std::holds_alternative<MicChunk>(e)) ++mic_chunks;
    // The partial reaches the state with the error the route reported with it.
    if (auto* b = std::get_if<Box<SessionWorkflowSnapshot>>(&e); b && (**b).dictation_state) {
      const auto& d = *(**b).dictation_state;
      if (d.status == DictationStatus::Recording && d.error == "ASR segment failed: scripted" && d.state &&
          d.state->transcripts.size() == 1)
        progress_error_seen = true;
    }
  }
  EXPECT_TRUE(audio_ready);
  EXPECT_TRUE(progress_error_seen);
  // One notice for each of the nine whole frames (9 x 1024 = 9216 samples), although the route was
  // given ten.
  EXPECT_EQ(mic_chunks, 9u);
}

// The samples of a FLAC file up to its end or its first decoding error
// (none when it cannot be opened).
std::vector<int32_t> flac_samples(const fs::path& p) {
  std::vector<int32_t> out;
  voice_engine::codec::FlacFileReader r;
  // An unreadable file gives an empty list and no error, so callers check the size as well.
  if (!r.open(p) || !r.read_metadata()) return out;
  for (;;) {
    auto piece = r.read(8192);
    // The end of the file and a decoding error both stop here, with what was decoded before kept.
    // Callers tell the two apart by comparing the count with what was written.
    if (!piece || piece->empty()) return out;
    out.insert(out.end(), piece->begin(), piece->end());
  }
}

TEST_F(DictationServer, EveryWavSampleReachesTheRouteAndTheFiles) {
  // 16000 needs no rate change, 48000 is a whole ratio of three and 44100 is a fractional one, so
  // the end of the stream is checked for each kind of conversion.
  for (int rate : {16000, 48000, 44100}) {
    SCOPED_TRACE(rate);
    // A tone up to the very last sample, not a whole number of blocks long.
    auto wav = make_wav(dir.path, fmt::format("tone{}.wav", rate), "-b 16 -e signed-integer -t wavpcm",
                        (rate * 7 / 10 + 333.0) / rate, rate);
    auto decoded = read_dictation_wav(wav);
    ASSERT_TRUE(decoded);
    // Counted from the decoded file and not from the requested seconds, so rounding in sox can't
    // shift the expected sizes.
    const uint64_t n = decoded->samples.size();
    const std::string id = fmt::format("tail-{}", rate);
    const fs::path folder = dir.path / fmt::format("ckpt{}", rate), out = dir.path / fmt::format("out{}.flac", rate);
    Start s = start_of(id);
    s.dictation_config->audio_input_wav = wav;
    s.dictation_config->checkpoint = folder.string();
    s.audio_output = out.string();
    {
      std::lock_guard lk(route->mu);
      // The route's record is shared by the three sessions. Without this the frame count of one
      // rate would be added to the next.
      route->sequences.clear();
    }
    ASSERT_TRUE(handle_start_session(handle, s));
    ASSERT_TRUE(wait_completed(id, 20s));
    drain_events();

    // Output samples at 16 kHz, rounded up. For 44100 Hz, 31203 input samples give 11320.8, so
    // 11321 are owed; for 48000 Hz, 33933 give exactly 11311.
    const uint64_t owed = (n * 16000 + static_cast<uint64_t>(rate) - 1) / static_cast<uint64_t>(rate);
    auto ckpt = flac_samples(checkpoint_file_paths(folder).audio);
    EXPECT_EQ(ckpt.size(), owed);
    EXPECT_EQ(flac_samples(out).size(), owed);
    // Guards the subtraction below, which would wrap on a list shorter than 160.
    ASSERT_GT(ckpt.size(), 200u);
    int32_t peak = 0;
    // Looks at 128 samples near the end, from 10 ms to 2 ms before it. A converter that dropped
    // its tail and was padded with zeros would have the right size but be silent here.
    for (size_t i = ckpt.size() - 160; i < ckpt.size() - 32; ++i) peak = std::max(peak, std::abs(ckpt[i]));
    EXPECT_GT(peak, 1000) << "the end of the tone is missing";
    std::lock_guard lk(route->mu);
    // Rounded up, because the last frame is padded to full length: 11321 samples make 12 frames.
    EXPECT_EQ(route->sequences.size(), (owed + 1023) / 1024);
  }
}

TEST_F(DictationServer, TheAudioReadyNoticeWaitsForRoomOnAFullChannel) {
  auto wav = make_wav(dir.path, "in.wav", "-b 16 -e signed-integer -t wavpcm", 0.3);
  Start s = start_of("full-1");
  s.dictation_config->audio_input_wav = wav;
  s.audio_output = (dir.path / "out.flac").string();
  ASSERT_TRUE(handle_start_session(handle, s));
  // A front end that has fallen behind: the channel is refilled after every
  // event taken from it, so the session finds it full when it ends.
  EventSender filler = handle.events;
  // Sends until the channel refuses, so it leaves no free place behind.
  auto refill = [&] {
    while (filler.try_send(RuntimeEvent(PowerEvent{PowerEventKind::LidClosed}))) {
    }
  };
  refill();
  bool ready = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    // Taking one event frees one place, for which the session competes with the refill below. A
    // notice that is tried once and dropped would likely be lost, while one that waits gets
    // through in the end.
    auto e = events.recv_timeout(100ms);
    if (e) {
      if (auto* r = std::get_if<SessionAudioOutputReady>(&*e)) ready = r->path == dir.path / "out.flac";
    }
    refill();
  }
  EXPECT_TRUE(ready);
  // The loop has refilled the channel once more after finding the notice. Emptying it gives the
  // session room for the events it still has to send before it completes.
  drain_events();
  ASSERT_TRUE(wait_completed("full-1"));
  drain_events();
}

TEST_F(DictationServer, WavCommandsAreAnsweredByTheTable) {
  // Three seconds long, so that playback is still going on while the commands below are sent.
  auto wav = make_wav(dir.path, "long.wav", "-b 16 -e signed-integer -t wavpcm", 3.0);
  Start s = start_of("wav-cmd");
  s.dictation_config->audio_input_wav = wav;
  ASSERT_TRUE(handle_start_session(handle, s));
  auto pause = handle_pause_session(handle, Pause{"wav-cmd"});
  ASSERT_FALSE(pause);
  EXPECT_EQ(pause.error().message(), "Pause is not supported during wav dictation playback");
  auto sw = handle_set_audio_input_device(handle, SetAudioInputDevice{"wav-cmd", std::string("usb")});
  ASSERT_FALSE(sw);
  EXPECT_EQ(sw.error().message(), "Audio input switching is not supported during wav dictation playback");
  auto mc = handle_update_meeting_config(handle, MeetingConfigUpdate{"wav-cmd", {}, {}});
  ASSERT_FALSE(mc);
  EXPECT_EQ(mc.error().message(), "Meeting config update is not valid for dictation sessions");
  // The one update that WAV playback accepts, in contrast to the three refused commands above.
  EXPECT_TRUE(handle_update_dictation_config(handle, DictationConfigUpdate{"wav-cmd", LlmMode::OpenUrl, {}, {}, {}}));
  auto stop = handle_stop_session(handle, Stop{"wav-cmd", StopReason::ManualStop, std::nullopt});
  ASSERT_TRUE(stop) << stop.error().message();
  // A WAV stop is answered after the transcript was finalized.
  auto st = dictation_state("wav-cmd");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, DictationStatus::Completed);
  ASSERT_TRUE(wait_completed("wav-cmd"));
}

TEST_F(DictationServer, UnreadableWavEndsTheStartedSession) {
  // Four bytes with a wrong tag: enough for a file that exists and opens but can't be parsed.
  write_bytes(dir.path / "bad.wav", {'R', 'I', 'F', 'X'});
  Start s = start_of("wav-bad");
  s.dictation_config->audio_input_wav = (dir.path / "bad.wav").string();
  ASSERT_TRUE(handle_start_session(handle, s));  // answered before the file is read
  ASSERT_TRUE(wait_completed("wav-bad"));
}

TEST_F(DictationServer, NoRouteStillCapturesAndWrites) {
  // Undoes what SetUp installed, so the session finds no factory at all.
  set_dictation_route_factory(nullptr);
  auto wav = make_wav(dir.path, "in.wav", "-b 16 -e signed-integer -t wavpcm", 0.5);
  Start s = start_of("no-route");
  s.dictation_config->audio_input_wav = wav;
  s.audio_output = (dir.path / "out.wav").string();
  ASSERT_TRUE(handle_start_session(handle, s));
  ASSERT_TRUE(wait_completed("no-route"));
  auto st = dictation_state("no-route");
  ASSERT_TRUE(st);
  // The session itself completes, while the dictation state carries the error. The lack of a
  // recogniser must not cost the user the recording, which is checked below.
  EXPECT_EQ(st->status, DictationStatus::Error);
  EXPECT_EQ(st->error_code, DictationErrorCode::LocalModelUnavailable);
  EXPECT_EQ(st->error, "On-device recognition model qwen3_asr is not available in this build");
  EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_name,sample_rate -of csv=p=0 '" +
                (dir.path / "out.wav").string() + "'"),
            "pcm_s16le,16000\n");
}

TEST_F(DictationServer, PermissionOnlyForTheMicrophone) {
  fake.permissions->microphone = false;
  Start s = start_of("mic-denied");
  auto r = handle_start_session(handle, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Microphone permission is required to start dictation");
  EXPECT_EQ(r.error().code(), SessionErrorCode::Internal);
  // Asked exactly once, and the refusal comes back as the reply to the start.
  EXPECT_EQ(fake.permissions->calls.load(), 1);
}

TEST_F(DictationServer, MicrophoneRecreatesSwitchesAndStops) {
  LogCapture logs;
  // The first recorder ends after its five chunks, about as soon as it is opened, which forces one
  // reopening under the same device name.
  mic->eof_recorders = 1;
  Start s = start_of("mic-1");
  s.audio_input_device_name = "built-in";
  ASSERT_TRUE(handle_start_session(handle, s));
  EXPECT_EQ(fake.permissions->calls.load(), 1);
  // Leaves time for the end of the stream and the reopening to happen before the commands arrive.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(handle_pause_session(handle, Pause{"mic-1"}));
  EXPECT_TRUE(handle_resume_session(handle, Resume{"mic-1"}));
  // Choosing the device already in use must not open a recorder: the count of three below would
  // otherwise be four.
  EXPECT_TRUE(handle_set_audio_input_device(handle, SetAudioInputDevice{"mic-1", std::string("built-in")}));
  EXPECT_TRUE(handle_set_audio_input_device(handle, SetAudioInputDevice{"mic-1", std::string("usb")}));
  std::this_thread::sleep_for(100ms);
  auto stop = handle_stop_session(handle, Stop{"mic-1", StopReason::ManualStop, std::nullopt});
  ASSERT_TRUE(stop) << stop.error().message();
  ASSERT_TRUE(wait_completed("mic-1"));
  {
    std::lock_guard lk(mic->m);
    ASSERT_EQ(mic->opened.size(), 3u);  // first, after the end of stream, after the switch
    EXPECT_EQ(mic->opened[0], "built-in");
    EXPECT_EQ(mic->opened[1], "built-in");
    EXPECT_EQ(mic->opened[2], "usb");
  }
  EXPECT_EQ(logs.count("Microphone recorder stream EOF, retry..."), 1u);
  EXPECT_EQ(logs.count("Paused dictation session"), 1u);
  auto terminal = std::find_if(logs.events().begin(), logs.events().end(), [](const auto&) { return false; });
  (void)terminal;
  bool saw_terminal = false;
  for (const auto& e : logs.events())
    if (e.message == "Dictation capture diagnostics timeline" && LogCapture::field(e, "stage") == "terminal") {
      saw_terminal = true;
      // The timeline logged at the end has to count the same single reopening as the microphone
      // saw. The device switch isn't counted under this reason.
      EXPECT_EQ(LogCapture::field(e, "recreate_stream_eof_count"), "1");
      EXPECT_EQ(LogCapture::field(e, "checkpoint_lifecycle"), "not_configured");
    }
  EXPECT_TRUE(saw_terminal);
  std::lock_guard lk(route->mu);
  EXPECT_GT(route->sequences.size(), 0u);
  EXPECT_EQ(route->finishes, 1);
}

// A switch to a microphone of another rate mid-dictation: what the first
// converter still held goes out at the rate it was captured at, so every
// captured sample reaches the files and the route, once.
TEST_F(DictationServer, ARateChangeFlushesTheOldConverterAtItsOwnRate) {
  // The first recorder delivers 480 samples per chunk and the one opened by the switch 160, so the
  // converter has to be replaced while it still holds samples.
  mic->rates = {48000, 16000};
  Start s = start_of("rate-1");
  const fs::path folder = dir.path / "rate-ckpt";
  s.dictation_config->checkpoint = folder.string();
  ASSERT_TRUE(handle_start_session(handle, s));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(handle_set_audio_input_device(handle, SetAudioInputDevice{"rate-1", std::string("usb")}));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(handle_stop_session(handle, Stop{"rate-1", StopReason::ManualStop, std::nullopt}));
  ASSERT_TRUE(wait_completed("rate-1"));
  uint64_t owed = 0;
  {
    std::lock_guard lk(mic->m);
    ASSERT_EQ(mic->recorders.size(), 2u);
    // Both rates come to 160 output samples per chunk: 480 x 16000 / 48000 and 160 x 16000 /
    // 16000. Thirty chunks therefore owe 4800, and the division leaves no remainder.
    for (const auto& t : mic->recorders) owed += t->pos * (t->rate / 100) * 16000 / t->rate;
  }
  auto ckpt = flac_samples(checkpoint_file_paths(folder).audio);
  // Exact equality catches both a lost tail and a tail written twice at the change of rate.
  EXPECT_EQ(ckpt.size(), owed);
  std::lock_guard lk(route->mu);
  EXPECT_EQ(route->sequences.size(), (owed + 1023) / 1024);
}

// A disk that fills up while the user dictates: the front end sees the
// writer's failure in the recorder state at once, a pause and resume keep
// it, and the stop reports it. Both files keep the whole frames that fitted.
TEST_F(DictationServer, FullDiskIsReportedWhileDictatingAndKeepsWhatFitted) {
  auto disk = kavlo::testing::SmallDisk::mount(64 * 1024);
  if (!disk) GTEST_SKIP() << "cannot mount a tmpfs here";
  // Noise hardly compresses, so the FLAC files grow quickly and fill the 64 KiB in a short time.
  mic->noise = true;
  Start s = start_of("full-d");
  s.dictation_config->checkpoint = (*disk / "ckpt").string();
  s.audio_output = (*disk / "dictation.flac").string();
  ASSERT_TRUE(handle_start_session(handle, s));
  auto failed = [&] {
    auto st = session_state("full-d");
    return st && st->recorder_state.is_error();
  };
  // Polls for up to 30 s (3000 x 10 ms) and sends no command meanwhile, so the error has to reach
  // the state without the user doing anything.
  for (int i = 0; i < 3000 && !failed(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(failed()) << "the front end is told before it stops the dictation";
  const RecorderError told = session_state("full-d")->recorder_state.error;
  EXPECT_EQ(told.code, RecorderErrorCode::Internal);
  // The checkpoint and the session audio share the disk, and either writer may be the first to run
  // out of space.
  EXPECT_TRUE(told.message.starts_with("Checkpoint: ") || told.message.starts_with("Session audio: ")) << told.message;
  EXPECT_NE(told.message.find("No space left on device"), std::string::npos) << told.message;
  EXPECT_TRUE(handle_pause_session(handle, Pause{"full-d"}));
  EXPECT_TRUE(handle_resume_session(handle, Resume{"full-d"}));
  // Pause and resume both change the recorder state, and neither may replace the error with a
  // healthy one or with another message.
  EXPECT_EQ(session_state("full-d")->recorder_state.error, told);

  auto stop = handle_stop_session(handle, Stop{"full-d", StopReason::ManualStop, std::nullopt});
  ASSERT_FALSE(stop);
  EXPECT_TRUE(stop.error().message().starts_with("Dictation audio finalization failed: ")) << stop.error().message();
  ASSERT_TRUE(wait_completed("full-d", 20s));
  // The session audio is looked for under its intermediate name, because a failed finalization
  // doesn't turn it into the target.
  for (const auto& f : {checkpoint_file_paths(*disk / "ckpt").audio, *disk / "dictation.intermediate.flac"}) {
    if (!fs::exists(f)) continue;  // the other writer may have got the space
    const std::string tested = run("flac -t -s '" + f.string() + "'");
    // A nonzero exit of flac shows as the text that run appends. A cut-off last frame would make
    // the test mode fail, so this proves that the files end on whole frames.
    EXPECT_EQ(tested.find("exit status"), std::string::npos) << f << ": " << tested;
  }
}

// A plugin peer on loopback: answers the hello, streams `frames` frames of
// 1024 samples and ends the stream.
struct PluginPeer {
  // Order matters for this descriptor: the constructor opens it before the thread starts, and the
  // destructor closes it only after the thread has been joined.
  int listen_fd = -1;
  uint16_t port = 0;
  std::thread th;
  std::string hello;
  PluginPeer(int frames, const std::string& answer = "OK1\n") {
    listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one, and it is read back below for the session
    // to connect to. Listening starts before the constructor returns, so a connection can't come
    // too early.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    th = std::thread([this, frames, answer] {
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) return;
      char buf[128];
      size_t got = 0;
      // TCP may deliver the hello in pieces, so it is gathered until 70 bytes are there or the
      // other side closes.
      while (got < 5 + 65) {
        ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      hello.assign(buf, got);
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      uint64_t offset = 0;
      for (int f = 0; f < frames; ++f) {
        std::vector<uint8_t> msg;
        // The length covers the 8-byte offset and 1024 samples of 2 bytes, 2056 in all, but not
        // its own 4 bytes. A whole message is thus 2060 bytes.
        uint32_t L = 8 + 2048;
        for (int i = 0; i < 4; ++i) msg.push_back(static_cast<uint8_t>(L >> (8 * i)));
        // The offset counts samples, not bytes: 0, 1024, 2048 and so on. It also feeds the sine
        // below, so the tone runs on without a break between frames.
        for (int i = 0; i < 8; ++i) msg.push_back(static_cast<uint8_t>(offset >> (8 * i)));
        for (int i = 0; i < 1024; ++i) {
          auto v = static_cast<int16_t>(8000 * std::sin(0.1 * (offset + i)));
          msg.push_back(static_cast<uint8_t>(v));
          msg.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
        }
        offset += 1024;
        ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
      }
      // A length of zero marks the end of the stream.
      uint32_t zero = 0;
      ::send(fd, &zero, 4, MSG_NOSIGNAL);
      // The connection stays open after the marker, so the session has to act on the marker itself
      // and not on a closed socket.
      std::this_thread::sleep_for(3s);
      ::close(fd);
    });
  }
  // Shutting down the listening socket wakes a thread still blocked in accept, which then returns.
  // Without that the join would hang in a test where no session connected. If one did connect, the
  // join waits for the thread's three-second pause.
  ~PluginPeer() {
    ::shutdown(listen_fd, SHUT_RDWR);
    th.join();
    ::close(listen_fd);
  }
};

TEST_F(DictationServer, PluginThatEndsWithoutStopFailsAfterGrace) {
  PluginPeer peer(20);
  Start s = start_of("plug-1");
  s.plugin_audio_input = PluginAudioInput{peer.port, std::string(64, 'a'), 16000};
  ASSERT_TRUE(handle_start_session(handle, s));
  // Plugin audio, like a WAV file, doesn't touch the microphone permission.
  EXPECT_EQ(fake.permissions->calls.load(), 0);
  auto sw = handle_set_audio_input_device(handle, SetAudioInputDevice{"plug-1", std::string("usb")});
  ASSERT_FALSE(sw);
  EXPECT_EQ(sw.error().message(), "Cannot switch a plugin capture to a system microphone");
  ASSERT_TRUE(wait_completed("plug-1", 10s));
  EXPECT_EQ(peer.hello.substr(0, voice_engine::record::kPluginHelloLine.size()),
            std::string(voice_engine::record::kPluginHelloLine));
  std::lock_guard lk(route->mu);
  // The peer's frames already have the route's size and rate, so 20 go in and 20 come out. What
  // arrived before the failure still reaches the route.
  EXPECT_EQ(route->sequences.size(), 20u);
  EXPECT_EQ(route->finishes, 0);  // a failed plugin capture is not finished
}

TEST_F(DictationServer, PluginHandshakeRejectedRefusesStart) {
  PluginPeer peer(0, "OK2\n");
  Start s = start_of("plug-2");
  s.plugin_audio_input = PluginAudioInput{peer.port, std::string(64, 'b'), 16000};
  // The handshake takes place inside the start call, so a wrong answer line comes back as its
  // error and there is no session to wait for.
  auto r = handle_start_session(handle, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Plugin audio handshake rejected");
}

TEST_F(DictationServer, ReplayOfAWrittenCheckpoint) {
  auto wav = make_wav(dir.path, "in.wav", "-b 16 -e signed-integer -t wavpcm", 0.5);
  Start s = start_of("orig");
  s.dictation_config->audio_input_wav = wav;
  s.dictation_config->checkpoint = (dir.path / "ckpt").string();
  ASSERT_TRUE(handle_start_session(handle, s));
  ASSERT_TRUE(wait_completed("orig"));
  std::vector<uint64_t> original;
  {
    std::lock_guard lk(route->mu);
    original = route->sequences;
    // Cleared so that the count after the replay is that of the replay alone.
    route->sequences.clear();
  }

  Replay rp;
  rp.session_id = "replayed";
  rp.auth_context.app_user_id = "user-1";
  rp.checkpoint = (dir.path / "ckpt").string();
  rp.dictation_config = DictationConfig{};
  rp.dictation_config->inference_backend = InferenceBackend::Local;
  rp.rate_limit_hz = 50;
  auto r = handle_replay(handle, rp);
  ASSERT_TRUE(r) << r.error().message();
  auto pause = handle_pause_session(handle, Pause{"replayed"});
  ASSERT_FALSE(pause);
  EXPECT_EQ(pause.error().message(), "Command not supported for dictation checkpoint replay sessions");
  ASSERT_TRUE(wait_completed("replayed"));
  std::lock_guard lk(route->mu);
  // Only the number of frames is compared, and it shows that the checkpoint holds as much audio as
  // the live route was given.
  EXPECT_EQ(route->sequences.size(), original.size());
  auto st = dictation_state("replayed");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, DictationStatus::Completed);
}

TEST_F(DictationServer, ReplayOfAStereoCheckpointIsRejected) {
  // The checkpoint is put together by hand with valid metadata, so the two-channel audio is the
  // one thing to object to.
  auto paths = checkpoint_file_paths(dir.path / "stereo");
  ASSERT_TRUE(create_checkpoint_folder(paths.folder));
  ASSERT_TRUE(write_checkpoint_metadata(paths, CheckpointMetadata{"x", 1, 1, 0, CheckpointKind::Dictation}));
  run(fmt::format("sox -n -r 16000 -c 2 -b 16 '{}' synth 0.2 sine 300", paths.audio.string()));
  Replay rp;
  rp.session_id = "stereo-replay";
  rp.auth_context.app_user_id = "user-1";
  rp.checkpoint = paths.folder.string();
  rp.dictation_config = DictationConfig{};
  auto r = handle_replay(handle, rp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), SessionErrorCode::CheckpointAudioInvalid) << r.error().message();
  // Trying again can't help, since the file stays the same.
  EXPECT_FALSE(r.error().retryable());
  std::lock_guard lk(route->mu);
  // The refusal comes before a route is requested, so no recognition is started for audio that
  // can't be used.
  EXPECT_TRUE(route->requests.empty());
}

// ---- writers ----------------------------------------------------------------------------

std::vector<DictationWriterFrame> tone_frames(int n, double amplitude, float vad) {
  std::vector<DictationWriterFrame> out;
  for (int f = 0; f < n; ++f) {
    DictationWriterFrame fr;
    fr.vad = vad;
    for (int i = 0; i < 1024; ++i) {
      // Time runs on across frames, so the tone has no jump at their borders: sample 0 of frame 1
      // lies at 1024 / 16000 = 0.064 s.
      double t = (f * 1024 + i) / 16000.0;
      // Peak value is amplitude times 32767: an amplitude of 0.05 gives about 1638.
      fr.samples.push_back(static_cast<int16_t>(std::lround(amplitude * 32767 * std::sin(2 * M_PI * 440 * t))));
    }
    out.push_back(std::move(fr));
  }
  return out;
}

// Runs the writer thread alone, with no session and no checkpoint: start, send the frames, join.
// The target isn't finished afterwards, since the result has to go through
// finalize_dictation_audio.
std::optional<DictationOutputWriterResult> write_session_audio(const std::string& target,
                                                               const std::vector<DictationWriterFrame>& frames) {
  DictationWriterSenders senders;
  DictationWriterThreads threads;
  start_dictation_writers(DictationSessionInfo{"w", SessionMode::Live, std::nullopt}, target, std::nullopt, senders,
                          threads);
  // A failed send is ignored here, because a writer that broke down reports its error at the join.
  for (const auto& f : frames) (void)senders.audio_output->send(f);
  auto joined = join_audio_output_writer("w", 1, senders, threads, std::nullopt);
  EXPECT_FALSE(joined.error) << joined.error->display();
  return joined.result;
}

double integrated_lufs(const std::string& path) {
  std::string out = run("ffmpeg -nostats -hide_banner -i '" + path + "' -af ebur128 -f null - ");
  // The filter prints running values and a summary at the end, each with "I:". The last one is the
  // summary, and stod skips the blanks and stops at the unit.
  auto at = out.rfind("I:");
  // NAN fails any EXPECT_NEAR, so output without a measurement can't pass.
  if (at == std::string::npos) return NAN;
  return std::stod(out.substr(at + 2));
}

TEST(DictationWriters, SpeechIsNormalisedToMinus16Lufs) {
  TempDir dir;
  for (const char* ext : {".flac", ".wav", ".aac"}) {
    SCOPED_TRACE(ext);
    std::string target = (dir.path / (std::string("speech") + ext)).string();
    auto result = write_session_audio(target, tone_frames(80, 0.05, 0.9f));
    ASSERT_TRUE(result && result->measurement);
    // Expected from the tone itself: a peak of 0.05 is -26 dB, and a sine's mean level lies 3 dB
    // below its peak, which gives -29. Reaching -16 therefore takes about 13 dB of gain.
    EXPECT_NEAR(result->measurement->integrated_lufs, -29.0, 1.5);
    ASSERT_EQ(finalize_dictation_audio("w", result), target);
    EXPECT_FALSE(fs::exists(*result->intermediate_path));
    // HE-AAC's band replication shifts the measured loudness of a pure tone.
    EXPECT_NEAR(integrated_lufs(target), -16.0, std::string(ext) == ".aac" ? 4.0 : 1.0);
  }
  EXPECT_EQ(run("flac -t -s '" + (dir.path / "speech.flac").string() + "' && echo ok"), "ok\n");
}

TEST(DictationWriters, UnvoicedAudioIsMovedOrReencodedUnscaled) {
  TempDir dir;
  for (const char* ext : {".flac", ".wav", ".m4a"}) {
    SCOPED_TRACE(ext);
    std::string target = (dir.path / (std::string("quiet") + ext)).string();
    // Same tone as in the normalisation test but with a voice value of 0.1 in place of 0.9. That
    // alone leaves the result without a measurement, so no gain can be derived.
    auto result = write_session_audio(target, tone_frames(40, 0.05, 0.1f));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->measurement);
    ASSERT_EQ(finalize_dictation_audio("w", result), target);
    EXPECT_FALSE(fs::exists(*result->intermediate_path));
    std::string codec = run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + target + "'");
    EXPECT_EQ(codec, std::string(ext) == ".flac" ? "flac\n" : std::string(ext) == ".wav" ? "pcm_s16le\n" : "aac\n");
  }
}

TEST(DictationWriters, EmptySessionAndCorruptIntermediate) {
  TempDir dir;
  LogCapture logs;
  std::string target = (dir.path / "empty.flac").string();
  auto result = write_session_audio(target, {});
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->measurement);
  EXPECT_EQ(logs.count("Dictation zero-sample writer teardown: discarded empty FLAC encoder without finalize"), 1u);
  // With no samples the target path is still returned, so an empty session isn't treated as a
  // failure.
  EXPECT_EQ(finalize_dictation_audio("w", result), target);

  std::string t2 = (dir.path / "corrupt.flac").string();
  // Built by hand with a measurement present, so that normalisation is attempted and has to fail
  // on the four bytes below. The second number is 10^(10/20), about 3.16, the factor for the 10 dB
  // between -26 and -16.
  DictationOutputWriterResult corrupt{LoudnessMeasurement{-26, std::pow(10.0, 0.5)},
                                      (dir.path / "corrupt.intermediate.flac").string(), t2};
  write_bytes(*corrupt.intermediate_path, {'n', 'o', 'p', 'e'});
  EXPECT_EQ(finalize_dictation_audio("w", corrupt), t2);
  EXPECT_GE(logs.count("Dictation normalization failed, falling back to rename"), 1u);
  // Four bytes at the target show that the intermediate was moved there as it was.
  EXPECT_EQ(fs::file_size(t2), 4u);
}

std::vector<uint8_t> file_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(DictationWriters, ADamagedIntermediateIsNeverLost) {
  // Six seconds of voiced audio that compresses poorly, so that byte 16 600
  // of the intermediate lies well inside its frames.
  std::mt19937 rng(7);
  // The generator has a fixed seed, so the file size and the place of the damage are the same in
  // each run. Noise and tone together peak near 4638, so the sum fits into 16 bits.
  std::uniform_int_distribution<int> noise(-3000, 3000);
  auto frames = tone_frames(94, 0.05, 0.9f);
  std::vector<int16_t> written;
  for (auto& f : frames)
    for (auto& v : f.samples) {
      v = static_cast<int16_t>(v + noise(rng));
      written.push_back(v);
    }
  for (const char* ext : {".flac", ".m4a", ".wav"}) {
    SCOPED_TRACE(ext);
    TempDir dir;
    LogCapture logs;
    const std::string target = (dir.path / (std::string("out") + ext)).string();
    auto result = write_session_audio(target, frames);
    ASSERT_TRUE(result && result->measurement && result->intermediate_path);
    const fs::path intermediate = *result->intermediate_path;
    // Makes sure that the 64 damaged bytes, from 16600 up to 16664, lie inside the file and don't
    // extend it.
    ASSERT_GT(fs::file_size(intermediate), 20000u);
    {
      // Opened for both reading and writing, which overwrites in place. An output stream alone
      // would cut the file to nothing first.
      std::fstream g(intermediate, std::ios::in | std::ios::out | std::ios::binary);
      g.seekp(16600);
      const std::vector<char> junk(64, '\x5a');
      g.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    const auto damaged = file_bytes(intermediate);
    const auto before = flac_samples(intermediate);
    // These three checks prove the setup: some frames decode, not all of them, and those that do
    // match what was sent. Without them the comparisons below could hold for an undamaged file.
    ASSERT_GE(before.size(), 4096u);
    ASSERT_LT(before.size(), written.size());
    ASSERT_TRUE(std::equal(before.begin(), before.end(), written.begin()));

    auto out = finalize_dictation_audio("w", result);
    EXPECT_EQ(logs.count("Dictation normalization failed, falling back to rename"), 1u);
    if (std::string(ext) == ".flac") {
      // The intermediate itself became the target, unscaled.
      ASSERT_EQ(out, target);
      EXPECT_FALSE(fs::exists(intermediate));
      EXPECT_EQ(file_bytes(target), damaged);
      EXPECT_EQ(flac_samples(target), before);
      // The flac tool, decoding through the damage, gives every sample
      // written before it.
      const fs::path decoded = dir.path / "decoded.wav";
      // -F makes flac carry on after errors. Its result isn't checked, because it may report the
      // damage through its exit status; the decoded file is what counts.
      run("flac -d -F -f -s -o '" + decoded.string() + "' '" + target + "'");
      auto wav = read_dictation_wav(decoded);
      ASSERT_TRUE(wav) << wav.error().display();
      // Keeps the comparison below inside the decoded samples.
      ASSERT_GE(wav->samples.size(), before.size());
      for (size_t i = 0; i < before.size(); ++i)
        ASSERT_EQ(std::lround(wav->samples[i] * 32767.0), before[i]) << i;
    } else {
      // It cannot be re-encoded whole: no output is announced and the
      // intermediate, the only full copy, stays as it was.
      EXPECT_FALSE(out);
      ASSERT_TRUE(fs::exists(intermediate));
      EXPECT_EQ(file_bytes(intermediate), damaged);
      EXPECT_EQ(logs.count("Dictation loudness post-process failed; audio.flac may be missing or stale"), 1u);
    }
  }
}

TEST(DictationWriters, LinksAtTheOutputPathsAreNeverFollowed) {
  TempDir dir;
  const fs::path victim = dir.path / "victim.txt";
  write_bytes(victim, {'k', 'e', 'e', 'p'});
  // A link at the intermediate: the writer fails, the file it points to stays.
  fs::create_symlink(victim, dir.path / "a.intermediate.flac");
  {
    // Done step by step and not through write_session_audio, since that helper expects the join to
    // report no error and here one is wanted.
    DictationWriterSenders senders;
    DictationWriterThreads threads;
    start_dictation_writers(DictationSessionInfo{"w", SessionMode::Live, std::nullopt}, (dir.path / "a.flac").string(),
                            std::nullopt, senders, threads);
    for (const auto& f : tone_frames(4, 0.05, 0.9f)) (void)senders.audio_output->send(f);
    auto joined = join_audio_output_writer("w", 1, senders, threads, std::nullopt);
    EXPECT_TRUE(joined.error);
    EXPECT_FALSE(finalize_dictation_audio("w", joined.result));
  }
  // A link at the target: it is replaced by the audio, not written through.
  for (const char* name : {"b.flac", "b.wav"}) {
    SCOPED_TRACE(name);
    const std::string target = (dir.path / name).string();
    fs::create_symlink(victim, target);
    // The target is already a link when the writer starts, but the writer works on the
    // intermediate, so the link first matters in the finalization.
    auto result = write_session_audio(target, tone_frames(40, 0.05, 0.9f));
    ASSERT_TRUE(result);
    auto out = finalize_dictation_audio("w", result);
    if (std::string(name) == "b.flac") {
      EXPECT_EQ(out, target);
      EXPECT_FALSE(fs::is_symlink(target));
      // 40 frames of 1024 samples: replacing the link lost no audio.
      EXPECT_EQ(flac_samples(target).size(), 40u * 1024);
    } else {
      // No WAV can be written there: the intermediate keeps the audio.
      EXPECT_FALSE(out);
      EXPECT_TRUE(fs::exists(*result->intermediate_path));
    }
  }
  // Checked once at the end, so it covers the intermediate link and both target links.
  EXPECT_EQ(file_bytes(victim), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
}

// ---- small pieces --------------------------------------------------------------------------

TEST(DictationConfigUpdates, FollowTheReplacementRules) {
  DictationPostProcessingSettings s{"sys", "user", "rev", LlmMode::Cleanup};
  // Without a mode the update is a patch: the given field changes and the absent ones keep their
  // values.
  apply_dictation_config_update(s, DictationConfigUpdate{"x", std::nullopt, std::nullopt, "u2", std::nullopt});
  EXPECT_EQ(s, (DictationPostProcessingSettings{"sys", "u2", "rev", LlmMode::Cleanup}));
  // With a mode the whole set is replaced: the absent fields are cleared and not kept, so the user
  // and revision texts are gone afterwards.
  apply_dictation_config_update(s, DictationConfigUpdate{"x", LlmMode::OpenUrl, "sys2", std::nullopt, std::nullopt});
  EXPECT_EQ(s, (DictationPostProcessingSettings{"sys2", std::nullopt, std::nullopt, LlmMode::OpenUrl}));
  EXPECT_EQ(format_optional_number(0.123), "0.12");
  EXPECT_EQ(format_optional_number(std::nullopt), "n/a");
}

TEST(DictationDiagnostics, GapBucketsAndSequenceJumps) {
  DictationCaptureDiagnostics d;
  // 480 samples at 48000 Hz make 10 ms, the spacing that on-time chunks would have. The arguments
  // after the size are the sequence number and the timestamp in nanoseconds.
  d.on_chunk(480, 0, 0, 48000);
  d.on_chunk(480, 1, 11'000'000, 48000);       // exactly 11 ms
  d.on_chunk(480, 2, 21'999'000, 48000);       // 10.999 ms
  d.on_chunk(480, 2, 22'000'000, 48000);       // repeated sequence
  d.on_chunk(480, 6, 2'000'000'000, 48000);    // three dropped, > 1 s
  // Gaps are sorted by whole milliseconds, with the fraction cut off: 11.000 ms counts as 11 and
  // falls into the 20 ms bucket, while 10.999 ms counts as 10 and joins the 0.001 ms gap in the 10
  // ms bucket.
  EXPECT_EQ(d.gap_le_20ms, 1u);
  EXPECT_EQ(d.gap_le_10ms, 2u);
  EXPECT_EQ(d.gap_gt_1000ms, 1u);
  EXPECT_EQ(d.out_of_order_count, 1u);
  // From sequence 2 to 6 the numbers 3, 4 and 5 are missing: 6 - 2 - 1 = 3.
  EXPECT_EQ(d.dropped_chunk_count, 3u);
  d.on_recreate(RecreateReason::StreamEof);
  // A new recorder numbers its chunks from the start again. With the old number forgotten, its
  // first chunk can't be counted as out of order.
  EXPECT_FALSE(d.last_sequence);

  LogCapture logs;
  DictationCaptureDiagnostics empty;
  log_capture_diagnostics_timeline(empty, DictationTimelineContext{"s", SessionMode::Replay}, "start");
  auto e = logs.find("Dictation capture diagnostics timeline");
  ASSERT_TRUE(e);
  // The field count is fixed: a field added to or taken from the timeline has to be changed here
  // too.
  EXPECT_EQ(e->fields.size(), 54u);
  // Values that were never measured are logged as "unknown" and not as 0, which could be read as a
  // real measurement.
  EXPECT_EQ(LogCapture::field(*e, "effective_input_sample_rate"), "unknown");
  EXPECT_EQ(LogCapture::field(*e, "snapshot_age_ns"), "unknown");
  EXPECT_EQ(LogCapture::field(*e, "snr_mean_db_proxy"), "unknown");
  EXPECT_EQ(LogCapture::field(*e, "session_mode"), "Replay");
  EXPECT_NE(dictation_audio_diagnostics_line("s", "stop", InferenceBackend::Local, {}, false).find("voiced_ratio=n/a"),
            std::string::npos);
}

TEST(DictationMicrophoneRecorder, RetriesTransientFailuresOnly) {
  // Fails the first `failures` calls with the given message and then succeeds, counting the calls.
  struct Flaky : test_support::FakeMicrophone {
    int failures = 0;
    std::string error = "device busy";
    int calls = 0;
    kavlo::Result<AudioTrackPtr> microphone_recorder_new(std::optional<std::string>) override {
      ++calls;
      if (calls <= failures) return kavlo::fail(error);
      return AudioTrackPtr(std::make_shared<ScriptedTrack>());
    }
  };
  LogCapture logs;
  Flaky two;
  two.failures = 2;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(create_mic_recorder(two, std::nullopt));
  // Lower bound for the two waits between three attempts, which shows that the retries are spaced
  // out.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(logs.count("retry_with_backoff: attempt failed"), 2u);
  EXPECT_EQ(logs.count("Successfully initialized MicrophoneRecorder"), 1u);
  // One line for three attempts, so it belongs to the whole request and not to a single try. A
  // request without a device name is logged as "None".
  EXPECT_EQ(logs.count("Creating microphone recorder with device: None"), 1u);

  // The counts below are for the second recorder alone.
  logs.clear();
  Flaky missing;
  missing.failures = 5;
  missing.error = "No input device available";
  auto r = create_mic_recorder(missing, std::string("usb"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No input device available");
  // Five failures are available but one call is made: the message decides that a missing device
  // isn't worth another try, unlike "device busy" above.
  EXPECT_EQ(missing.calls, 1);
  EXPECT_EQ(logs.count("retry_with_backoff: non-retryable attempt failed"), 1u);
}

}  // namespace
}  // namespace vantro::session_runtime
