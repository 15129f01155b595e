// Stand-in for the CoreAudio hardware abstraction layer: object properties
// (default devices, transport type, ...) and property listeners.
//
// Only the calls the system makes are here, with CoreAudio's own constants,
// so callers read like their macOS counterparts. On Linux the process-wide
// HAL is an InMemoryHal that tests (and the Linux build) script: properties
// are set by hand and notify() fires the registered listeners.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

namespace kavlo::platform::coreaudio {

using AudioObjectID = uint32_t;
using OSStatus = int32_t;
using AudioObjectPropertySelector = uint32_t;

constexpr uint32_t fourcc(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

constexpr AudioObjectID kAudioObjectUnknown = 0;
constexpr AudioObjectID kAudioObjectSystemObject = 1;

constexpr uint32_t kAudioObjectPropertyScopeGlobal = fourcc("glob");
constexpr uint32_t kAudioObjectPropertyElementMain = 0;

constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = fourcc("dev#");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice = fourcc("dIn ");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = fourcc("dOut");
constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = fourcc("tran");

constexpr uint32_t kAudioDeviceTransportTypeUnknown = 0;
constexpr uint32_t kAudioDeviceTransportTypeBuiltIn = fourcc("bltn");
constexpr uint32_t kAudioDeviceTransportTypeAggregate = fourcc("grup");
constexpr uint32_t kAudioDeviceTransportTypeVirtual = fourcc("virt");
constexpr uint32_t kAudioDeviceTransportTypeUSB = fourcc("usb ");
constexpr uint32_t kAudioDeviceTransportTypeBluetooth = fourcc("blue");
constexpr uint32_t kAudioDeviceTransportTypeBluetoothLE = fourcc("blea");
constexpr uint32_t kAudioDeviceTransportTypeHDMI = fourcc("hdmi");
constexpr uint32_t kAudioDeviceTransportTypeDisplayPort = fourcc("dprt");
constexpr uint32_t kAudioDeviceTransportTypeAirPlay = fourcc("airp");

constexpr OSStatus kAudioHardwareNoError = 0;
constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(fourcc("what"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(fourcc("who?"));
constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(fourcc("!obj"));

struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector = 0;
  uint32_t mScope = kAudioObjectPropertyScopeGlobal;
  uint32_t mElement = kAudioObjectPropertyElementMain;
};

// Called on a notification thread of the HAL with the changed addresses.
using AudioObjectPropertyListenerProc = OSStatus (*)(AudioObjectID object, uint32_t number_addresses,
                                                     const AudioObjectPropertyAddress* addresses,
                                                     void* client_data);

class Hal {
 public:
  virtual ~Hal() = default;
  // AudioObjectGetPropertyData for 32-bit values (device ids, transport types).
  virtual OSStatus get_property_u32(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    uint32_t& out) = 0;
  virtual OSStatus add_property_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         AudioObjectPropertyListenerProc proc, void* client_data) = 0;
  virtual OSStatus remove_property_listener(AudioObjectID object,
                                            const AudioObjectPropertyAddress& address,
                                            AudioObjectPropertyListenerProc proc, void* client_data) = 0;
};

// The process-wide HAL (an InMemoryHal until set_hal replaces it).
Hal& hal();
std::shared_ptr<Hal> shared_hal();
void set_hal(std::shared_ptr<Hal> h);

class InMemoryHal : public Hal {
 public:
  OSStatus get_property_u32(AudioObjectID object, const AudioObjectPropertyAddress& address,
                            uint32_t& out) override;
  OSStatus add_property_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 AudioObjectPropertyListenerProc proc, void* client_data) override;
  OSStatus remove_property_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    AudioObjectPropertyListenerProc proc, void* client_data) override;

  // Script a property value; reads of unset properties fail with kAudioHardwareUnknownPropertyError.
  void set_property_u32(AudioObjectID object, AudioObjectPropertySelector selector, uint32_t value);
  void clear_property(AudioObjectID object, AudioObjectPropertySelector selector);
  // Make reads of this property fail with `status`.
  void fail_property(AudioObjectID object, AudioObjectPropertySelector selector, OSStatus status);
  // Make listener registrations for this selector fail with `status`.
  void fail_listener_registration(AudioObjectPropertySelector selector, OSStatus status);
  // Fires every listener registered for (object, selector) on the calling thread.
  void notify(AudioObjectID object, AudioObjectPropertySelector selector);
  size_t listener_count(AudioObjectID object, AudioObjectPropertySelector selector) const;

 private:
  struct Listener {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    AudioObjectPropertyListenerProc proc;
    void* client_data;
  };
  mutable std::mutex mu_;
  std::map<std::pair<AudioObjectID, AudioObjectPropertySelector>, uint32_t> values_;
  std::map<std::pair<AudioObjectID, AudioObjectPropertySelector>, OSStatus> read_failures_;
  std::map<AudioObjectPropertySelector, OSStatus> listener_failures_;
  std::vector<Listener> listeners_;
};

}  // namespace kavlo::platform::coreaudio
