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

void start_device_monitor() {
  static std::once_flag once;
  std::call_once(once, [] {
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
  });
}

}  // namespace kavlo::desktop::record::device_monitor
