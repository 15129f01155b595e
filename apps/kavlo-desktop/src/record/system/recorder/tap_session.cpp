/*
 * Builds and releases the chain of CoreAudio objects that captures system audio: a process tap
 * over every process, then a private aggregate device that joins the tap to the default system
 * output device. TapSession::prepare creates them in that order, and a failing step destroys what
 * exists so far and returns a PrepareError naming the stage. On success the ids move into a
 * TapSession, whose teardown releases them in the opposite order, with an installed IOProc going
 * first. Moving a session empties the source, so one session at a time owns the objects. The
 * shared IOProc state carries a stopped flag, which teardown raises before it touches the device.
 */
#include "kavlo/desktop/record/system/tap_session.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kavlo/base/log.hpp"
#include "kavlo/base/utf8.hpp"

namespace kavlo::desktop::record::system {

// Each text completes the sentence "Failed to ..." in PrepareError::display, so a new one must
// start with a lower-case verb. The switch has no default label, which lets a compiler warn about
// an enumerator without a case; a value outside the enum ends at "?".
const char* prepare_stage_text(PrepareStage s) {
  switch (s) {
    case PrepareStage::MacOsVersion: return "check macOS version (>= 14.2 required for process tap)";
    case PrepareStage::CreateProcessTap: return "create CoreAudio process tap";
    case PrepareStage::ReadDefaultSystemOutputDevice: return "read default system output device";
    case PrepareStage::ReadDefaultOutputDeviceUID: return "read default output device UID";
    case PrepareStage::BuildAggregateDescription: return "build aggregate device description";
    case PrepareStage::CreateAggregateDevice: return "create aggregate device";
    case PrepareStage::ReadTapStreamFormat: return "read tap stream format (kAudioTapPropertyFormat)";
    case PrepareStage::InstallIoProc: return "install CoreAudio IOProc";
    case PrepareStage::StartDevice: return "start aggregate device";
  }
  return "?";
}

// Returns the enumerator's own spelling for PrepareError::debug. The strings are kept by hand, so
// renaming an enumerator means changing its string too.
const char* prepare_stage_name(PrepareStage s) {
  switch (s) {
    case PrepareStage::MacOsVersion: return "MacOsVersion";
    case PrepareStage::CreateProcessTap: return "CreateProcessTap";
    case PrepareStage::ReadDefaultSystemOutputDevice: return "ReadDefaultSystemOutputDevice";
    case PrepareStage::ReadDefaultOutputDeviceUID: return "ReadDefaultOutputDeviceUID";
    case PrepareStage::BuildAggregateDescription: return "BuildAggregateDescription";
    case PrepareStage::CreateAggregateDevice: return "CreateAggregateDevice";
    case PrepareStage::ReadTapStreamFormat: return "ReadTapStreamFormat";
    case PrepareStage::InstallIoProc: return "InstallIoProc";
    case PrepareStage::StartDevice: return "StartDevice";
  }
  return "?";
}

// Status and detail are independent and each is added only when present. Stage
// CreateAggregateDevice with status -50 and no detail gives "Failed to create aggregate device
// (OSStatus -50)".
std::string PrepareError::display() const {
  std::string s = fmt::format("Failed to {}", prepare_stage_text(stage));
  if (status) s += fmt::format(" (OSStatus {})", *status);
  if (detail) s += fmt::format(": {}", *detail);
  return s;
}

// Uses the layout of Rust's derived Debug output: an absent field prints None, a present one
// Some(...). The {:?} format quotes and escapes the detail, so a quote or line break inside it
// cannot blur the field's end. Doubled braces print as single ones.
std::string PrepareError::debug() const {
  std::string st = status ? fmt::format("Some({})", *status) : "None";
  std::string de = detail ? fmt::format("Some({:?})", *detail) : "None";
  return fmt::format("PrepareError {{ stage: {}, status: {}, detail: {} }}", prepare_stage_name(stage), st, de);
}

namespace {

// A malformed key is a mistake in a constant, not a runtime condition, so the process ends here.
// Since this never returns, the caller may go on as if its check had passed.
[[noreturn]] void key_constant_fault(const char* why) {
  std::fprintf(stderr, "cfstring_from_coreaudio_key: %s\n", why);
  std::abort();
}

ca::CFValue str(std::string s) { return ca::CFValue{std::move(s)}; }
ca::CFValue boolean(bool b) { return ca::CFValue{b}; }

}  // namespace

// Takes a key constant together with its terminator and returns the text without it. The bytes
// "abc\0" give n = 3 and "abc"; "ab\0c\0" aborts, because its first NUL is at index 2 and not at
// the last index, 4. An empty span or one without a NUL aborts too.
std::string cfstring_from_coreaudio_key(std::span<const char> key) {
  // An empty span may have a null data pointer, which memchr must not be given even for zero
  // bytes.
  const void* nul = key.empty() ? nullptr : std::memchr(key.data(), '\0', key.size());
  if (!nul || static_cast<const char*>(nul) != key.data() + key.size() - 1)
    key_constant_fault("the first NUL must be the constant's last byte");
  // Cannot wrap below zero: the check above has proved that there is at least the NUL.
  const size_t n = key.size() - 1;
  if (!kavlo::is_valid_utf8(std::string_view(key.data(), n))) key_constant_fault("not UTF-8");
  return std::string(key.data(), n);
}

// Describes the aggregate device to CoreAudio. The output device's UID appears twice, as the main
// sub-device and in the sub-device list, and both must name the same device. The tap is tied in
// through tap_uuid alone; tap_id only shapes the name, so 83 gives "Tap-83".
ca::CFDictionary build_aggregate_description(ca::AudioObjectID tap_id, const std::string& aggregate_uid,
                                             const std::string& output_device_uid, const std::string& tap_uuid) {
  // Taking the constant by reference keeps its array type, so the span includes the terminator
  // that cfstring_from_coreaudio_key insists on. A bare pointer would carry no length.
  auto key = [](const auto& constant) { return cfstring_from_coreaudio_key(std::span<const char>(constant)); };
  ca::CFDictionary sub_device{{key(ca::kAudioSubDeviceUIDKey), str(output_device_uid)}};
  // The tap and the output device can run on different clocks; drift compensation keeps the tap in
  // step with the aggregate's main device.
  ca::CFDictionary sub_tap{{key(ca::kAudioSubTapDriftCompensationKey), boolean(true)},
                           {key(ca::kAudioSubTapUIDKey), str(tap_uuid)}};
  ca::CFDictionary d;
  d.push_back({key(ca::kAudioAggregateDeviceNameKey), str(fmt::format("Tap-{}", tap_id))});
  d.push_back({key(ca::kAudioAggregateDeviceUIDKey), str(aggregate_uid)});
  d.push_back({key(ca::kAudioAggregateDeviceMainSubDeviceKey), str(output_device_uid)});
  // A private aggregate device is visible only to the process that created it, so it does not turn
  // up in other applications' device lists.
  d.push_back({key(ca::kAudioAggregateDeviceIsPrivateKey), boolean(true)});
  d.push_back({key(ca::kAudioAggregateDeviceIsStackedKey), boolean(false)});
  d.push_back({key(ca::kAudioAggregateDeviceTapAutoStartKey), boolean(true)});
  d.push_back({key(ca::kAudioAggregateDeviceSubDeviceListKey), ca::CFValue{ca::CFArray{ca::CFValue{sub_device}}}});
  d.push_back({key(ca::kAudioAggregateDeviceTapListKey), ca::CFValue{ca::CFArray{ca::CFValue{sub_tap}}}});
  return d;
}

// Each step needs ids or strings from the ones before it, so the order is fixed. The TapSession is
// built only at the very end, hence every earlier failure has to destroy the tap, and later the
// aggregate device, by hand. A returned session has no IOProc yet and its device has not been
// started.
std::expected<TapSession, PrepareError> TapSession::prepare(std::shared_ptr<IoProcShared> shared) {
  auto hal = ca::shared_hal();
  // A status is given when a HAL call failed. A detail alone marks a call that worked but gave a
  // value that cannot be used.
  auto failure = [](PrepareStage stage, std::optional<int32_t> status = std::nullopt,
                    std::optional<std::string> detail = std::nullopt) {
    return std::unexpected(PrepareError{stage, status, std::move(detail)});
  };
  // Every query below uses the global scope and the main element, so address copies this template
  // and changes the selector alone.
  const ca::AudioObjectPropertyAddress global_main{0, ca::kAudioObjectPropertyScopeGlobal,
                                                   ca::kAudioObjectPropertyElementMain};
  auto address = [&](ca::AudioObjectPropertySelector sel) {
    auto a = global_main;
    a.mSelector = sel;
    return a;
  };

  // 1. Process taps need macOS 14.2.
  const auto v = hal->operating_system_version();
  // The minor version counts only within major version 14: 14.1 is refused, 14.2 and 15.0 pass.
  // Nothing has been created yet, so there is nothing to undo.
  if (!(v.major > 14 || (v.major == 14 && v.minor >= 2)))
    return failure(PrepareStage::MacOsVersion, std::nullopt,
                   fmt::format("system audio tap requires macOS 14.2+, detected {}.{}.{}", v.major, v.minor, v.patch));

  // 2-3. A stereo tap of every process, none excluded, unmuted, private.
  auto description = ca::CATapDescription::stereo_global_tap_excluding({});
  // An unmuted tap leaves the processes audible on the speakers while they are being captured.
  description.mute_behavior = ca::CATapUnmuted;
  description.mono = false;
  description.is_private = true;
  ca::AudioObjectID tap_id = 0;
  // Success is status 0, so any non-zero status takes the failure branch. The same pattern is used
  // for the later HAL calls.
  if (ca::OSStatus st = hal->create_process_tap(description, tap_id)) return failure(PrepareStage::CreateProcessTap, st);
  KLOG_INFO(kTapTarget, "Created CoreAudio process tap", {{"tap_id", tap_id}});
  // The result is dropped because the failure that led here is the one to report.
  auto destroy_tap = [&] { (void)hal->destroy_process_tap(tap_id); };

  // 4. The tap's UUID.
  const std::string tap_uuid = description.uuid;

  // 5. The default system output device.
  uint32_t output_device = 0;
  if (ca::OSStatus st = hal->get_property_u32(ca::kAudioObjectSystemObject,
                                              address(ca::kAudioHardwarePropertyDefaultSystemOutputDevice), output_device)) {
    destroy_tap();
    return failure(PrepareStage::ReadDefaultSystemOutputDevice, st);
  }
  // A zero status does not prove that a device exists: object id 0 stands for no object.
  if (output_device == 0) {
    destroy_tap();
    return failure(PrepareStage::ReadDefaultSystemOutputDevice, std::nullopt, "no default system output device");
  }

  // 6. Its UID.
  std::optional<std::string> output_uid;
  if (ca::OSStatus st = hal->get_property_string(output_device, address(ca::kAudioDevicePropertyDeviceUID), output_uid)) {
    destroy_tap();
    return failure(PrepareStage::ReadDefaultOutputDeviceUID, st);
  }
  if (!output_uid) {
    destroy_tap();
    return failure(PrepareStage::ReadDefaultOutputDeviceUID, std::nullopt, "HAL returned a null CFStringRef");
  }

  // 8. A fresh UID for the aggregate device.
  auto aggregate_uid = hal->create_uuid_string();
  if (!aggregate_uid) {
    destroy_tap();
    return failure(PrepareStage::BuildAggregateDescription, std::nullopt, "CFUUIDCreateString returned null");
  }

  // 9-10. The private aggregate device.
  const auto aggregate_description = build_aggregate_description(tap_id, *aggregate_uid, *output_uid, tap_uuid);
  ca::AudioObjectID aggregate_id = 0;
  if (ca::OSStatus st = hal->create_aggregate_device(aggregate_description, aggregate_id)) {
    destroy_tap();
    return failure(PrepareStage::CreateAggregateDevice, st);
  }
  KLOG_INFO(kTapTarget, "Created private aggregate device", {{"aggregate_id", aggregate_id}, {"tap_id", tap_id}});
  // The aggregate device goes first because it refers to the tap.
  auto destroy_both = [&] {
    (void)hal->destroy_aggregate_device(aggregate_id);
    destroy_tap();
  };

  // 11. The tap's stream format.
  const auto tfmt = address(ca::kAudioTapPropertyFormat);
  uint32_t size = 0;
  // The size is checked before any data is read, so a format of another size is refused before
  // anything is written into the fixed-size struct below.
  if (ca::OSStatus st = hal->get_property_data_size(tap_id, tfmt, size)) {
    destroy_both();
    return failure(PrepareStage::ReadTapStreamFormat, st, "AudioObjectGetPropertyDataSize");
  }
  if (size != kTapFormatSize) {
    destroy_both();
    return failure(PrepareStage::ReadTapStreamFormat, std::nullopt,
                   fmt::format("unexpected kAudioTapPropertyFormat size: {} (expected {})", size, kTapFormatSize));
  }
  ca::AudioStreamBasicDescription format{};
  uint32_t io_size = kTapFormatSize;
  if (ca::OSStatus st = hal->get_property_data(tap_id, tfmt, io_size, &format)) {
    destroy_both();
    return failure(PrepareStage::ReadTapStreamFormat, st);
  }

  // 12.
  KLOG_INFO(kTapTarget, "Tap stream format resolved",
            {{"sample_rate", format.mSampleRate},
             {"channels", format.mChannelsPerFrame},
             {"bits_per_channel", format.mBitsPerChannel},
             {"format_flags", fmt::format("0x{:x}", format.mFormatFlags)}});

  // The session now owns both ids. Its IOProc fields keep their defaults, a state that teardown
  // accepts. The output device is only remembered, since nothing here created it.
  TapSession s;
  s.shared = std::move(shared);
  s.format = format;
  s.tap_id = tap_id;
  s.aggregate_id = aggregate_id;
  s.output_device_id = output_device;
  return s;
}

// Ids are exchanged for empty values and not copied; otherwise two sessions would destroy the same
// tap and aggregate device. The source also gives up its shared pointer, so a later teardown of it
// cannot raise the stopped flag under the new owner.
TapSession::TapSession(TapSession&& o) noexcept
    : shared(std::move(o.shared)),
      format(o.format),
      io_proc_id(std::exchange(o.io_proc_id, std::nullopt)),
      io_proc_client(std::move(o.io_proc_client)),
      tap_id(std::exchange(o.tap_id, 0)),
      aggregate_id(std::exchange(o.aggregate_id, 0)),
      output_device_id(o.output_device_id) {}

TapSession& TapSession::operator=(TapSession&& o) noexcept {
  // Without this check a self-assignment would tear down the very objects it is meant to keep. For
  // any other source, teardown comes first because overwriting the ids would leak what they name.
  if (this != &o) {
    teardown();
    shared = std::move(o.shared);
    format = o.format;
    io_proc_id = std::exchange(o.io_proc_id, std::nullopt);
    io_proc_client = std::move(o.io_proc_client);
    tap_id = std::exchange(o.tap_id, 0);
    aggregate_id = std::exchange(o.aggregate_id, 0);
    output_device_id = o.output_device_id;
  }
  return *this;
}

// Releases the IOProc, then the aggregate device, then the tap. A failing step is logged and the
// next one still runs. Every id is cleared on the way, so a second call does no more than set the
// stopped flag again.
void TapSession::teardown() {
  // Raised before the device is stopped, so a callback that is still running ceases to send
  // packets.
  if (shared) shared->stopped.store(true, std::memory_order_release);
  if (!io_proc_id && aggregate_id == 0 && tap_id == 0 && !io_proc_client) return;
  auto hal = ca::shared_hal();

  // Has to run while aggregate_id is still set, since both calls below name the device the IOProc
  // was registered on.
  if (auto id = std::exchange(io_proc_id, std::nullopt)) {
    if (ca::OSStatus st = hal->device_stop(aggregate_id, *id))
      KLOG_WARN(kTapTarget, "AudioDeviceStop failed during Drop", {{"status", st}});
    if (ca::OSStatus st = hal->destroy_io_proc_id(aggregate_id, *id)) {
      KLOG_WARN(kTapTarget, "AudioDeviceDestroyIOProcID failed during Drop", {{"status", st}});
      // CoreAudio may still call the IOProc with its client data: keep that
      // reference for the life of the process rather than free it under it.
      keep_for_process_lifetime(std::move(io_proc_client));
    }
  }
  // Frees the client data once the IOProc is gone. After a failed destroy the pointer has already
  // been moved away, and this line does nothing.
  io_proc_client.reset();

  if (aggregate_id != 0) {
    if (ca::OSStatus st = hal->destroy_aggregate_device(aggregate_id))
      KLOG_WARN(kTapTarget, "AudioHardwareDestroyAggregateDevice failed during Drop",
                {{"status", st}, {"aggregate_id", aggregate_id}});
    aggregate_id = 0;
  }
  if (tap_id != 0) {
    if (ca::OSStatus st = hal->destroy_process_tap(tap_id))
      KLOG_WARN(kTapTarget, "AudioHardwareDestroyProcessTap failed during Drop", {{"status", st}, {"tap_id", tap_id}});
    tap_id = 0;
  }
}

}  // namespace kavlo::desktop::record::system
