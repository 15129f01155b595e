// The on-device dictation routes as the dictation session sees them, and the
// warm-up of their models.
//
//   install_local_dictation_routes();          // at runtime start
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kavlo/base/error.hpp"
#include "vantro/session_runtime/dictation_engine/asr_engine.hpp"
#include "vantro/session_runtime/dictation_engine/oneshot.hpp"
#include "vantro/session_runtime/dictation_engine/streaming.hpp"
#include "vantro/session_runtime/dictation_session/dictation_session.hpp"

namespace vantro::session_runtime {

// The engine settings of a local dictation.
AsrEngineSettings asr_settings_for_dictation(const DictationRouteRequest& request);

// The streaming route behind a started worker; finish() is the local update
// drain (held Final, Finish, lost-audio fallback, detected language).
// Both publish asr_started and asr_completed through `phases` around the
// final recognition.
// `recogniser` (the worker engine's shared back end) takes the hot words
// found on screen while the route runs.
std::unique_ptr<DictationRoute> make_streaming_route(std::unique_ptr<StreamingDictation> route,
                                                     DictationPhasePublisher phases = {},
                                                     std::shared_ptr<AsrBackend> recogniser = nullptr);
// The oneshot route behind a started worker; finish() first runs hot-word
// retrieval with the pool the session gave it (oneshot_retrieval.hpp).
std::unique_ptr<DictationRoute> make_oneshot_route(std::unique_ptr<OneshotDictation> route, uint64_t generation = 0,
                                                   DictationPhasePublisher phases = {});

// Builds the engine with `make_engine` (the model-backed one by default)
// and starts the route the request asks for; other requests are refused as
// unavailable.
kavlo::Result<std::unique_ptr<DictationRoute>> start_local_dictation_route(const DictationRouteRequest& request,
                                                                           const AsrEngineMaker& make_engine = {},
                                                                           EndOfTurnFactory turn_detector = make_model_turn_detector);
void install_local_dictation_routes();

// The build's on-device dictation recogniser.
inline constexpr AsrModelKind kDictationAsrModel = AsrModelKind::Qwen3Asr;

// Loads and warms the dictation recogniser and language identification once
// per process, and keeps language identification loaded when `languages`
// leaves the language open.
kavlo::Status preload_dictation(const std::vector<std::string>& languages, AsrModelKind kind = kDictationAsrModel);
// Test builds only: forgets the warm-ups done.
void reset_preload_dictation_for_tests();

}  // namespace vantro::session_runtime
