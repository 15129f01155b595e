/*
 * Runs the plugin audio track against a small TCP server on the loopback address. FakePlugin
 * accepts one connection on a thread of its own, reads the hello, sends a scripted answer and then
 * scripted frames, while the test thread opens the track and receives chunks. The tests cover the
 * configuration checks, the handshake, frame lengths and offsets, the end marker and the two
 * deadlines.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "kavlo/testing/log_capture.hpp"
#include "vantro/voice_engine/record/plugin.hpp"

using namespace vantro::voice_engine::record;
using namespace std::chrono_literals;

namespace {

const std::string kToken(64, 'a');

// A plugin on 127.0.0.1 that accepts one connection, reads the hello line,
// answers, and then sends what the test scripts.
class FakePlugin {
 public:
  FakePlugin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, so the system picks a free one and getsockname reads it back. Since
    // the socket listens before the constructor returns, a client can connect before serve() has
    // reached accept.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~FakePlugin() {
    // The thread uses both descriptors, so it is joined before they are closed. A plugin that was
    // told to serve must therefore be connected to, or accept() keeps the join waiting.
    if (t_.joinable()) t_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  // Runs `script` on the accepted connection after the handshake.
  void serve(std::string answer, std::function<void(FakePlugin&)> script) {
    t_ = std::thread([this, answer, script] {
      conn_ = ::accept(fd_, nullptr, nullptr);
      std::string line;
      char c;
      int newlines = 0;
      // The hello is two lines, the greeting and the token. Reading one byte at a time stops right
      // after the second newline, and hello is stored before the answer goes out, so a test that
      // has its answer can read it.
      while (newlines < 2 && ::recv(conn_, &c, 1, 0) == 1) {
        line.push_back(c);
        if (c == '\n') ++newlines;
      }
      hello = line;
      send_raw(answer);
      if (script) script(*this);
    });
  }
  // MSG_NOSIGNAL, because a client that has already given up would otherwise end the test process
  // with SIGPIPE.
  void send_raw(const std::string& bytes) { ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Writes a length of 4 bytes, an offset of 8 and the samples, low byte first. The length leaves
  // itself out: 160 samples give 8 + 320 = 328. A given length replaces it without changing what
  // is sent after, to form bad frames.
  void send_frame(uint64_t offset, const std::vector<int16_t>& samples, std::optional<uint32_t> length = {}) {
    std::string f;
    uint32_t len = length.value_or(uint32_t(8 + 2 * samples.size()));
    for (int i = 0; i < 4; ++i) f.push_back(char(len >> (8 * i)));
    for (int i = 0; i < 8; ++i) f.push_back(char(offset >> (8 * i)));
    for (int16_t s : samples) {
      f.push_back(char(uint16_t(s) & 0xff));
      f.push_back(char(uint16_t(s) >> 8));
    }
    send_raw(f);
  }
  void send_end() { send_raw(std::string(4, '\0')); }
  void close_conn() { ::shutdown(conn_, SHUT_RDWR); }

  uint16_t port = 0;
  std::string hello;

 private:
  int fd_ = -1;
  int conn_ = -1;
  std::thread t_;
};

PluginAudioInput input(uint16_t port, uint32_t rate = 16000) { return {port, rate, kToken}; }

}  // namespace

TEST(PluginAudio, InvalidConfigurationIsRefusedBeforeConnecting) {
  std::string upper = kToken;
  upper[10] = 'A';
  PluginAudioInput cases[] = {
      {0, 16000, kToken}, {1, 22050, kToken}, {1, 16000, upper}, {1, 16000, kToken.substr(1)}};
  for (const auto& c : cases) {
    auto r = open_plugin_audio_track(c, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Invalid plugin audio configuration");
  }
}

TEST(PluginAudio, HandshakeStreamsFramesWithTimestampsAndEnds) {
  kavlo::testing::LogCapture logs;
  FakePlugin p;
  p.serve("OK1\n", [](FakePlugin& s) {
    std::vector<int16_t> frame(160, 16384);
    for (uint64_t i = 0; i < 3; ++i) s.send_frame(i * 160, frame);
    s.send_frame(480, std::vector<int16_t>(1600, -32768));  // the largest valid frame: L = 3208
    s.send_end();
  });
  const uint64_t base = 5'000'000'000ull;
  auto t = open_plugin_audio_track(input(p.port), base);
  ASSERT_TRUE(t) << t.error().display();
  for (uint64_t i = 0; i < 3; ++i) {
    auto c = i == 0 ? (*t)->recv_first_chunk() : (*t)->recv_chunk();
    ASSERT_TRUE(c && c->has_value()) << (c ? "" : c.error().display());
    EXPECT_EQ((*c)->index, i);
    EXPECT_EQ((*c)->timestamp_ns, base + i * 10'000'000);
    EXPECT_EQ((*c)->samples.size(), 160u);
    EXPECT_FLOAT_EQ((*c)->samples[0], 0.5f);
    EXPECT_EQ((*c)->sample_rate, 16000u);
  }
  auto big = (*t)->recv_chunk();
  ASSERT_TRUE(big && big->has_value());
  EXPECT_FLOAT_EQ((*big)->samples[0], -1.0f);
  auto end = (*t)->recv_chunk();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
  EXPECT_FALSE((*t)->recv_chunk()->has_value());  // stays ended without touching the socket
  EXPECT_FALSE((*t)->backlog());
  EXPECT_EQ(p.hello, std::string(kPluginHelloLine) + kToken + "\n");
  EXPECT_FALSE(logs.mentions(kToken));
}

TEST(PluginAudio, HandshakeAnswersOtherThanOk1AreRejected) {
  for (const char* answer : {"OK2\n", "OK1 ", "NO!\n"}) {
    FakePlugin p;
    p.serve(answer, nullptr);
    auto t = open_plugin_audio_track(input(p.port), 0);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().display(), "Plugin audio handshake rejected");
    EXPECT_EQ(t.error().display().find(kToken), std::string::npos);
  }
}

TEST(PluginAudio, InvalidFramesAndOffsetGaps) {
  // In order: 1601 samples, one over the limit; a length of 9, half a sample; a length of 8, no
  // samples; a first offset that is not 0; a connection closed after the handshake. The track
  // opens in each case and the error comes with the first receive.
  struct Case {
    std::function<void(FakePlugin&)> script;
    std::string expected;
  } cases[] = {
      {[](FakePlugin& s) { s.send_frame(0, std::vector<int16_t>(1601, 0)); }, "Invalid plugin audio frame"},
      {[](FakePlugin& s) { s.send_frame(0, {}, 9); }, "Invalid plugin audio frame"},
      {[](FakePlugin& s) { s.send_frame(0, {}, 8); }, "Invalid plugin audio frame"},
      {[](FakePlugin& s) { s.send_frame(1600, std::vector<int16_t>(160, 0)); },
       "Plugin audio sample offset is discontinuous"},
      {[](FakePlugin& s) { s.close_conn(); }, "Plugin audio connection failed: failed to fill whole buffer"},
  };
  for (auto& c : cases) {
    FakePlugin p;
    p.serve("OK1\n", c.script);
    auto t = open_plugin_audio_track(input(p.port), 0);
    ASSERT_TRUE(t);
    auto r = (*t)->recv_chunk();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.expected);
  }
}

TEST(PluginAudio, SilentPluginHitsTheFrameDeadlineAndStopArmsAShortOne) {
  FakePlugin p;
  // The script ends after one frame but the connection stays open until the destructor, so the
  // client meets silence and not a closed socket.
  p.serve("OK1\n", [](FakePlugin& s) { s.send_frame(0, std::vector<int16_t>(160, 0)); });
  auto t = open_plugin_audio_track(input(p.port), 0);
  ASSERT_TRUE(t);
  ASSERT_TRUE((*t)->recv_chunk());
  auto t0 = std::chrono::steady_clock::now();
  auto r = (*t)->recv_chunk();
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Plugin audio connection failed: Plugin audio frame deadline exceeded");
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 3s);

  (*t)->stop();
  t0 = std::chrono::steady_clock::now();
  r = (*t)->recv_chunk();
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);  // the frame deadline is 2 s
  std::this_thread::sleep_for(50ms);
  r = (*t)->recv_chunk();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Plugin audio did not finish before the stop deadline");
}

TEST(PluginAudio, ConnectionRefusedIsAnIoError) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  ::close(fd);  // nothing listens on this port now
  auto t = open_plugin_audio_track(input(ntohs(a.sin_port)), 0);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().code(), kPluginIoCode);
  // A match at position 0 makes this a prefix check; the system's own text follows it.
  EXPECT_EQ(t.error().display().rfind("Plugin audio connection failed: connect:", 0), 0u);
}

// The limit is a tenth of a second: 8 + 2 * 1600 = 3208 at 16000 Hz and 8 + 2 * 4800 = 9608 at
// 48000 Hz. A length of 10 is one sample, and 11 would leave half of one.
TEST(PluginAudio, FrameLengthLimits) {
  EXPECT_TRUE(plugin_frame_length_valid(3208, 16000));
  EXPECT_FALSE(plugin_frame_length_valid(3210, 16000));
  EXPECT_TRUE(plugin_frame_length_valid(10, 8000));
  EXPECT_FALSE(plugin_frame_length_valid(11, 48000));
  EXPECT_TRUE(plugin_frame_length_valid(9608, 48000));
}
