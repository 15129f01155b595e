// Test-only exports (builds with KAVLO_TEST_HOOKS) for the hot-word pool.
//
// __test_hotword_pool(json): from a JSON text
//   {"advance_clock_s": n, "spawn_failure": errno}
// (advance_clock_s: moves the pool's monotonic clock forward by n seconds;
// spawn_failure: later maintainer starts fail with that OS error, 0 lifts
// it; every key optional).
#include <nlohmann/json.hpp>

#include "kavlo/desktop/exports.hpp"
#include "kavlo/desktop/hotword_pool.hpp"
#include "kavlo/desktop/js_convert.hpp"

namespace kavlo::desktop {

namespace {

using nlohmann::json;
namespace hp = hotword_pool;

Napi::Value hotword_pool_hooks(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  try {
    const json spec = json::parse(js::read_lone<std::string>(env, info[0]));
    if (spec.contains("advance_clock_s"))
      hp::advance_pool_clock_for_testing(std::chrono::seconds(spec.at("advance_clock_s").get<int64_t>()));
    if (spec.contains("spawn_failure")) hp::set_spawn_failure_for_testing(spec.at("spawn_failure").get<int>());
  } catch (const json::exception& e) {
    throw js::ConvError(napi_invalid_arg, e.what());
  }
  return env.Undefined();
}

}  // namespace

void register_test_hotword_pool_exports(ExportRegistry& r) { r.test_function("__test_hotword_pool", hotword_pool_hooks); }

}  // namespace kavlo::desktop
