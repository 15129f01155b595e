#include "kavlo/desktop/record/device_monitor.hpp"

#include <mutex>

#include "kavlo/base/log.hpp"
#include "vantro/voice_engine/record/keepalive.hpp"
#include "vantro/voice_engine/record/microphone.hpp"

namespace kavlo::desktop::record::device_monitor {

namespace ca = kavlo::platform::coreaudio;
namespace ve = vantro::voice_engine::record;

ca::OSStatus audio_device_change_listener(ca::AudioObjectID, uint32_t, const ca::AudioObjectPropertyAddress*, void*) {
  KLOG_INFO(kTarget, "Audio device list changed, refreshing microphone config cache");
  ve::warm_up_microphone_device_cache();
  ve::notify_mic_keepalive_topology_changed();
  return ca::kAudioHardwareNoError;
}

namespace {
std::mutex g_start_mu;
bool g_started = false;
}  // namespace

void start_device_monitor() {
  std::lock_guard lock(g_start_mu);
  if (g_started) return;
  g_started = true;
  {
    auto hal = ca::shared_hal();
    for (ca::AudioObjectPropertySelector sel :
         {ca::kAudioHardwarePropertyDevices, ca::kAudioHardwarePropertyDefaultInputDevice,
          ca::kAudioHardwarePropertyDefaultOutputDevice}) {
      ca::AudioObjectPropertyAddress addr{sel, ca::kAudioObjectPropertyScopeGlobal, ca::kAudioObjectPropertyElementMain};
      ca::OSStatus st = hal->add_property_listener(ca::kAudioObjectSystemObject, addr, audio_device_change_listener,
                                                   nullptr);
      if (st != ca::kAudioHardwareNoError)
        KLOG_WARN(kTarget, "Failed to register audio device change listener",
                  {{"selector", uint64_t(sel)}, {"status", int64_t(st)}});
      else
        KLOG_INFO(kTarget, "Registered audio device change listener", {{"selector", uint64_t(sel)}});
    }
  }
}

#ifdef KAVLO_TEST_HOOKS
void reset_device_monitor_for_testing() {
  std::lock_guard lock(g_start_mu);
  g_started = false;
}
#endif

}  // namespace kavlo::desktop::record::device_monitor
