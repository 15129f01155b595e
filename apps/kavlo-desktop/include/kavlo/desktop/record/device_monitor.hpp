// Keeps the microphone side in step with the audio hardware: on any change
// of the device list or of the default input or output device, the
// microphone config cache is re-warmed and the keepalive is told the
// topology changed.
#pragma once

#include "kavlo/platform/coreaudio.hpp"

namespace kavlo::desktop::record::device_monitor {

inline constexpr const char* kTarget = "kavlo_desktop::record::device_monitor";

// Registers the listener on the three system-object properties, once per process.
void start_device_monitor();
// Test builds only: the next start registers again (on the HAL set then).
void reset_device_monitor_for_testing();

// The property listener: arguments ignored, always returns 0.
kavlo::platform::coreaudio::OSStatus audio_device_change_listener(
    kavlo::platform::coreaudio::AudioObjectID object, uint32_t number_addresses,
    const kavlo::platform::coreaudio::AudioObjectPropertyAddress* addresses, void* client_data);

}  // namespace kavlo::desktop::record::device_monitor
