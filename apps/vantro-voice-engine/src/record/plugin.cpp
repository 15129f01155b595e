/*
 * Receives audio from a plugin over a loopback TCP connection and turns it into AudioChunks.
 * Opening validates the settings, connects, sends a hello line with the token and waits for a
 * four-byte answer; only then does a PluginAudioTrack take over the socket. Each frame is a
 * four-byte length, an eight-byte sample offset and 16-bit samples, all little-endian, and a
 * length of zero ends the track. The track counts the samples received, and that count must match
 * the offset of the next frame. Reads run against a deadline, so a silent peer cannot block the
 * caller for good.
 */
#include "vantro/voice_engine/record/plugin.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "kavlo/platform/host_clock.hpp"
#include "vantro/voice_engine/audio_device/audio_device.hpp"

namespace vantro::voice_engine::record {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kIoTimeout = std::chrono::seconds(2);

// Gives every I/O failure the same outer message and code, and puts the detail in the cause.
kavlo::Error io_error(std::string what) {
  return kavlo::Error("Plugin audio connection failed", kPluginIoCode).caused_by(kavlo::Error(std::move(what)));
}
// Reads errno, so it must be called before anything else can change it.
kavlo::Error errno_error(const char* what) { return io_error(fmt::format("{}: {}", what, std::strerror(errno))); }

// Raises the value to at least one microsecond, because a zero timeval means no time-out at all to
// the socket. The rest is split into seconds and microseconds: 1,500,000 becomes 1 and 500,000.
void set_timeout(int fd, int opt, std::chrono::microseconds t) {
  if (t < std::chrono::microseconds(1)) t = std::chrono::microseconds(1);
  timeval tv{};
  tv.tv_sec = time_t(t.count() / 1'000'000);
  tv.tv_usec = suseconds_t(t.count() % 1'000'000);
  (void)setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

// Reads exactly n bytes before the deadline, shortening the receive time-out
// to the time left before each read.
kavlo::Status read_exact_before_deadline(int fd, void* buf, size_t n, Clock::time_point deadline) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < n) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return kavlo::fail(io_error("Plugin audio frame deadline exceeded"));
    set_timeout(fd, SO_RCVTIMEO, left);
    ssize_t r = ::recv(fd, p + got, n - got, 0);
    // Zero bytes means that the peer closed the connection before the requested bytes had arrived.
    if (r == 0) return kavlo::fail(io_error("failed to fill whole buffer"));
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;  // the deadline decides
      return kavlo::fail(errno_error("recv"));
    }
    got += size_t(r);
  }
  return {};
}

// Accepts exactly 64 lowercase hexadecimal digits, so uppercase letters are refused. This also
// keeps line breaks out of the hello line, which ends with one.
bool valid_token(const std::string& t) {
  if (t.size() != 64) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Builds the value byte by byte, lowest first, so the result depends on neither the host's byte
// order nor the buffer's alignment. The bytes 0x34 0x12 give 0x1234.
template <typename T>
T le(const uint8_t* b) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= T(b[i]) << (8 * i);
  return v;
}

}  // namespace

// The length counts the eight offset bytes plus the samples at two bytes each, so it must be even
// and at least 10, which is one sample. The upper limit is a tenth of a second of audio: at 48000
// Hz that is 4800 samples, or 9600 + 8 = 9608 bytes.
bool plugin_frame_length_valid(uint32_t length, uint32_t sample_rate) {
  return length % 2 == 0 && length >= 10 && uint64_t(length) <= uint64_t(sample_rate / 5) + 8;
}

// Takes ownership of the connected socket, which the destructor closes.
PluginAudioTrack::PluginAudioTrack(int fd, uint32_t sample_rate, uint64_t time_base_ns)
    : fd_(fd), sample_rate_(sample_rate), time_base_ns_(time_base_ns) {}

PluginAudioTrack::~PluginAudioTrack() {
  if (fd_ >= 0) ::close(fd_);
}

// Leaves the socket open and gives the plugin 300 ms to send its remaining frames and the end
// marker, which recv_chunk() still delivers. Calling it again moves the deadline.
void PluginAudioTrack::stop() {
  stop_deadline_ = Clock::now() + std::chrono::milliseconds(300);
  set_timeout(fd_, SO_RCVTIMEO, std::chrono::milliseconds(100));
}

