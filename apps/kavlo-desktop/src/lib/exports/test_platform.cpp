// Test-only exports (builds with KAVLO_TEST_HOOKS) that replace the platform
// record of later runtimes with scripted hooks.
//
// __test_fake_platform(json | null): the runtimes initialised from now on get
// a record of scripted hooks, from a JSON text
//   {"permissions": {"microphone", "screenshot", "system_audio", "accessibility": bool},
//    "devices": [{"name", "is_default"}],
//    "model_requirements": [{"model_id", "min_version", "category"}],
//    "synthetic_tracks": true, "meeting_detection": true}
// (synthetic_tracks: the microphone and system-audio factories hand out
// synthetic speech-like tracks, paced like devices; meeting_detection: the
// real meeting-detection hook, over the stand-ins __test_meeting_platform
// scripts)
// (every key optional); null restores the real record.
// __test_meeting_platform(json): scripts the stand-ins meeting detection
// reads, from a JSON text
//   {"clients": [{"pid", "input", "output"}], "apps": [{"pid", "name", "bundle_id", "active"}],
//    "windows": [{"owner_pid", "title", "layer", "onscreen", "width", "height", "number"}]}
// (clients: the CoreAudio process objects; apps: the running applications;
// windows: the window list, front to back; every key optional; "active"
// marks the frontmost application). "accessibility": [{"pid", "tree"}] gives
// each application's element tree: "role", "title", "description", "value",
// "identifier", "document", "url", "frame" [x, y, w, h], "children", and
// "focused_window" (an element) on the application element.
// __test_fake_platform_calls(): JSON text of the calls the current scripted
// record has seen: {"permission_checks", "device_lists", "microphone_warm_ups",
// "system_audio_warm_ups", "model_requirement_reads"}.
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kavlo/desktop/exports.hpp"
#include "kavlo/desktop/js_convert.hpp"
#include "kavlo/desktop/meeting_analyzer/hook.hpp"
#include "kavlo/desktop/meeting_analyzer/ocr.hpp"
#include "kavlo/platform/coreaudio.hpp"
#include "kavlo/platform/ax_element.hpp"
#include "kavlo/platform/window_capture.hpp"
#include "kavlo/platform/window_list.hpp"
#include "kavlo/platform/workspace.hpp"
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
    if (with_meeting_analysis && spec.value("meeting_detection", false))
      services->meeting_analysis = meeting_analyzer::make_meeting_monitor_hook();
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

template <typename T>
std::optional<T> opt(const json& j, const char* key) {
  if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
  return j.at(key).get<T>();
}

// An RGBA picture: a fill and rectangles (filled, or a border of the given
// width), coordinates clipped to the picture.
kavlo::platform::screen_capture_access::WindowImage scripted_image(const json& j) {
  const uint32_t w = std::min<uint32_t>(j.at("width").get<uint32_t>(), 8192);
  const uint32_t h = std::min<uint32_t>(j.at("height").get<uint32_t>(), 8192);
  kavlo::platform::screen_capture_access::WindowImage img{w, h, std::vector<uint8_t>(size_t(w) * h * 4, 255)};
  auto paint = [&](int64_t x0, int64_t y0, int64_t x1, int64_t y1, const json& rgb) {
    for (int64_t y = std::max<int64_t>(y0, 0); y < std::min<int64_t>(y1, h); ++y)
      for (int64_t x = std::max<int64_t>(x0, 0); x < std::min<int64_t>(x1, w); ++x)
        for (int c = 0; c < 3; ++c) img.rgba[(size_t(y) * w + size_t(x)) * 4 + c] = rgb.at(c).get<uint8_t>();
  };
  paint(0, 0, w, h, j.value("fill", json::array({0, 0, 0})));
  for (const auto& r : j.value("rects", json::array())) {
    const int64_t x = r.at("x"), y = r.at("y"), rw = r.at("w"), rh = r.at("h"), b = r.value("border", 0);
    const json& rgb = r.at("rgb");
    if (b <= 0) {
      paint(x, y, x + rw, y + rh, rgb);
      continue;
    }
    paint(x, y, x + rw, y + b, rgb), paint(x, y + rh - b, x + rw, y + rh, rgb);
    paint(x, y, x + b, y + rh, rgb), paint(x + rw - b, y, x + rw, y + rh, rgb);
  }
  return img;
}

