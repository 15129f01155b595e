#include "kavlo/desktop/record/system_audio_permission.hpp"

#include <memory>
#include <mutex>

#include "kavlo/base/log.hpp"

namespace kavlo::desktop::record::system {

namespace tcc = kavlo::platform::tcc;

const std::optional<TccEntryPoints>& load_tcc_entry_points() {
  // Never destroyed: the library stays open for the life of the process.
  static auto* result = new std::optional<TccEntryPoints>();
  static auto* library = new std::shared_ptr<tcc::Library>();
  static std::once_flag once;
  std::call_once(once, [] {
    *library = tcc::loader().open(kTccFrameworkPath);
    if (!*library) {
      KLOG_ERROR(kPermissionTarget, "dlopen(TCC.framework) returned null");
      return;
    }
    auto preflight = (*library)->preflight_symbol("TCCAccessPreflight");
    auto request = (*library)->request_symbol("TCCAccessRequest");
    if (!preflight || !request) {
      KLOG_ERROR(kPermissionTarget, "failed to resolve TCC SPI symbols",
                 {{"preflight_null", !preflight}, {"request_null", !request}});
      return;
    }
    *result = TccEntryPoints{std::move(preflight), std::move(request)};
  });
  return *result;
}

void on_tcc_access_request_completed(bool granted) {
  KLOG_INFO(kPermissionTarget, "TCCAccessRequest completion fired", {{"granted", granted}});
}

bool check_system_audio_permission(bool request) {
  const auto& entry = load_tcc_entry_points();
  if (!entry) return false;
  const std::string service = kAudioCaptureService;  // made for each check, released after it
  int32_t answer = entry->preflight(service, nullptr);
  if (answer == 0) return true;
  if (answer == 1) {
    KLOG_WARN(kPermissionTarget, "TCC preflight returned Denied for kTCCServiceAudioCapture");
    return false;
  }
  if (!request) return false;
  KLOG_INFO(kPermissionTarget, "Requesting kTCCServiceAudioCapture via TCCAccessRequest");
  entry->request(service, nullptr, on_tcc_access_request_completed);
  return entry->preflight(service, nullptr) == 0;
}

}  // namespace kavlo::desktop::record::system
