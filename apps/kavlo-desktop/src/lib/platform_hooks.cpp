// The platform hooks the addon lends to the session runtime. Permissions,
// the microphone, system audio and the power monitor come from the capture
// modules, meeting detection from the meeting analyzer, the focused field's
// text from the screen reader.
#include <mutex>

#include "kavlo/base/log.hpp"
#include "kavlo/desktop/capture_hooks.hpp"
#include "kavlo/desktop/meeting_analyzer/hook.hpp"
#include "kavlo/desktop/server_seam.hpp"
#include "kavlo/platform/host_clock.hpp"
#include "vantro/models/utils/model_catalog.hpp"
#include "vantro/screen/focused_text.hpp"

namespace kavlo::desktop {

namespace {

namespace vsr = vantro::session_runtime;

class FocusedTextHook final : public vsr::FocusedTextHook {
 public:
  std::optional<vsr::FocusedTextContext> capture_focused_text() override {
    auto context = vantro::screen::capture_focused_text();
    if (!context || !context->text) return std::nullopt;
    vsr::FocusedTextContext out;
    out.text = context->text->current_value;
    if (context->text->selection) out.selected_text = context->text->selection->selected_text;
    return out;
  }
};

std::vector<vsr::ModelRequirement> model_requirements() {
  std::vector<vsr::ModelRequirement> out;
  for (const auto& r : vantro::models::model_requirements())
    out.push_back({r.model_id, r.min_version, std::string(vantro::models::model_category_name(r.category))});
  return out;
}

#ifdef KAVLO_TEST_HOOKS
std::mutex g_builder_mu;
PlatformServicesBuilder g_builder;
#endif

}  // namespace

#ifdef KAVLO_TEST_HOOKS
void set_platform_services_builder(PlatformServicesBuilder builder) {
  std::lock_guard lk(g_builder_mu);
  g_builder = std::move(builder);
}
#endif

std::shared_ptr<const PlatformServices> build_platform_services(bool enable_meeting_analysis) {
#ifdef KAVLO_TEST_HOOKS
  {
    std::lock_guard lk(g_builder_mu);
    if (g_builder) return g_builder(enable_meeting_analysis);
  }
#endif
  // Creating the record does no work of the hooks: nothing is started,
  // listed or checked here.
  auto p = std::make_shared<PlatformServices>();
  p->permissions = capture_hooks::make_permission_hook();
  p->microphone = capture_hooks::make_microphone_hook();
  p->host_clock_nanos = &kavlo::platform::host_clock_nanos;
  p->model_requirements = &model_requirements;
  p->system_audio = capture_hooks::make_system_audio_hook();
  if (enable_meeting_analysis) p->meeting_analysis = meeting_analyzer::make_meeting_monitor_hook();
  p->focused_text = std::make_shared<FocusedTextHook>();
  p->power_monitor = capture_hooks::make_power_monitor_hook();
  return p;
}

}  // namespace kavlo::desktop