// An accessibility element tree: role, the string attributes, a rectangle
// and children.
kavlo::platform::accessibility::AXUIElementRef scripted_element(const json& j, int depth = 0) {
  namespace ax = kavlo::platform::accessibility;
  auto e = std::make_shared<ax::AXElement>();
  for (const auto& [key, attr] : {std::pair{"role", "AXRole"}, {"title", "AXTitle"}, {"description", "AXDescription"},
                                  {"value", "AXValue"}, {"identifier", "AXIdentifier"}, {"document", "AXDocument"}})
    if (j.contains(key)) e->attributes[attr] = j.at(key).get<std::string>();
  // The focused window of an application element.
  if (j.contains("focused_window") && depth < 200)
    e->attributes["AXFocusedWindow"] = scripted_element(j.at("focused_window"), depth + 1);
  if (j.contains("url")) e->attributes["AXURL"] = ax::AXUrl{j.at("url").get<std::string>()};
  if (j.contains("frame")) {
    const auto& f = j.at("frame");
    e->attributes["AXPosition"] = ax::AXPoint{f.at(0).get<double>(), f.at(1).get<double>()};
    e->attributes["AXSize"] = ax::AXSize{f.at(2).get<double>(), f.at(3).get<double>()};
  }
  if (j.contains("children") && depth < 200) {
    std::vector<ax::AXUIElementRef> children;
    for (const auto& c : j.at("children")) children.push_back(scripted_element(c, depth + 1));
    e->attributes["AXChildren"] = std::move(children);
  }
  return e;
}

// Scripted OCR models: the detector answers fixed detections, the reader
// the given texts in turn.
void script_ocr_models(const json& j) {
  namespace ma = kavlo::desktop::meeting_analyzer;
  if (j.is_null()) return ma::set_ocr_model_library_for_testing({});  // the real libraries again
  struct Deim : ma::DeimModel {
    std::vector<ma::DeimDetection> out;
    std::optional<std::vector<ma::DeimDetection>> detect_rgb(const uint8_t*, uint32_t, uint32_t, float) override {
      return out;
    }
  };
  struct Surya : ma::SuryaModel {
    std::vector<std::string> texts;
    size_t next = 0;
    kavlo::Result<std::string> ocr_rgb(const uint8_t*, uint32_t, uint32_t) override {
      if (texts.empty()) return kavlo::fail("no text");
      return texts[next++ % texts.size()];
    }
  };
  std::vector<ma::DeimDetection> detections;
  for (const auto& d : j.value("detections", json::array()))
    detections.push_back({d.at("class_id").get<int32_t>(), d.value("score", 0.9f), d.at("box").at(0).get<float>(),
                          d.at("box").at(1).get<float>(), d.at("box").at(2).get<float>(), d.at("box").at(3).get<float>()});
  auto texts = j.value("texts", std::vector<std::string>{});
  ma::set_ocr_model_library_for_testing(ma::OcrModelLibrary{
      [detections](const std::string&, int) {
        auto m = std::make_unique<Deim>();
        m->out = detections;
        return std::unique_ptr<ma::DeimModel>(std::move(m));
      },
      [texts](const std::string&, int, int) {
        auto m = std::make_unique<Surya>();
        m->texts = texts;
        return std::unique_ptr<ma::SuryaModel>(std::move(m));
      }});
}

