// Stand-in for the CoreAudio hardware abstraction layer: object properties
// (default devices, transport type, ...) and property listeners; and, for
// system audio capture, process taps (CATapDescription), private aggregate
// devices, IOProcs, the host timebase and the OS version that gates taps.
//
// Only the calls the system makes are here, with CoreAudio's own constants,
// so callers read like their macOS counterparts. On Linux the process-wide
// HAL is an InMemoryHal that tests (and the Linux build) script: properties
// are set by hand and notify() fires the registered listeners.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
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
// The object's name (CFString; see get_property_string).
constexpr AudioObjectPropertySelector kAudioObjectPropertyName = fourcc("lnam");

// Process objects: the list on the system object (an array of object ids),
// and per process whether it runs input or output, and its pid.
constexpr AudioObjectPropertySelector kAudioHardwarePropertyProcessObjectList = fourcc("prs#");
constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunningInput = fourcc("piri");
constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunningOutput = fourcc("piro");
constexpr AudioObjectPropertySelector kAudioProcessPropertyPID = fourcc("ppid");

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


// ---- system audio capture: taps, aggregate devices, IOProcs ----------------

constexpr uint32_t kAudioObjectPropertyScopeInput = fourcc("inpt");
constexpr uint32_t kAudioObjectPropertyScopeOutput = fourcc("outp");

constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultSystemOutputDevice = fourcc("sOut");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = fourcc("uid ");
constexpr AudioObjectPropertySelector kAudioTapPropertyFormat = fourcc("tfmt");
constexpr AudioObjectPropertySelector kAudioStreamPropertyVirtualFormat = fourcc("sfmt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = fourcc("nsrt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyActualSampleRate = fourcc("asrt");

constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(fourcc("nope"));
constexpr OSStatus kAudioHardwareBadDeviceError = OSStatus(fourcc("!dev"));
constexpr OSStatus kAudioHardwareUnsupportedOperationError = OSStatus(fourcc("unop"));
constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(fourcc("!siz"));
constexpr OSStatus kAudio_ParamError = -50;

constexpr uint32_t kAudioFormatLinearPCM = fourcc("lpcm");
constexpr uint32_t kAudioFormatFlagIsFloat = 1u << 0;
constexpr uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
constexpr uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
constexpr uint32_t kAudioFormatFlagIsPacked = 1u << 3;
constexpr uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

// A stream format: 40 bytes, as the tap's format property returns it.
struct AudioStreamBasicDescription {
  double mSampleRate = 0;
  uint32_t mFormatID = 0;
  uint32_t mFormatFlags = 0;
  uint32_t mBytesPerPacket = 0;
  uint32_t mFramesPerPacket = 0;
  uint32_t mBytesPerFrame = 0;
  uint32_t mChannelsPerFrame = 0;
  uint32_t mBitsPerChannel = 0;
  uint32_t mReserved = 0;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

constexpr uint32_t kAudioTimeStampSampleTimeValid = 1u << 0;
constexpr uint32_t kAudioTimeStampHostTimeValid = 1u << 1;
constexpr uint32_t kAudioTimeStampRateScalarValid = 1u << 2;

struct AudioTimeStamp {
  double mSampleTime = 0;
  uint64_t mHostTime = 0;  // host ticks (see host_timebase)
  double mRateScalar = 0;
  uint64_t mWordClockTime = 0;
  uint32_t mFlags = 0;
};

struct AudioBuffer {
  uint32_t mNumberChannels = 0;
  uint32_t mDataByteSize = 0;
  void* mData = nullptr;
};
// The buffers of one IOProc call. `mBuffers` points at mNumberBuffers
// entries (CoreAudio lays them out inline; indexing reads the same).
struct AudioBufferList {
  uint32_t mNumberBuffers = 0;
  AudioBuffer* mBuffers = nullptr;
};

using AudioDeviceIOProcID = uint64_t;  // never 0 for an installed IOProc
// Called on the device's real-time IO thread.
using AudioDeviceIOProc = OSStatus (*)(AudioObjectID device, const AudioTimeStamp* now,
                                       const AudioBufferList* input_data, const AudioTimeStamp* input_time,
                                       AudioBufferList* output_data, const AudioTimeStamp* output_time,
                                       void* client_data);

// CATapDescription: what a process tap captures.
enum CATapMuteBehavior : int32_t { CATapUnmuted = 0, CATapMuted = 1, CATapMutedWhenTapped = 2 };
struct CATapDescription {
  // initStereoGlobalTapButExcludeProcesses: a stereo tap of every process
  // except `excluded`, with a freshly generated UUID.
  static CATapDescription stereo_global_tap_excluding(std::vector<AudioObjectID> excluded);

  bool stereo = false;
  bool global = false;
  std::vector<AudioObjectID> excluded_processes;
  CATapMuteBehavior mute_behavior = CATapUnmuted;
  bool mono = false;
  bool is_private = false;
  std::string uuid;  // UUIDString
};

// Core Foundation property-list values, as the aggregate-device calls take
// them. A dictionary keeps its entries in the order they were added.
struct CFValue;
struct CFDictionaryEntry;
using CFArray = std::vector<CFValue>;
using CFDictionary = std::vector<CFDictionaryEntry>;
struct CFValue {
  std::variant<std::string, bool, CFArray, CFDictionary> value;
  const std::string* string() const { return std::get_if<std::string>(&value); }
  const bool* boolean() const { return std::get_if<bool>(&value); }
  const CFArray* array() const { return std::get_if<CFArray>(&value); }
  const CFDictionary* dictionary() const { return std::get_if<CFDictionary>(&value); }
};
struct CFDictionaryEntry {
  std::string key;
  CFValue value;
};
// The entry under `key`, or nullptr.
const CFValue* cf_dictionary_get(const CFDictionary& d, const std::string& key);

// Dictionary keys of the aggregate-device description (with their NUL).
inline constexpr char kAudioAggregateDeviceNameKey[] = "name";
inline constexpr char kAudioAggregateDeviceUIDKey[] = "uid";
inline constexpr char kAudioAggregateDeviceMainSubDeviceKey[] = "master";
inline constexpr char kAudioAggregateDeviceIsPrivateKey[] = "private";
inline constexpr char kAudioAggregateDeviceIsStackedKey[] = "stacked";
inline constexpr char kAudioAggregateDeviceTapAutoStartKey[] = "tapautostart";
inline constexpr char kAudioAggregateDeviceSubDeviceListKey[] = "subdevices";
inline constexpr char kAudioAggregateDeviceTapListKey[] = "taps";
inline constexpr char kAudioSubDeviceUIDKey[] = "uid";
inline constexpr char kAudioSubTapDriftCompensationKey[] = "drift";
inline constexpr char kAudioSubTapUIDKey[] = "uid";

struct OperatingSystemVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
};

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

  // ---- system audio capture (defaults fail with kAudioHardwareUnsupportedOperationError) ----
  // AudioObjectGetPropertyDataSize / AudioObjectGetPropertyData for values of any size.
  virtual OSStatus get_property_data_size(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          uint32_t& size);
  // `io_size` holds the room at `out` and receives the bytes written.
  virtual OSStatus get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     uint32_t& io_size, void* out);
  // CFStringRef-valued properties (device UID); nullopt stands for a null CFStringRef.
  virtual OSStatus get_property_string(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       std::optional<std::string>& out);
  // [NSProcessInfo processInfo].operatingSystemVersion.
  virtual OperatingSystemVersion operating_system_version();
  // mach_timebase_info: host ticks x numer / denom = nanoseconds.
  virtual void host_timebase(uint32_t& numer, uint32_t& denom);
  // CFUUIDCreate + CFUUIDCreateString; nullopt stands for a null string.
  virtual std::optional<std::string> create_uuid_string();
  virtual OSStatus create_process_tap(const CATapDescription& description, AudioObjectID& out_tap);
  virtual OSStatus destroy_process_tap(AudioObjectID tap);
  virtual OSStatus create_aggregate_device(const CFDictionary& description, AudioObjectID& out_device);
  virtual OSStatus destroy_aggregate_device(AudioObjectID device);
  virtual OSStatus create_io_proc_id(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                                     AudioDeviceIOProcID& out_id);
  virtual OSStatus destroy_io_proc_id(AudioObjectID device, AudioDeviceIOProcID id);
  // AudioDeviceStart / AudioDeviceStop. Stop returns once no call of the
  // IOProc is in progress any more.
  virtual OSStatus device_start(AudioObjectID device, AudioDeviceIOProcID id);
  virtual OSStatus device_stop(AudioObjectID device, AudioDeviceIOProcID id);
};

