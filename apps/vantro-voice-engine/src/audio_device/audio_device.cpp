/*
 * Holds the parts of the audio layer that do not depend on a backend: facts about sample formats,
 * the filter for input devices, and the process-wide host. The host is created on first use unless
 * set_host() has put another in place, and a mutex guards the pointer.
 */
#include "vantro/voice_engine/audio_device/audio_device.hpp"

#include <mutex>

namespace vantro::voice_engine::audio_device {

std::string_view sample_format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U24: return "U24";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
    case SampleFormat::DsdU8: return "DsdU8";
    case SampleFormat::DsdU16: return "DsdU16";
    case SampleFormat::DsdU32: return "DsdU32";
  }
  return "?";
}

size_t sample_format_bytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: case SampleFormat::U8: case SampleFormat::DsdU8: return 1;
    case SampleFormat::I16: case SampleFormat::U16: case SampleFormat::DsdU16: return 2;
    // 24-bit samples are counted in 4-byte containers, not packed into 3.
    case SampleFormat::I24: case SampleFormat::U24: case SampleFormat::I32: case SampleFormat::U32:
    case SampleFormat::F32: case SampleFormat::DsdU32: return 4;
    case SampleFormat::I64: case SampleFormat::U64: case SampleFormat::F64: return 8;
  }
  return 4;
}

bool is_dsd(SampleFormat f) {
  return f == SampleFormat::DsdU8 || f == SampleFormat::DsdU16 || f == SampleFormat::DsdU32;
}

kavlo::Result<std::vector<std::shared_ptr<Device>>> Host::input_devices() {
  auto all = devices();
  if (!all) return kavlo::fail(std::move(all.error()));
  std::vector<std::shared_ptr<Device>> out;
  for (auto& d : *all) {
    // A device whose formats cannot be read is skipped like one without any, so one bad device
    // does not fail the whole listing.
    auto ranges = d->supported_input_configs();
    if (ranges && !ranges->empty()) out.push_back(d);
  }
  return out;
}

namespace {
// Never destroyed: detached threads (keepalive) may still use them while the process exits.
std::mutex& g_mu = *new std::mutex;
std::shared_ptr<Host>& g_host = *new std::shared_ptr<Host>;
}  // namespace

std::shared_ptr<Host> shared_host() {
  std::lock_guard lk(g_mu);
  if (!g_host) g_host = portaudio_host();
  return g_host;
}
// The reference holds no ownership: it lives only as long as something else, such as g_host, keeps
// the host. Use shared_host() where set_host() may run meanwhile.
Host& host() { return *shared_host(); }
void set_host(std::shared_ptr<Host> h) {
  std::lock_guard lk(g_mu);
  // After a null pointer is set, the next shared_host() creates the PortAudio host again.
  g_host = std::move(h);
}

}  // namespace vantro::voice_engine::audio_device