void script_meeting_platform(const json& spec) {
  namespace ca = kavlo::platform::coreaudio;
  namespace wl = kavlo::platform::window_list;
  namespace ws = kavlo::platform::workspace;
  if (spec.contains("clients")) {
    auto hal = std::dynamic_pointer_cast<ca::InMemoryHal>(ca::shared_hal());
    if (!hal) {
      hal = std::make_shared<ca::InMemoryHal>();
      ca::set_hal(hal);
    }
    std::vector<uint8_t> ids;
    ca::AudioObjectID id = 9000;
    for (const auto& c : spec.at("clients")) {
      const ca::AudioObjectID obj = id++;
      for (int b = 0; b < 4; ++b) ids.push_back(uint8_t(obj >> (8 * b)));
      hal->set_property_u32(obj, ca::kAudioProcessPropertyPID, c.at("pid").get<uint32_t>());
      hal->set_property_u32(obj, ca::kAudioProcessPropertyIsRunningInput, c.value("input", true) ? 1 : 0);
      hal->set_property_u32(obj, ca::kAudioProcessPropertyIsRunningOutput, c.value("output", true) ? 1 : 0);
    }
    hal->set_property_bytes(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyProcessObjectList, ids);
  }
  if (spec.contains("apps")) {
    std::vector<ws::RunningApplication> apps;
    for (const auto& a : spec.at("apps"))
      apps.push_back({a.at("pid").get<int32_t>(), opt<std::string>(a, "name"), opt<std::string>(a, "bundle_id"),
                      a.value("active", false)});
    auto w = std::make_shared<ws::InMemoryWorkspace>();
    w->set_running_applications(std::move(apps));
    ws::set_workspace(w);
  }
  if (spec.contains("windows")) {
    std::vector<wl::WindowDictionary> windows;
    for (const auto& w : spec.at("windows")) {
      wl::WindowDictionary d;
      d.name = opt<std::string>(w, "title");
      d.bounds = wl::WindowBounds{0.0, 0.0, w.value("width", 800.0), w.value("height", 600.0)};
      d.number = w.value("number", 1u);
      d.owner_pid = w.at("owner_pid").get<int32_t>();
      d.layer = w.value("layer", 0);
      d.is_onscreen = w.value("onscreen", true);
      windows.push_back(std::move(d));
    }
    auto server = std::make_shared<wl::InMemoryWindowServer>();
    server->set_windows(std::move(windows));
    wl::set_window_server(server);
  }
  if (spec.contains("captures")) {
    namespace sc = kavlo::platform::screen_capture_access;
    std::vector<sc::CapturableWindow> captures;
    for (const auto& c : spec.at("captures"))
      captures.push_back({c.at("id").get<uint32_t>(), c.at("owner_pid").get<int32_t>(),
                          sc::WindowFrame{c.value("x", 0), c.value("y", 0), c.value("width", 800.0), c.value("height", 600.0)},
                          opt<std::string>(c, "title"), scripted_image(c.at("image"))});
    auto capture = std::make_shared<sc::InMemoryWindowCapture>();
    capture->set_windows(std::move(captures));
    sc::set_window_capture(capture);
  }
  if (spec.contains("accessibility")) {
    namespace ax = kavlo::platform::accessibility;
    auto server = std::make_shared<ax::InMemoryElementServer>();
    for (const auto& a : spec.at("accessibility")) server->set_application(a.at("pid").get<int32_t>(), scripted_element(a.at("tree")));
    ax::set_element_server(server);
  }
  if (spec.contains("ocr")) script_ocr_models(spec.at("ocr"));
  if (spec.contains("scale")) {
    if (auto w = std::dynamic_pointer_cast<ws::InMemoryWorkspace>(ws::workspace()))
      w->set_main_screen({true, spec.at("scale").get<double>()});
  }
}

Napi::Value meeting_platform(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  try {
    script_meeting_platform(json::parse(js::read_lone<std::string>(env, info[0])));
  } catch (const json::exception& e) {
    throw js::ConvError(napi_invalid_arg, e.what());
  }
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
  r.test_function("__test_meeting_platform", meeting_platform);
}

}  // namespace kavlo::desktop