// The process-wide HAL (an InMemoryHal until set_hal replaces it).
Hal& hal();
std::shared_ptr<Hal> shared_hal();
void set_hal(std::shared_ptr<Hal> h);
// Installs `h` only while the process still has the HAL it started with;
// false (and nothing changes) once another one was set.
bool replace_initial_hal(std::shared_ptr<Hal> h);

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
  // Make listener removals for this selector fail with `status` (the listener stays registered).
  void fail_listener_removal(AudioObjectPropertySelector selector, OSStatus status);
  // Fires every listener registered for (object, selector) on the calling thread.
  void notify(AudioObjectID object, AudioObjectPropertySelector selector);
  size_t listener_count(AudioObjectID object, AudioObjectPropertySelector selector) const;

  // ---- system audio capture ------------------------------------------------
  ~InMemoryHal() override;  // stops IOProc threads still running

  OSStatus get_property_data_size(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  uint32_t& size) override;
  OSStatus get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t& io_size,
                             void* out) override;
  OSStatus get_property_string(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               std::optional<std::string>& out) override;
  OperatingSystemVersion operating_system_version() override;
  void host_timebase(uint32_t& numer, uint32_t& denom) override;
  std::optional<std::string> create_uuid_string() override;
  OSStatus create_process_tap(const CATapDescription& description, AudioObjectID& out_tap) override;
  OSStatus destroy_process_tap(AudioObjectID tap) override;
  OSStatus create_aggregate_device(const CFDictionary& description, AudioObjectID& out_device) override;
  OSStatus destroy_aggregate_device(AudioObjectID device) override;
  OSStatus create_io_proc_id(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                             AudioDeviceIOProcID& out_id) override;
  OSStatus destroy_io_proc_id(AudioObjectID device, AudioDeviceIOProcID id) override;
  OSStatus device_start(AudioObjectID device, AudioDeviceIOProcID id) override;
  OSStatus device_stop(AudioObjectID device, AudioDeviceIOProcID id) override;

  // Scripted values of any size (stream formats, sample rates, ...).
  void set_property_bytes(AudioObjectID object, AudioObjectPropertySelector selector, std::vector<uint8_t> bytes);
  void set_property_f64(AudioObjectID object, AudioObjectPropertySelector selector, double value);
  void set_property_asbd(AudioObjectID object, AudioObjectPropertySelector selector,
                         const AudioStreamBasicDescription& value);
  // nullopt scripts a null CFStringRef.
  void set_property_string(AudioObjectID object, AudioObjectPropertySelector selector,
                           std::optional<std::string> value);
  // Make AudioObjectGetPropertyDataSize of this property fail with `status`.
  void fail_property_size(AudioObjectID object, AudioObjectPropertySelector selector, OSStatus status);
  void set_operating_system_version(OperatingSystemVersion v);  // default 15.0.0
  void set_host_timebase(uint32_t numer, uint32_t denom);       // default 1/1
  void fail_uuid_creation(bool fail);

  enum class Call : uint8_t {
    CreateProcessTap, DestroyProcessTap, CreateAggregateDevice, DestroyAggregateDevice,
    CreateIOProcID, DestroyIOProcID, DeviceStart, DeviceStop,
  };
  // The CoreAudio name of the call ("AudioHardwareCreateProcessTap", ...).
  static const char* call_name(Call c);
  // Make every such call fail with `status` (kAudioHardwareNoError clears).
  void fail_call(Call c, OSStatus status);

  // The format property every new tap gets (default: 48 kHz stereo packed
  // 32-bit float). Raw bytes script a wrong size.
  void set_tap_format(const AudioStreamBasicDescription& f);
  void set_tap_format_bytes(std::vector<uint8_t> bytes);
  // The actual sample rate of new aggregate devices (default 48000);
  // nullopt: the read fails with kAudioHardwareUnknownPropertyError.
  void set_aggregate_actual_sample_rate(std::optional<double> rate);
  // Objects created from now on get ids from `id` upwards (default 100).
  void set_next_object_id(AudioObjectID id);

  // Every tap, aggregate-device and IOProc call made, in order, by CoreAudio name.
  std::vector<std::string> calls() const;
  std::map<AudioObjectID, CATapDescription> process_taps() const;
  std::map<AudioObjectID, CFDictionary> aggregate_devices() const;
  struct IoProcInfo {
    AudioObjectID device = 0;
    AudioDeviceIOProcID id = 0;
    void* client_data = nullptr;
    bool running = false;
  };
  std::vector<IoProcInfo> io_procs() const;

  // The scripted IO thread. A running IOProc calls its procedure once per
  // delivery, in order, on a thread of its own, with the buffers and time
  // stamps the test chose.
  struct ScriptedBuffer {
    uint32_t channels = 0;
    std::vector<uint8_t> bytes;
    bool null_data = false;  // mData null, mDataByteSize = bytes.size()
  };
  struct ScriptedDelivery {
    std::vector<ScriptedBuffer> buffers;
    bool null_input = false;  // no input buffer list at all
    std::optional<AudioTimeStamp> now, input, output;
  };
  // Queues a delivery for the running IOProc of `device`; false when none runs.
  bool deliver(AudioObjectID device, ScriptedDelivery delivery);
  // Waits until every queued delivery of `device` has returned from its
  // procedure; false on time-out.
  bool wait_delivered(AudioObjectID device, std::chrono::milliseconds timeout);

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

  // ---- system audio capture ----
  std::map<AudioObjectPropertySelector, OSStatus> listener_removal_failures_;
  struct IoProcEntry;
  void record_call(Call c);
  OSStatus call_failure(Call c) const;  // caller holds mu_
  static void stop_entry(const std::shared_ptr<IoProcEntry>& e);
  std::map<std::pair<AudioObjectID, AudioObjectPropertySelector>, std::vector<uint8_t>> bytes_;
  std::map<std::pair<AudioObjectID, AudioObjectPropertySelector>, std::optional<std::string>> strings_;
  std::map<std::pair<AudioObjectID, AudioObjectPropertySelector>, OSStatus> size_failures_;
  OperatingSystemVersion os_version_{15, 0, 0};
  uint32_t timebase_numer_ = 1, timebase_denom_ = 1;
  bool uuid_fails_ = false;
  std::map<Call, OSStatus> call_failures_;
  std::optional<std::vector<uint8_t>> tap_format_;  // nullopt: the default format
  std::optional<double> actual_rate_{48000.0};
  AudioObjectID next_object_id_ = 100;
  AudioDeviceIOProcID next_io_proc_id_ = 1;
  std::vector<std::string> calls_;
  std::map<AudioObjectID, CATapDescription> taps_;
  std::map<AudioObjectID, CFDictionary> aggregates_;
  std::map<AudioDeviceIOProcID, std::shared_ptr<IoProcEntry>> io_procs_;
};

}  // namespace kavlo::platform::coreaudio
