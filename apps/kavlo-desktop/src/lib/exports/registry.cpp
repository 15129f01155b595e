// Export registration.
//
// How to add or implement exports:
//   * Exports are grouped by feature, one file per group:
//     src/lib/exports/<group>.cpp defines
//         void register_<group>_exports(ExportRegistry& r);
//     which calls r.function("js_name", body) for each function (and
//     r.object("Name", creator) for exported objects).
//   * Add the group's registration function to kGroups below (one line).
//     Nothing else is shared: each group owns its file.
//   * The module's JS surface is fixed: kFunctionNames and kObjectNames list
//     every export. A listed function that no group registers gets a body
//     that throws "<name> is not available in this build"; registering a
//     name twice, or a name outside the lists, makes loading fail.
//   * Test-only exports (test_hooks.cpp) are registered only when the build
//     defines KAVLO_TEST_HOOKS; a release build never carries them.
#include <array>
#include <stdexcept>

#include "kavlo/desktop/exports.hpp"
#include "kavlo/desktop/malloc_arenas.hpp"
#include "kavlo/desktop/runtime.hpp"

namespace kavlo::desktop {

void register_lifecycle_exports(ExportRegistry& r);
void register_session_call_exports(ExportRegistry& r);
void register_event_exports(ExportRegistry& r);
void register_device_exports(ExportRegistry& r);
void register_model_exports(ExportRegistry& r);
void register_recorder_context_exports(ExportRegistry& r);
void register_people_exports(ExportRegistry& r);
void register_dictation_llm_exports(ExportRegistry& r);
void register_notes_exports(ExportRegistry& r);
void register_hotword_pool_exports(ExportRegistry& r);
#ifdef KAVLO_TEST_HOOKS
void register_test_hook_exports(ExportRegistry& r);
void register_test_platform_exports(ExportRegistry& r);
void register_test_hotword_pool_exports(ExportRegistry& r);
#endif

namespace {

using GroupFn = void (*)(ExportRegistry&);

constexpr GroupFn kGroups[] = {
    register_lifecycle_exports,
    register_session_call_exports,
    register_event_exports,
    register_device_exports,
    register_model_exports,
    register_recorder_context_exports,
    register_people_exports,
    register_dictation_llm_exports,
    register_notes_exports,
    register_hotword_pool_exports,
#ifdef KAVLO_TEST_HOOKS
    register_test_hook_exports,
    register_test_platform_exports,
    register_test_hotword_pool_exports,
#endif
};

constexpr std::array<std::string_view, 41> kFunctionNames{
    "initialize",
    "shutdown",
    "get_runtime_info",
    "start_session",
    "pause_session",
    "resume_session",
    "stop_session",
    "replay",
    "update_dictation_config",
    "update_meeting_config",
    "set_audio_input_device",
    "recv_event",
    "get_state",
    "check_permissions",
    "list_audio_devices",
    "warmup_audio_devices",
    "set_microphone_keepalive_enabled",
    "get_system_memory_diagnostics",
    "warm_up_models",
    "get_models_status",
    "get_model_requirements",
    "clear_model_warm_up_status",
    "run_model_benchmark",
    "set_recorder_context",
    "set_recorder_auth_context",
    "set_grpc_auth_token",
    "configure_e2e_resilience",
    "reset_e2e_resilience",
    "label_people",
    "reset_meeting_upload",
    "set_dictation_llm_api_config",
    "set_dictation_local_llm_enabled",
    "set_dictation_local_llm_profile",
    "unload_dictation_local_llm",
    "preview_dictation_transform",
    "generate_meeting_notes",
    "generate_voice_notes",
    "start_hotword_pool_maintainer",
    "stop_hotword_pool_maintainer",
    "snapshot_hotword_pool",
    "get_hotword_pool_debug_snapshot",
};

constexpr std::array<std::string_view, 2> kObjectNames{"PreloadModel", "BenchmarkModel"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// The body of a listed function that no group provides.
template <std::size_t I>
Napi::Value unavailable(const Napi::CallbackInfo&) {
  not_available(kFunctionNames[I]);
}

template <std::size_t... I>
constexpr std::array<ExportBody, sizeof...(I)> make_unavailable(std::index_sequence<I...>) {
  return {&unavailable<I>...};
}
constexpr auto kUnavailable = make_unavailable(std::make_index_sequence<kFunctionNames.size()>{});

// Every function the module creates calls this, with its ExportBody as data.
napi_value trampoline(napi_env env, napi_callback_info cbinfo) {
  try {
    Napi::CallbackInfo info(env, cbinfo);
    auto body = reinterpret_cast<ExportBody>(info.Data());
    return body(info);
  } catch (const js::ConvError& e) {
    js::throw_conv_error(env, e);
  } catch (const Napi::Error& e) {
    e.ThrowAsJavaScriptException();
  } catch (const std::exception& e) {
    js::throw_conv_error(env, js::ConvError(napi_generic_failure, e.what()));
  }
  return nullptr;
}

// Registrations outlive every environment the module is loaded into.
const ExportRegistry& registry() {
  static const ExportRegistry r = [] {
    ExportRegistry reg;
    for (auto group : kGroups) group(reg);
    for (std::size_t i = 0; i < kFunctionNames.size(); ++i) {
      bool found = false;
      for (const auto& f : reg.functions()) found = found || f.name == kFunctionNames[i];
      if (!found) reg.function(kFunctionNames[i], kUnavailable[i]);
    }
    return reg;
  }();
  return r;
}

}  // namespace

void ExportRegistry::check_new(std::string_view name) const {
  for (const auto& f : functions_)
    if (f.name == name) throw std::logic_error("export `" + std::string(name) + "` registered twice");
  for (const auto& o : objects_)
    if (o.name == name) throw std::logic_error("export `" + std::string(name) + "` registered twice");
}

void ExportRegistry::function(std::string_view name, ExportBody body) {
  if (!listed(kFunctionNames, name)) throw std::logic_error("`" + std::string(name) + "` is not an export of this module");
  check_new(name);
  functions_.push_back({std::string(name), body});
}

void ExportRegistry::test_function(std::string_view name, ExportBody body) {
  check_new(name);
  functions_.push_back({std::string(name), body});
}

void ExportRegistry::object(std::string_view name, ObjectCreator create) {
  if (!listed(kObjectNames, name)) throw std::logic_error("`" + std::string(name) + "` is not an export of this module");
  check_new(name);
  objects_.push_back({std::string(name), create});
}

Napi::Object register_exports(Napi::Env env, Napi::Object exports) {
  (void)bound_malloc_arenas();
  const ExportRegistry* reg = nullptr;
  try {
    reg = &registry();
  } catch (const std::exception& e) {
    throw Napi::Error::New(env, e.what());
  }
  for (const auto& f : reg->functions()) {
    napi_value fn = nullptr;
    napi_status st = napi_create_function(env, f.name.c_str(), f.name.size(), trampoline,
                                          reinterpret_cast<void*>(f.body), &fn);
    if (st == napi_ok) st = napi_set_named_property(env, exports, f.name.c_str(), fn);
    if (st != napi_ok) {
      Napi::Value err(env, js::make_error(env, js::status_name(st), "Failed to register function `" + f.name + "`"));
      throw Napi::Error(env, err);
    }
  }
  for (const auto& o : reg->objects()) exports.Set(o.name, o.create(env));
  return exports;
}

Napi::Value returned_error(Napi::Env env, std::string_view message, std::string_view code) {
  napi_value err = js::make_error(env, code, message);
  if (!err) throw Napi::Error::New(env, std::string(message));
  return Napi::Value(env, err);
}

Napi::Value not_initialized(Napi::Env env) { return returned_error(env, kNotInitialized); }

void not_available(std::string_view name) {
  throw js::ConvError(napi_generic_failure, std::string(name) + " is not available in this build");
}

}  // namespace kavlo::desktop
