// Audio from a local plugin process over a loopback TCP connection.
//
// Wire format (little-endian): the addon sends kPluginHelloLine, the 64-hex
// token and "\n"; the plugin answers "OK1\n" and then sends frames
// {u32 length L, u64 sample offset, L-8 bytes of mono s16 PCM}; L = 0 ends
// the stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kavlo/base/error.hpp"
#include "vantro/voice_engine/record/audio_track.hpp"

namespace vantro::voice_engine::record {

// The hello line of the plugin protocol; every peer of it uses this constant.
inline constexpr std::string_view kPluginHelloLine = "ZUQ1\n";
inline constexpr std::string_view kPluginHandshakeAnswer = "OK1\n";

struct PluginAudioInput {
  uint16_t port = 0;
  uint32_t sample_rate = 0;
  std::string token;
};

// Error codes of PluginAudioError's variants.
inline constexpr const char* kPluginIoCode = "plugin_audio_io";                    // "Plugin audio connection failed: {}"
inline constexpr const char* kPluginInvalidFrameCode = "plugin_audio_invalid_frame";  // "Invalid plugin audio frame"
inline constexpr const char* kPluginDiscontinuousCode = "plugin_audio_discontinuous";

class PluginAudioTrack final : public AudioTrack {
 public:
  PluginAudioTrack(int fd, uint32_t sample_rate, uint64_t time_base_ns);
  ~PluginAudioTrack() override;
  PluginAudioTrack(const PluginAudioTrack&) = delete;
  PluginAudioTrack& operator=(const PluginAudioTrack&) = delete;

  RecvResult recv_first_chunk() override { return recv_chunk(); }
  RecvResult recv_chunk() override;
  void stop() override;
  std::optional<AudioTrackBacklog> backlog() override { return std::nullopt; }

 private:
  int fd_;
  uint32_t sample_rate_;
  uint64_t time_base_ns_;
  std::optional<std::chrono::steady_clock::time_point> stop_deadline_;
  uint64_t next_offset_ = 0;
  uint64_t index_ = 0;
  bool ended_ = false;
};

// Checks the input, connects to 127.0.0.1:port, performs the hello exchange
// and returns the track. `time_base_ns` is the host clock read before opening.
kavlo::Result<std::unique_ptr<PluginAudioTrack>> open_plugin_audio_track(const PluginAudioInput& input,
                                                                        uint64_t time_base_ns);
// Same, reading the host clock itself.
kavlo::Result<std::unique_ptr<PluginAudioTrack>> open_plugin_audio_track(const PluginAudioInput& input);

// True when the frame length is valid for the rate.
bool plugin_frame_length_valid(uint32_t length, uint32_t sample_rate);

}  // namespace vantro::voice_engine::record
