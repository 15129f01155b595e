#include "kavlo/base/log.hpp"
#include "kavlo/desktop/record/system/system_recorder.hpp"

namespace kavlo::desktop::record::system {

std::optional<ListenerRegistration> install_property_listener(ca::AudioObjectID object,
                                                              const ca::AudioObjectPropertyAddress& address,
                                                              std::shared_ptr<IoProcShared> shared, std::string label) {
  auto client = std::make_unique<std::shared_ptr<IoProcShared>>(std::move(shared));
  ca::OSStatus st = ca::shared_hal()->add_property_listener(object, address, on_property_changed, client.get());
  if (st != ca::kAudioHardwareNoError) {
    KLOG_WARN(kListenerTarget, "Failed to install CoreAudio property listener; rolling back",
              {{"object_id", object}, {"label", label}, {"status", st}});
    return std::nullopt;
  }
  KLOG_INFO(kListenerTarget, "Installed CoreAudio property listener", {{"object_id", object}, {"label", label}});
  ListenerRegistration reg;
  reg.label = std::move(label);
  reg.proc = on_property_changed;
  reg.client_data = std::move(client);
  reg.object_id = object;
  reg.address = address;
  return reg;
}

ca::OSStatus on_property_changed(ca::AudioObjectID, uint32_t, const ca::AudioObjectPropertyAddress*,
                                 void* client_data) {
  if (!client_data) return 0;
  const auto& shared = *static_cast<const std::shared_ptr<IoProcShared>*>(client_data);
  if (shared && !shared->end_of_stream_sent.exchange(true)) (void)shared->sender.try_send(IoProcMessage(EndOfStream{}));
  return 0;
}

void remove_property_listener(ListenerRegistration& reg) {
  if (!reg.client_data) return;
  ca::OSStatus st = ca::shared_hal()->remove_property_listener(reg.object_id, reg.address, reg.proc, reg.client_data.get());
  if (st == ca::kAudioHardwareNoError) {
    reg.client_data.reset();
    return;
  }
  KLOG_WARN(kListenerTarget, "Failed to remove CoreAudio property listener; leaking Arc to be safe",
            {{"object_id", reg.object_id}, {"label", reg.label}, {"status", st}});
  keep_for_process_lifetime(std::move(reg.client_data));  // CoreAudio may still call the listener with it
}

}  // namespace kavlo::desktop::record::system
