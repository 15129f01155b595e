/*
 * Tests the two ends of the packet path. The decoder tests pass format flags, bit depth, raw bytes
 * and buffer geometry straight to decode_system_buffers and compare the mono samples or the error
 * that comes back. The IOProc tests call the audio callback by hand through IoProcFixture and read
 * the packets it puts on a channel, including their indices and time stamps. Neither group needs
 * an audio device.
 */
#include "kavlo/desktop/record/system/decode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "kavlo/desktop/record/system/ioproc.hpp"
#include "kavlo/testing/log_capture.hpp"
#include "scripted_hal.hpp"

namespace kavlo::desktop::record::system {
namespace {

using testing::raw_bytes;
using G = AudioBufferGeometry;
using E = BufferLayoutError;

constexpr uint32_t kFloat = ca::kAudioFormatFlagIsFloat | ca::kAudioFormatFlagIsPacked;
constexpr uint32_t kSigned = ca::kAudioFormatFlagIsSignedInteger | ca::kAudioFormatFlagIsPacked;

// Feeds one signal in two layouts. Interleaved, 512 frames of two 4-byte floats fill one buffer of
// 4096 bytes; split, each channel has a buffer of 2048 bytes. The mono value is the mean of the
// channels: frame 256 gives (0.5 - 0.5) / 2 = 0.
TEST(DecodeTest, StereoInterleavedAndSplitBuffersMixToTheSameMono) {
  std::vector<float> interleaved;
  std::vector<float> left, right;
  for (int k = 0; k < 512; ++k) {
    left.push_back(float(k) / 512.0f);
    right.push_back(-0.5f);
    interleaved.push_back(left.back());
    interleaved.push_back(right.back());
  }
  auto stereo = decode_system_buffers(kFloat, 32, raw_bytes(interleaved), {G{2, 4096}});
  ASSERT_TRUE(stereo.has_value());
  ASSERT_EQ(stereo->size(), 512u);
  for (int k = 0; k < 512; ++k) EXPECT_FLOAT_EQ((*stereo)[k], (left[k] + right[k]) / 2);

  // The payload holds the buffers back to back in geometry order, so the whole left channel comes
  // before the right one.
  auto bytes = raw_bytes(left);
  auto r = raw_bytes(right);
  bytes.insert(bytes.end(), r.begin(), r.end());
  auto split = decode_system_buffers(kFloat, 32, bytes, {G{1, 2048}, G{1, 2048}});
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(*split, *stereo);
}

// Integer samples are divided by 2^(bits - 1), so the lowest value gives exactly -1 and the
// highest stays just below 1. In 16 bits, 16384 / 32768 = 0.5. In 24 bits, the bytes 00 00 40 read
// little-endian are 4194304, and 4194304 / 8388608 is 0.5 again.
TEST(DecodeTest, SampleFormats) {
  struct Case {
    const char* name;
    uint32_t flags, bits;
    std::vector<uint8_t> bytes;
    std::vector<float> expected;
  };
  auto i16 = [](std::vector<int16_t> v) { return raw_bytes(v); };
  auto i32 = [](std::vector<int32_t> v) { return raw_bytes(v); };
  auto f64 = [](std::vector<double> v) { return raw_bytes(v); };
  const std::vector<Case> cases = {
      {"i16", kSigned, 16, i16({-32768, 16384, 0, 32767}), {-1.0f, 0.5f, 0.0f, 32767.0f / 32768.0f}},
      {"i24 packed little-endian", kSigned, 24, {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0x00, 0x00, 0x40},
       {8388607.0f / 8388608.0f, -1.0f, 0.5f}},
      {"i32", kSigned, 32, i32({std::numeric_limits<int32_t>::min(), 1 << 30}), {-1.0f, 0.5f}},
      {"f64 rounded to single", kFloat, 64, f64({0.1, -0.75}), {0.1f, -0.75f}},
      {"float flag wins over signed", kFloat | kSigned, 32, raw_bytes(std::vector<float>{0.125f}), {0.125f}},
      {"big-endian flag not looked at", kSigned | ca::kAudioFormatFlagIsBigEndian, 16, i16({16384}), {0.5f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One mono buffer covers all the bytes, so each sample comes out unmixed and can be compared
    // exactly.
    auto out = decode_system_buffers(c.flags, c.bits, c.bytes, {G{1, uint32_t(c.bytes.size())}});
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(*out, c.expected);
  }
}

// Eight bytes in one channel make whole samples at 8, 16, 32 and 64 bits, so the layout is valid
// in each case and only the flags and depth can cause the refusal.
TEST(DecodeTest, UnsupportedFormatsLogOnce) {
  struct Case {
    uint32_t flags, bits;
  };
  for (auto c : {Case{kSigned, 8}, Case{ca::kAudioFormatFlagIsPacked, 32}, Case{kFloat, 16}, Case{kSigned, 64}}) {
    SCOPED_TRACE(::testing::Message() << c.flags << "/" << c.bits);
    // A new capture per case shows that each failing call logs its own record, not just the first
    // one in the process.
    kavlo::testing::LogCapture logs;
    auto out = decode_system_buffers(c.flags, c.bits, std::vector<uint8_t>(8), {G{1, 8}});
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().unsupported_format());
    EXPECT_EQ(out.error().to_error().message(), "Unsupported audio format");
    ASSERT_EQ(logs.events().size(), 1u);
    const auto e = logs.events()[0];
    EXPECT_EQ(e.message, "Unsupported audio format");
    EXPECT_EQ(e.target, kDecodeTarget);
    EXPECT_EQ(kavlo::testing::LogCapture::field(e, "bits_per_channel"), std::to_string(c.bits));
    EXPECT_EQ(kavlo::testing::LogCapture::field(e, "error_type"), "unsupported_audio_format");
  }
}

// Each case breaks a layout rule. A stereo float frame takes 8 bytes, so 12 bytes are a frame and
// a half, while 4096 and 2048 bytes are 512 and 256 frames. The buffer lengths must add up to the
// payload exactly. The partial-frame case claims 20 of 24 bytes, which shows that a bad buffer is
// reported ahead of a wrong total.
TEST(DecodeTest, BufferLayoutErrors) {
  struct Case {
    const char* name;
    size_t bytes;
    std::vector<G> geometry;
    E expected;
    // Null where the text is not checked.
    const char* display;
  };
  const std::vector<Case> cases = {
      {"no buffers", 16, {}, E::missing_buffers(), "Invalid system audio buffer layout: MissingBuffers"},
      {"no channels", 16, {G{0, 16}}, E::invalid_buffer(0, 0, 16),
       "Invalid system audio buffer layout: InvalidBuffer { index: 0, channels: 0, byte_len: 16 }"},
      {"no bytes", 16, {G{2, 16}, G{2, 0}}, E::invalid_buffer(1, 2, 0), nullptr},
      {"partial frame", 24, {G{2, 8}, G{2, 12}}, E::invalid_buffer(1, 2, 12), nullptr},
      {"frame counts differ", 4096 + 2048, {G{2, 4096}, G{2, 2048}}, E::frame_count_mismatch(1, 512, 256),
       "Invalid system audio buffer layout: FrameCountMismatch { index: 1, expected: 512, actual: 256 }"},
      {"more claimed than held", 16, {G{2, 16}, G{2, 16}}, E::payload_length_mismatch(),
       "Invalid system audio buffer layout: PayloadLengthMismatch"},
      {"fewer claimed than held", 32, {G{2, 16}}, E::payload_length_mismatch(), nullptr},
      {"trailing partial sample", 18, {G{2, 16}}, E::payload_length_mismatch(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kavlo::testing::LogCapture logs;
    auto out = decode_system_buffers(kFloat, 32, std::vector<uint8_t>(c.bytes), c.geometry);
    ASSERT_FALSE(out.has_value());
    ASSERT_NE(out.error().layout(), nullptr);
    EXPECT_EQ(*out.error().layout(), c.expected);
    if (c.display) EXPECT_EQ(out.error().display(), c.display);
    EXPECT_TRUE(logs.events().empty()) << "layout errors are not logged by the decoder";
  }
}

// ---- the IOProc ---------------------------------------------------------------

struct IoProcFixture {
  // The two numbers form the host clock's timebase; 1/1 makes a tick equal a nanosecond. The
  // callback is handed the address of a shared_ptr, so client must stay alive for as long as calls
  // are made.
  IoProcFixture(uint32_t numer = 1, uint32_t denom = 1) {
    auto [tx, r] = kavlo::make_channel<IoProcMessage>(kChunkChannelUnbounded);
    rx = std::move(r);
    shared = std::make_shared<IoProcShared>(tx, numer, denom);
    client = std::make_unique<std::shared_ptr<IoProcShared>>(shared);
  }
  // Runs the callback on the test's own thread, with no output buffers and no output time stamp.
  // The fixed time stamp now has host time 2, which the packet is expected to repeat.
  ca::OSStatus call(std::vector<ca::AudioBuffer> buffers, const ca::AudioTimeStamp* input = nullptr,
                    bool null_list = false) {
    ca::AudioBufferList list{uint32_t(buffers.size()), buffers.data()};
    ca::AudioTimeStamp now{1.0, 2, 3.0, 0, 7};
    return system_audio_ioproc(1, &now, null_list ? nullptr : &list, input, nullptr, nullptr, client.get());
  }
  // Does not wait: an empty channel gives nullopt. A message of another kind makes std::get throw,
  // which fails the test.
  std::optional<IoProcPacket> take() {
    auto m = rx.try_recv();
    if (!m) return std::nullopt;
    return std::get<IoProcPacket>(*m);
  }
  kavlo::Receiver<IoProcMessage> rx;
  std::shared_ptr<IoProcShared> shared;
  std::unique_ptr<std::shared_ptr<IoProcShared>> client;
};

// Of four buffers two are dropped, one for its zero length and one for its null pointer.
// buffer_count still says 4, while geometry and bytes cover the kept ones: 16 + 8 = 24 bytes, with
// the second buffer starting at byte 16.
TEST(IoProcTest, CopiesNonEmptyBuffersAndTimeStamps) {
  IoProcFixture f(125, 3);
  std::vector<uint8_t> a(16, 1), b(8, 2), empty_data(4, 9);
  ca::AudioTimeStamp input{4800.0, 3000, 1.0001, 0, testing::kAllTimesValid};
  ASSERT_EQ(f.call({{2, 16, a.data()}, {1, 0, empty_data.data()}, {1, 4, nullptr}, {1, 8, b.data()}}, &input), 0);
  auto p = f.take();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->buffer_count, 4u);
  EXPECT_THAT(p->geometry, ::testing::ElementsAre(G{2, 16}, G{1, 8}));
  EXPECT_EQ(p->bytes.size(), 24u);
  EXPECT_EQ(p->bytes[0], 1);
  EXPECT_EQ(p->bytes[16], 2);
  EXPECT_EQ(p->index, 0u);
  EXPECT_EQ(p->input_host_time, 3000u);
  // 3000 ticks * 125 / 3 = 125000 ns.
  EXPECT_EQ(p->host_time_ns, 125000u);
  EXPECT_EQ(p->input_sample_time, 4800.0);
  EXPECT_EQ(p->input_rate_scalar, 1.0001);
  EXPECT_EQ(p->input_flags, 7u);
  EXPECT_EQ(p->now_host_time, 2u);
  EXPECT_EQ(p->output_flags, 0u) << "a missing time stamp gives zeros";
  EXPECT_EQ((G{2, 4096}).debug(), "AudioBufferGeometry { channels: 2, byte_len: 4096 }");
}

// An index is used up only when there is something to send, so the first and last deliveries get 0
// and 1 although four calls lie between them.
TEST(IoProcTest, SkippedDeliveriesDoNotAdvanceTheIndex) {
  IoProcFixture f;
  std::vector<uint8_t> a(8, 1);
  f.call({{1, 8, a.data()}});
  f.call({{1, 0, a.data()}, {1, 8, nullptr}});  // all empty or null
  f.call({});                                   // no buffers
  f.call({{1, 8, a.data()}}, nullptr, /*null_list=*/true);
  // With no client data there is no shared state to reach; the callback has to notice this before
  // using the pointer and still return 0.
  EXPECT_EQ(system_audio_ioproc(1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  f.call({{1, 8, a.data()}});
  EXPECT_EQ(f.take()->index, 0u);
  EXPECT_EQ(f.take()->index, 1u);
  EXPECT_FALSE(f.take());

  // The same flag that TapSession::teardown raises.
  f.shared->stopped.store(true);
  f.call({{1, 8, a.data()}});
  EXPECT_FALSE(f.take()) << "nothing is sent after stop";
}

// 24,000,000 ticks * 125 / 3 is one second. For the large value the product with 125 exceeds 64
// bits, so it is held at the maximum and then divided by 3; wrapping would yield a time far too
// early. A 0/0 timebase becomes 1/1, which rules out a division by zero.
TEST(IoProcTest, HostTimeConversionSaturatesInsteadOfWrapping) {
  EXPECT_EQ(host_time_to_nanos(24'000'000, 125, 3), 1'000'000'000u);
  const uint64_t big = std::numeric_limits<uint64_t>::max() / 100;
  EXPECT_EQ(host_time_to_nanos(big, 125, 3), std::numeric_limits<uint64_t>::max() / 3);
  IoProcShared zero_denominator(kavlo::Sender<IoProcMessage>(), 0, 0);
  EXPECT_EQ(zero_denominator.timebase_numer, 1u);
  EXPECT_EQ(zero_denominator.timebase_denom, 1u);
}

// Replacing the receiver closes the channel. The callback still reports success, and the index
// moves on to 1 although the packet is lost.
TEST(IoProcTest, ClosedChannelDropsThePacket) {
  IoProcFixture f;
  f.rx = kavlo::Receiver<IoProcMessage>();
  std::vector<uint8_t> a(8, 1);
  EXPECT_EQ(f.call({{1, 8, a.data()}}), 0);
  EXPECT_EQ(f.shared->next_index.load(), 1u);
}

}  // namespace
}  // namespace kavlo::desktop::record::system