RecvResult PluginAudioTrack::recv_chunk() {
  if (ended_) return std::optional<AudioChunk>();
  // One deadline covers the length, offset and samples of a frame together, so a peer that sends a
  // few bytes at a time cannot stretch it. After stop(), successive calls share the same stop
  // deadline.
  Clock::time_point deadline;
  if (stop_deadline_) {
    if (Clock::now() >= *stop_deadline_)
      return std::unexpected(TrackError(kavlo::Error("Plugin audio did not finish before the stop deadline")));
    deadline = *stop_deadline_;
  } else {
    deadline = Clock::now() + kIoTimeout;
  }
  uint8_t head[4];
  if (auto s = read_exact_before_deadline(fd_, head, 4, deadline); !s) return std::unexpected(TrackError(s.error()));
  uint32_t len = le<uint32_t>(head);
  if (len == 0) {
    // Remembered so that later calls report the end without reading the socket again.
    ended_ = true;
    return std::optional<AudioChunk>();
  }
  // Checked before the buffer is allocated, which bounds its size and ensures that len - 8 below
  // cannot wrap.
  if (!plugin_frame_length_valid(len, sample_rate_))
    return std::unexpected(TrackError(kavlo::Error("Invalid plugin audio frame", kPluginInvalidFrameCode)));
  uint8_t off[8];
  if (auto s = read_exact_before_deadline(fd_, off, 8, deadline); !s) return std::unexpected(TrackError(s.error()));
  uint64_t offset = le<uint64_t>(off);
  // After a first frame of 480 samples at offset 0, the next must carry offset 480. A gap or a
  // repeat is an error and is not patched over.
  if (offset != next_offset_)
    return std::unexpected(
        TrackError(kavlo::Error("Plugin audio sample offset is discontinuous", kPluginDiscontinuousCode)));
  std::vector<uint8_t> bytes(len - 8);
  if (auto s = read_exact_before_deadline(fd_, bytes.data(), bytes.size(), deadline); !s)
    return std::unexpected(TrackError(s.error()));
  size_t n = bytes.size() / 2;
  AudioChunk chunk;
  chunk.samples.resize(n);
  // Reinterprets the 16 bits as signed and scales them to the range from -1 up to just below 1:
  // -32768 becomes -1.0 and 16384 becomes 0.5.
  for (size_t i = 0; i < n; ++i) chunk.samples[i] = float(int16_t(le<uint16_t>(&bytes[2 * i]))) * (1.0f / 32768.0f);
  if (next_offset_ + n < next_offset_)
    return std::unexpected(TrackError(kavlo::Error("Invalid plugin audio frame", kPluginInvalidFrameCode)));
  next_offset_ += n;
  // Works from the total offset, not from summed chunk lengths, so rounding does not build up.
  // Offset 480 at 48000 Hz gives 10,000,000 ns. The product needs 128 bits because it can pass 64
  // bits long before the resulting time does.
  unsigned __int128 q = (unsigned __int128)offset * 1'000'000'000u / sample_rate_;
  unsigned __int128 ts = q + time_base_ns_;
  if (q > UINT64_MAX || ts > UINT64_MAX)
    return std::unexpected(TrackError(kavlo::Error("Plugin audio timestamp overflow")));
  chunk.index = index_++;
  chunk.timestamp_ns = uint64_t(ts);
  chunk.sample_rate = sample_rate_;
  return std::optional<AudioChunk>(std::move(chunk));
}

kavlo::Result<std::unique_ptr<PluginAudioTrack>> open_plugin_audio_track(const PluginAudioInput& in,
                                                                        uint64_t time_base_ns) {
  static constexpr uint32_t kRates[] = {8000, 16000, 24000, 44100, 48000};
  bool rate_ok = false;
  for (uint32_t r : kRates) rate_ok = rate_ok || r == in.sample_rate;
  // The token stays out of every message.
  if (in.port == 0 || !rate_ok || !valid_token(in.token)) return kavlo::fail("Invalid plugin audio configuration");

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kavlo::fail(errno_error("socket"));
  // Closes the socket on each failure after it was created. The error argument is built before the
  // call, so close() cannot disturb the errno it reports.
  auto fail_closed = [&](kavlo::Error e) {
    ::close(fd);
    return kavlo::fail(std::move(e));
  };

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(in.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting without blocking lets poll() limit the wait. The original flags are restored
  // afterwards, so that later reads and writes block up to their socket time-outs.
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return fail_closed(errno_error("connect"));
    pollfd pfd{fd, POLLOUT, 0};
    int pr;
    do pr = ::poll(&pfd, 1, 2000);
    while (pr < 0 && errno == EINTR);
    if (pr == 0) return fail_closed(io_error("connection timed out"));
    if (pr < 0) return fail_closed(errno_error("poll"));
    // A writable socket only shows that the connection attempt is over. SO_ERROR tells whether it
    // succeeded, and its value is copied to errno so that errno_error() can describe it.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) {
      errno = soerr;
      return fail_closed(errno_error("connect"));
    }
  }
  fcntl(fd, F_SETFL, flags);
  set_timeout(fd, SO_RCVTIMEO, kIoTimeout);
  set_timeout(fd, SO_SNDTIMEO, kIoTimeout);

  std::string hello;
  hello.append(kPluginHelloLine);
  hello.append(in.token);
  hello.push_back('\n');
  // send() may accept only part of the line, so the loop continues from the bytes already sent.
  // MSG_NOSIGNAL turns a closed connection into an error return where SIGPIPE could end the
  // process.
  size_t sent = 0;
  while (sent < hello.size()) {
    ssize_t r = ::send(fd, hello.data() + sent, hello.size() - sent, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail_closed(errno_error("send"));
    }
    sent += size_t(r);
  }
  char answer[4];
  if (auto s = read_exact_before_deadline(fd, answer, 4, Clock::now() + kIoTimeout); !s)
    return fail_closed(std::move(s.error()));
  if (std::string_view(answer, 4) != kPluginHandshakeAnswer)
    return fail_closed(kavlo::Error("Plugin audio handshake rejected"));
  return std::make_unique<PluginAudioTrack>(fd, in.sample_rate, time_base_ns);
}

// Uses the current host clock as the time of sample zero. It is read before the connection is
// made, so connecting and the handshake do not shift it.
kavlo::Result<std::unique_ptr<PluginAudioTrack>> open_plugin_audio_track(const PluginAudioInput& input) {
  return open_plugin_audio_track(input, kavlo::platform::host_clock_nanos());
}

}  // namespace vantro::voice_engine::record
