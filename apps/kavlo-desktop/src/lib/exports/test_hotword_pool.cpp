// Test-only exports (builds with KAVLO_TEST_HOOKS) for the hot-word pool.
//
// __test_hotword_pool(json): from a JSON text
//   {"advance_clock_s": n, "spawn_failure": errno,
//    "ner": [{"text", "label", "score"}] | null, "ner_delay_ms": n,
//    "echo_recogniser": bool}
// (advance_clock_s: moves the pool's monotonic clock forward by n seconds;
// spawn_failure: later maintainer starts fail with that OS error, 0 lifts
// it; ner: the entity recogniser answers, for each text, the listed
// entities whose text occurs in it, null restores the real one;
// ner_delay_ms: with "ner", each batch the scripted recogniser answers
// takes that long;
// echo_recogniser: on-device dictations of the current runtime recognise
// "hello" followed by the hot words the recogniser holds, false restores
// the real routes; every key optional).
//
// __test_gliner_model(path): writes a small GLiNER model file with seeded
// weights and a SentencePiece tokenizer trained here (false when spm_train
// is missing).
// __test_ner_predict(json): for {"texts": [...], "labels": [...]}, the
// process-wide entity recogniser's answer, one list of {text, label, score}
// per text; its failure is thrown.
#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "kavlo/desktop/exports.hpp"
#include "kavlo/desktop/hotword_pool.hpp"
#include "kavlo/desktop/js_convert.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "hot_word_echo.hpp"
#include "test_model.h"
#include "vantro/screen/ner.hpp"
#include "vantro/session_runtime/dictation_engine/local_routes.hpp"

namespace kavlo::desktop {

namespace {

using nlohmann::json;
namespace hp = hotword_pool;
namespace sc = vantro::screen;
namespace vsr = vantro::session_runtime;

class ScriptedNer final : public sc::NerModel {
 public:
  ScriptedNer(std::vector<sc::NerEntity> entities, std::chrono::milliseconds delay)
      : entities_(std::move(entities)), delay_(delay) {}
  kavlo::Result<sc::NerBatchPrediction> predict(const std::vector<std::string>& texts,
                                                const std::vector<std::string>&) override {
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    sc::NerBatchPrediction p;
    for (const auto& t : texts) {
      std::vector<sc::NerEntity> found;
      for (const auto& e : entities_)
        if (t.find(e.text) != std::string::npos) found.push_back(e);
      p.per_text.push_back(std::move(found));
    }
    p.cache_misses = texts.size();
    return p;
  }

 private:
  std::vector<sc::NerEntity> entities_;
  std::chrono::milliseconds delay_;
};

void script_ner(const json& j, std::chrono::milliseconds delay) {
  if (j.is_null()) return sc::set_ner_model_source_for_testing({});
  std::vector<sc::NerEntity> entities;
  for (const auto& e : j)
    entities.push_back({e.at("text").get<std::string>(), e.at("label").get<std::string>(), e.value("score", 0.9f)});
  sc::set_ner_model_source_for_testing([entities, delay]() -> kavlo::Result<std::shared_ptr<sc::NerModel>> {
    return std::shared_ptr<sc::NerModel>(std::make_shared<ScriptedNer>(entities, delay));
  });
}

void script_recogniser(bool echo) {
  if (!echo) return vsr::install_local_dictation_routes();
  vsr::set_dictation_route_factory([](const vsr::DictationRouteRequest& r) {
    return vsr::start_local_dictation_route(
        r, [](const vsr::AsrEngineSettings& s) { return vsr::make_asr_engine(s, std::make_shared<vantro::voice_engine::asr::testing::HotWordEcho>()); });
  });
}

Napi::Value hotword_pool_hooks(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  try {
    const json spec = json::parse(js::read_lone<std::string>(env, info[0]));
    if (spec.contains("advance_clock_s"))
      hp::advance_pool_clock_for_testing(std::chrono::seconds(spec.at("advance_clock_s").get<int64_t>()));
    if (spec.contains("spawn_failure")) hp::set_spawn_failure_for_testing(spec.at("spawn_failure").get<int>());
    if (spec.contains("ner"))
      script_ner(spec.at("ner"), std::chrono::milliseconds(spec.value("ner_delay_ms", int64_t{0})));
    if (spec.contains("echo_recogniser")) script_recogniser(spec.at("echo_recogniser").get<bool>());
  } catch (const json::exception& e) {
    throw js::ConvError(napi_invalid_arg, e.what());
  }
  return env.Undefined();
}

Napi::Value write_gliner_model(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  const std::filesystem::path path = js::read_lone<std::string>(env, info[0]);
  kavlo::testing::TempDir work;
  gliner_test::ModelSpec spec;
  spec.spm = gliner_test::train_spm(work.path());
  if (spec.spm.empty()) return Napi::Boolean::New(env, false);
  spec.pieces = gliner_test::spm_piece_count(spec.spm);
  gliner_test::write_model(spec, path);
  return Napi::Boolean::New(env, true);
}

Napi::Value ner_predict(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  std::vector<std::string> texts, labels;
  try {
    const json spec = json::parse(js::read_lone<std::string>(env, info[0]));
    texts = spec.at("texts").get<std::vector<std::string>>();
    labels = spec.at("labels").get<std::vector<std::string>>();
  } catch (const json::exception& e) {
    throw js::ConvError(napi_invalid_arg, e.what());
  }
  auto model = sc::global_ner_model();
  if (!model) throw Napi::Error::New(env, model.error().display());
  auto p = (*model)->predict(texts, labels);
  if (!p) throw Napi::Error::New(env, p.error().display());
  auto out = Napi::Array::New(env, p->per_text.size());
  for (uint32_t i = 0; i < p->per_text.size(); ++i) {
    auto list = Napi::Array::New(env, p->per_text[i].size());
    for (uint32_t k = 0; k < p->per_text[i].size(); ++k) {
      const auto& e = p->per_text[i][k];
      auto o = Napi::Object::New(env);
      o.Set("text", e.text);
      o.Set("label", e.label);
      o.Set("score", Napi::Number::New(env, e.score));
      list.Set(k, o);
    }
    out.Set(i, list);
  }
  return out;
}

}  // namespace

void register_test_hotword_pool_exports(ExportRegistry& r) {
  r.test_function("__test_hotword_pool", hotword_pool_hooks);
  r.test_function("__test_gliner_model", write_gliner_model);
  r.test_function("__test_ner_predict", ner_predict);
}

}  // namespace kavlo::desktop
