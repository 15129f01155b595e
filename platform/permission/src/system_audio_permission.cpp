#include "kavlo/platform/system_audio_permission.hpp"

#include <memory>
#include <mutex>

#include "kavlo/base/log.hpp"

namespace kavlo::platform::permission {

namespace tcc = kavlo::platform::tcc;

namespace {

// Never destroyed: the library stays open for the life of the process.
struct Loaded {
  std::mutex mu;
  bool tried = false;
  std::shared_ptr<tcc::Library> library;
  std::optional<TccEntryPoints> entry;
};
Loaded& loaded() {
  static auto* l = new Loaded();
  return *l;
}

}  // namespace

const std::optional<TccEntryPoints>& load_tcc_entry_points() {
  Loaded& l = loaded();
  std::lock_guard lock(l.mu);
  if (l.tried) return l.entry;
  l.tried = true;
  l.library = tcc::loader().open(kTccFrameworkPath);
  if (!l.library) {
    KLOG_ERROR(kPermissionTarget, "dlopen(TCC.framework) returned null");
    return l.entry;
  }
  auto preflight = l.library->preflight_symbol("TCCAccessPreflight");
  auto request = l.library->request_symbol("TCCAccessRequest");
  if (!preflight || !request) {
    KLOG_ERROR(kPermissionTarget, "failed to resolve TCC SPI symbols",
               {{"preflight_null", !preflight}, {"request_null", !request}});
    return l.entry;
  }
  l.entry = TccEntryPoints{std::move(preflight), std::move(request)};
  return l.entry;
}

#ifdef KAVLO_TEST_HOOKS
void reset_tcc_entry_points_for_testing() {
  Loaded& l = loaded();
  std::lock_guard lock(l.mu);
  l.tried = false;
  l.entry.reset();
  l.library.reset();
}
#endif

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

}  // namespace kavlo::platform::permission
