// Test-only exports (builds with KAVLO_TEST_HOOKS) that replace the platform
// record of later runtimes with scripted hooks.
//
// __test_fake_platform(json | null): the runtimes initialised from now on get
// a record of scripted hooks, from a JSON text
//   {"permissions": {"microphone", "screenshot", "system_audio", "accessibility": bool},
//    "devices": [{"name", "is_default"}],
//    "model_requirements": [{"model_id", "min_version", "category"}],
//    "synthetic_tracks": true}
// (synthetic_tracks: the microphone and system-audio factories hand out
// synthetic speech-like tracks, paced like devices)
// (every key optional); null restores the real record.
// __test_fake_platform_calls(): JSON text of the calls the current scripted
// record has seen: {"permission_checks", "device_lists", "microphone_warm_ups",
// "system_audio_warm_ups", "model_requirement_reads"}.
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kavlo/desktop/exports.hpp"
#include "kavlo/desktop/js_convert.hpp"
#include "kavlo/desktop/server_seam.hpp"
#include "vantro/session_runtime/test_support/fake_platform.hpp"
#include "vantro/session_runtime/test_support/synthetic_tracks.hpp"

namespace kavlo::desktop {

namespace {

namespace vsr = vantro::session_runtime;
namespace ts = vsr::test_support;
using nlohmann::json;

std::mutex g_mu;
std::shared_ptr<ts::FakePlatform> g_current;  // the record of the last runtime built

std::shared_ptr<ts::FakePlatform> fake_from(const json& spec) {
  auto f = std::make_shared<ts::FakePlatform>();
  if (spec.contains("permissions")) {
    const auto& p = spec.at("permissions");
    f->permissions->microphone = p.value("microphone", true);
    f->permissions->screenshot = p.value("screenshot", true);
    f->permissions->system_audio = p.value("system_audio", true);
    f->permissions->accessibility = p.value("accessibility", true);
  }
  if (spec.contains("devices"))
    for (const auto& d : spec.at("devices"))
      f->microphone->devices.push_back({d.at("name").get<std::string>(), d.value("is_default", false)});
  if (spec.contains("model_requirements"))
    for (const auto& r : spec.at("model_requirements"))
      f->requirements->list.push_back({r.at("model_id").get<std::string>(), r.at("min_version").get<std::string>(),
                                       r.at("category").get<std::string>()});
  return f;
}

Napi::Value fake_platform(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  if (js::is_nullish(js::kind_of(env, info[0]))) {
    set_platform_services_builder({});
    std::lock_guard lk(g_mu);
    g_current.reset();
    return env.Undefined();
  }
  json spec;
  try {
    spec = json::parse(js::read_lone<std::string>(env, info[0]));
    (void)fake_from(spec);  // malformed scripts fail here, not at initialize
  } catch (const json::exception& e) {
    throw js::ConvError(napi_invalid_arg, e.what());
  }
  set_platform_services_builder([spec](bool with_meeting_analysis) {
    auto f = fake_from(spec);
    {
      std::lock_guard lk(g_mu);
      g_current = f;
    }
    auto services = std::const_pointer_cast<vsr::PlatformServices>(f->services(with_meeting_analysis));
    if (spec.value("synthetic_tracks", false)) {
      auto tracks = std::make_shared<ts::SyntheticTrackFactory>();
      tracks->clock = services->host_clock_nanos;
      services->microphone = tracks;
      services->system_audio = tracks;
    }
    return vsr::SharedPlatformServices(services);
  });
  return env.Undefined();
}

Napi::Value fake_platform_calls(const Napi::CallbackInfo& info) {
  std::lock_guard lk(g_mu);
  json out = json::object();
  if (g_current)
    out = {{"permission_checks", g_current->permissions->calls.load()},
           {"device_lists", g_current->microphone->list_calls.load()},
           {"microphone_warm_ups", g_current->microphone->warm_ups.load()},
           {"system_audio_warm_ups", g_current->system_audio->warm_ups.load()},
           {"model_requirement_reads", g_current->requirements->calls.load()}};
  return Napi::String::New(info.Env(), out.dump());
}

}  // namespace

void register_test_platform_exports(ExportRegistry& r) {
  r.test_function("__test_fake_platform", fake_platform);
  r.test_function("__test_fake_platform_calls", fake_platform_calls);
}

}  // namespace kavlo::desktop
