// Test-only exports, compiled and registered only in builds with
// KAVLO_TEST_HOOKS.
//
// __test_echo_record(typeName, value): converts `value` as the named record,
// option object or enumeration exactly as the real exports do (conversion
// errors are thrown the same way) and returns the result as JSON text.
//
// __test_script_sessions(json | null): installs scripted session bodies
// (see scripted_sessions.hpp) from a JSON text
//   {"default": {script}, "sessions": {"<id>": {script}}}
// where a script may hold refuse_start {code, message}, skip_start_reply,
// end_after_start, drop_commands, refuse_commands {code, message},
// exit_error, replay_error, replay_error_code, replay_error_after_ack,
// gate names hold_start_reply / hold_stop_reply / hold_exit and
// gate_timeout_ms (how long an unopened gate holds); null restores
// the built-in bodies.
// __test_open_gate(name): opens a named gate of the scripts.
// __test_session_runs(): JSON text of the scripted runs so far.
// __test_push_events(kind, count): puts events on the runtime's channel:
//   "power" (count power events), "samples" (one of every kind),
//   "unconvertible" (an event whose conversion to JS fails).
// __test_set_ack_timeout_ms(ms): the acknowledgement time-out of later calls.
// __test_throwing_task(text | null): a promise task whose work throws a
//   std::runtime_error with that text (null: something that is not a
//   std::exception).
// __test_sentencepiece(ggufPath, text): the ids of `text` under the
//   SentencePiece model of a model file ("tokenizer.spm.model_bytes"),
//   loaded as the on-device recognisers load it; its errors are thrown.
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kavlo/desktop/runtime.hpp"
#include "vantro/session_runtime/server/session_bodies.hpp"
#include "vantro/session_runtime/test_support/scripted_sessions.hpp"

#include "kavlo/desktop/exports.hpp"
#include "kavlo/desktop/option_tables.hpp"
#include "kavlo/desktop/record_json.hpp"
#include "kavlo/desktop/record_tables.hpp"
#include "promise_task.hpp"
#include "vantro/models/utils/tokenizers.hpp"

namespace kavlo::desktop {

namespace {

namespace vsr = vantro::session_runtime;

using Echo = std::string (*)(napi_env, napi_value);

// The three echo helpers share the signature of Echo so that each instantiation fits in the table
// below; they differ only in the reader they use. This one serves records and enumerations through
// js::Reader.
template <typename T>
std::string echo_record(napi_env env, napi_value v) {
  return js::to_json(js::Reader<T>::read(env, v)).dump();
}
// For option objects, which are described by an OptionSpec and read with js::read_options, the
// same call the real exports make.
template <typename T>
std::string echo_options(napi_env env, napi_value v) {
  return js::to_json(js::read_options<T>(env, v)).dump();
}
// For a type that is read as a whole argument by js::read_lone instead of as a record or option
// object.
template <typename T>
std::string echo_lone(napi_env env, napi_value v) {
  return js::to_json(js::read_lone<T>(env, v)).dump();
}

// One row of the echo table: the name a test passes and the instantiation that converts that type.
struct EchoEntry {
  std::string_view name;
  Echo echo;
};

// Names are compared exactly and the first match wins, so a name must appear once. The chosen
// helper has to match the way the type is read in production, otherwise the echo would test a
// different conversion path.
constexpr EchoEntry kEchoes[] = {
    {"Start", echo_record<vsr::Start>},
    {"Replay", echo_record<vsr::Replay>},
    {"PluginAudioInput", echo_record<vsr::PluginAudioInput>},
    {"Pause", echo_record<vsr::Pause>},
    {"Resume", echo_record<vsr::Resume>},
    {"Stop", echo_record<vsr::Stop>},
    {"SetAudioInputDevice", echo_record<vsr::SetAudioInputDevice>},
    {"Check", echo_record<vsr::Check>},
    {"DictationConfig", echo_record<vsr::DictationConfig>},
    {"DictationConfigUpdate", echo_record<vsr::DictationConfigUpdate>},
    {"DictationContext", echo_record<vsr::DictationContext>},
    {"DictationTextContext", echo_record<vsr::DictationTextContext>},
    {"DictationTextSelection", echo_record<vsr::DictationTextSelection>},
    {"DictationActionItemContext", echo_record<vsr::DictationActionItemContext>},
    {"DictationActionItem", echo_record<vsr::DictationActionItem>},
    {"UserContext", echo_record<vsr::UserContext>},
    {"MeetingConfig", echo_record<vsr::MeetingConfig>},
    {"MeetingConfigUpdate", echo_record<vsr::MeetingConfigUpdate>},
    {"LabelPeople", echo_record<vsr::LabelPeople>},
    {"ResetMeetingUpload", echo_record<vsr::ResetMeetingUpload>},
    {"PeopleCandidate", echo_record<vsr::PeopleCandidate>},
    {"PeopleLabel", echo_record<vsr::PeopleLabel>},
    {"TranscriptSpeakerCue", echo_record<vsr::TranscriptSpeakerCue>},
    {"RecorderAuthContext", echo_record<vsr::RecorderAuthContext>},
    {"MeetingNotesRequest", echo_record<vsr::MeetingNotesRequest>},
    {"VoiceNoteRequest", echo_record<vsr::VoiceNoteRequest>},
    {"DictationTransformPreviewRequest", echo_record<vsr::DictationTransformPreviewRequest>},
    {"StopReason", echo_record<vsr::StopReason>},
    {"StopWaitFor", echo_record<vsr::StopWaitFor>},
    {"ReplayWorkflowIntent", echo_record<vsr::ReplayWorkflowIntent>},
    {"ResetWorkflowIntent", echo_record<vsr::ResetWorkflowIntent>},
    {"LlmMode", echo_record<vsr::LlmMode>},
    {"DictationMode", echo_record<vsr::DictationMode>},
    {"LocalAsrModel", echo_record<vsr::LocalAsrModel>},
    {"InferenceBackend", echo_record<vsr::InferenceBackend>},
    {"MeetingAnalysisMode", echo_record<vsr::MeetingAnalysisMode>},
    {"DictationContextType", echo_record<vsr::DictationContextType>},
    {"InitializeOptions", echo_options<InitializeOptions>},
    {"PreloadOptions", echo_options<vsr::PreloadOptions>},
    {"BenchmarkModel", echo_lone<vsr::BenchmarkModel>},
};

// Picks the converter by name, then applies it to the second argument. That argument is not looked
// at until a name has matched, so an unknown name is reported first, whatever the value is.
Napi::Value echo_record_export(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  auto name = js::read_lone<std::string>(env, info[0]);
  for (const auto& e : kEchoes)
    if (e.name == name) return Napi::String::New(env, e.echo(env, info[1]));
  // The trampoline in registry.cpp catches this and throws it to JS, the same route that
  // conversion errors from the echo helpers take.
  throw js::ConvError(napi_invalid_arg, "no record named " + name);
}

namespace ts = vsr::test_support;
using nlohmann::json;

// Guards the map returned by gates(). It covers only the lookup and insertion in gate_named, and
// is released before a gate is opened.
std::mutex g_gates_mu;
// Call with g_gates_mu held. The map is allocated once and never deleted, so no static destructor
// takes it away at process exit.
std::map<std::string, std::shared_ptr<ts::Gate>>& gates() {
  static auto* g = new std::map<std::string, std::shared_ptr<ts::Gate>>();
  return *g;
}
// Creates the gate on first mention, so a test may open a gate before or after the script that
// uses it is installed; both get the same object. Entries are never removed: a later script that
// reuses a name gets the old gate in whatever state it was left, so independent tests should use
// different names.
std::shared_ptr<ts::Gate> gate_named(const std::string& name) {
  std::lock_guard lk(g_gates_mu);
  auto& g = gates()[name];
  // operator[] inserts a null pointer for a new name, which is how a first mention is recognised.
  if (!g) g = std::make_shared<ts::Gate>();
  return g;
}

// The scripted bodies installed last, kept here so that session_runs can read their record; null
// while the built-in bodies are in use. Like the gate map, the holder is never destroyed.
std::shared_ptr<ts::ScriptedSessions>& scripted() {
  static auto* s = new std::shared_ptr<ts::ScriptedSessions>();
  return *s;
}

// The position in the wire-name table is cast directly to the enumerator, so the table must follow
// the order of the enumeration, starting at 0 without gaps. A match at index 2, for example,
// becomes the enumerator with value 2.
vsr::SessionErrorCode code_named(const std::string& wire) {
  const auto& names = vsr::EnumNames<vsr::SessionErrorCode>::wire;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == wire) return static_cast<vsr::SessionErrorCode>(i);
  throw js::ConvError(napi_invalid_arg, "no session error code " + wire);
}

// Builds one script from its JSON object; keys that are missing leave the feature off or at its
// default. Values of the wrong type raise json::exception, which script_sessions turns into a
// conversion error.
ts::SessionScript script_from(const json& j) {
  ts::SessionScript s;
  // A missing key means no error is scripted. Once the key is there, code and message are
  // required, since at() throws without them, while session_id may be left out.
  auto error = [&](const char* key) -> std::optional<vsr::SessionError> {
    if (!j.contains(key)) return std::nullopt;
    const auto& e = j.at(key);
    return vsr::session_error_new(e.value("session_id", ""), code_named(e.at("code").get<std::string>()),
                                  e.at("message").get<std::string>());
  };
  s.refuse_start = error("refuse_start");
  s.refuse_commands = error("refuse_commands");
  // value() falls back only when the key is missing. A key with a value of another type, such as
  // the text "true", still throws.
  s.skip_start_reply = j.value("skip_start_reply", false);
  s.end_after_start = j.value("end_after_start", false);
  s.drop_commands = j.value("drop_commands", false);
  if (j.contains("exit_error")) s.exit_error = j.at("exit_error").get<std::string>();
  if (j.contains("replay_error")) s.replay_error = j.at("replay_error").get<std::string>();
  s.replay_error_code = j.value("replay_error_code", "");
  s.replay_error_after_ack = j.value("replay_error_after_ack", false);
  // Gates are shared by name, so two scripts that name the same gate wait on one object, and a
  // single __test_open_gate call opens it for both.
  if (j.contains("hold_start_reply")) s.before_start_reply = gate_named(j.at("hold_start_reply"));
  if (j.contains("hold_stop_reply")) s.before_stop_reply = gate_named(j.at("hold_stop_reply"));
  if (j.contains("hold_exit")) s.before_exit = gate_named(j.at("hold_exit"));
  // Whole milliseconds: 250 gives 250 ms. Without the key the default of SessionScript stays.
  if (j.contains("gate_timeout_ms")) s.gate_timeout = std::chrono::milliseconds(j.at("gate_timeout_ms").get<int64_t>());
  return s;
}

Napi::Value script_sessions(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  // Both null and undefined, so calling without an argument restores the built-in bodies too.
  if (js::is_nullish(js::kind_of(env, info[0]))) {
    vsr::set_session_bodies(nullptr);
    // Forgets the recorded runs as well: session_runs returns an empty array from here on.
    scripted() = nullptr;
    return env.Undefined();
  }
  json spec;
  // Only parser errors are translated here. A ConvError from reading the argument is not a
  // json::exception and passes through unchanged.
  try {
    spec = json::parse(js::read_lone<std::string>(env, info[0]));
  } catch (const json::exception& e) {
    throw js::ConvError(napi_invalid_arg, e.what());
  }
  // A fresh object per call, so its record of runs starts empty. It is filled completely before it
  // is installed; if any script is invalid, the bodies installed earlier stay in force.
  auto bodies = std::make_shared<ts::ScriptedSessions>();
  try {
    if (spec.contains("default")) bodies->default_script() = script_from(spec.at("default"));
    if (spec.contains("sessions"))
      for (const auto& [id, s] : spec.at("sessions").items()) bodies->script(id) = script_from(s);
  } catch (const json::exception& e) {
    throw js::ConvError(napi_invalid_arg, e.what());
  }
  // The runtime and session_runs must share this one object, otherwise the runs reported would not
  // be those of the bodies in use.
  scripted() = bodies;
  vsr::set_session_bodies(bodies);
  return env.Undefined();
}

Napi::Value open_gate(const Napi::CallbackInfo& info) {
  gate_named(js::read_lone<std::string>(info.Env(), info[0]))->open();
  return info.Env().Undefined();
}

Napi::Value session_runs(const Napi::CallbackInfo& info) {
  json out = json::array();
  // The local shared_ptr keeps the bodies alive during the loop. The cancelled value is loaded
  // from the token at the time of this call and is false for a run without a token, whereas
  // cancel_token_at_stop is copied as the run recorded it.
  if (auto s = scripted())
    for (const auto& r : s->runs())
      out.push_back({{"session_id", r.session_id},
                     {"generation", r.generation},
                     {"body", r.body},
                     {"commands", r.commands},
                     {"cancel_token_at_stop", r.cancel_token_at_stop},
                     {"cancelled", r.cancel_token ? r.cancel_token->load() : false},
                     {"ended", r.ended}});
  return Napi::String::New(info.Env(), out.dump());
}

// Fixed events that exercise the conversion to JS. The values favour edge cases: present and
// absent optionals, empty and filled lists, and integers too large for 32 bits.
std::vector<RuntimeEvent> sample_events() {
  std::vector<RuntimeEvent> out;
  // 4294967296 is 2^32, one more than an unsigned 32-bit integer holds, so a conversion that
  // narrows it changes the result. The fractions here are exact in binary, so a float turned into
  // a JS number compares equal to its literal.
  vsr::SyncChunk sync{"s1", 4294967296ULL, 10, 20, 30, 40, 0.5f, {0.25f, 0.75f}, 0.125f, 1.0f, {}, 0.0f};
  out.emplace_back(sync);
  out.emplace_back(vsr::MicChunk{"s1", 1, 2, 3, 4, 5, 0.5f, {1.5f}, 0.25f, -3.0f});
  // The two attendees complement each other: optionals that are absent in the first are set in the
  // second and the reverse, so both forms of each are converted.
  vsr::MeetingAnalysis analysis{"Standup", std::nullopt,
                                {vsr::MeetingAttendee{"Ann", true, std::nullopt, "u1", vsr::AttendeeMatchSource::Meeting},
                                 vsr::MeetingAttendee{"Bob", false, "data:image/jpeg;base64,AA", std::nullopt, std::nullopt}},
                                std::nullopt};
  out.emplace_back(vsr::RuntimeInfo{"s1", 1, 2, 3, 4, analysis});
  out.emplace_back(vsr::PowerEvent{});
  out.emplace_back(vsr::MeetingCaptureStopped{"m1", 2, vsr::StopReason::MeetingEndedTimeout});
  out.emplace_back(vsr::MeetingCheckpointReady{"m1", 2, vsr::StopReason::ManualStop});
  out.emplace_back(vsr::SessionAudioOutputReady{"d1", 3, vsr::SessionKind::Dictation, "/tmp/out.flac"});

  vsr::State state;
  // Two sessions show different recorder states: this one failed, with a code and a message, the
  // other is paused and carries a stop reason.
  vsr::SessionState failed;
  failed.generation = 7;
  failed.session_kind = vsr::SessionKind::Meeting;
  failed.session_mode = vsr::SessionMode::Replay;
  failed.recorder_state = vsr::RecorderState::failed(vsr::RecorderErrorCode::CheckpointAudioMissing, "no audio");
  state.sessions["m1"] = failed;
  vsr::SessionState live;
  live.generation = 1;
  live.session_kind = vsr::SessionKind::Dictation;
  live.inference_backend = vsr::InferenceBackend::Local;
  live.recorder_state = vsr::RecorderState::paused();
  live.stop_reason = vsr::StopReason::ManualStop;
  live.noise_suppression = true;
  // This stores a copy. live is used again in the workflow snapshot below, and a change made to it
  // after this line would make the two differ.
  state.sessions["d1"] = live;
  state.ostrel_network = vsr::OstrelNetworkStatus{true, 12, std::nullopt, std::nullopt, 1700000000000ULL};
  state.timestamp = 123;
  state.meeting_app = vsr::MeetingAppType::GoogleMeet;
  state.meeting_app_info = vsr::MeetingAppInfo{42, vsr::MeetingAppType::GoogleMeet, "Chrome", "com.google.Chrome", std::nullopt};
  out.emplace_back(state);

  // The snapshot carries a dictation state and a meeting state at once, although its kind is
  // Dictation, so that one event runs both nested conversions.
  vsr::SessionWorkflowSnapshot snap;
  snap.session_id = "d1";
  snap.generation = 1;
  snap.version = 5;
  snap.session_kind = vsr::SessionKind::Dictation;
  snap.recorder_lifecycle = vsr::RecorderLifecycle::Active;
  snap.recorder_session = live;
  vsr::DictationStateUpdate d;
  d.session_id = "d1";
  d.generation = 1;
  d.event_timestamp_ms = 1700000000000ULL;
  d.lifecycle_phase = vsr::DictationLifecyclePhase::CleanupFirstPartial;
  d.status = vsr::DictationStatus::Waiting;
  vsr::Transcript t{"local-1-unconfirmed", "hello", 0.0, 1.5, std::nullopt, std::nullopt, false,
                    vsr::TranscriptTrack::Microphone, "en"};
  d.state = vsr::TranscriptState{1.5, 3, {t}};
  d.cleanup_is_final = false;
  // Present but default-constructed, which is not the same as an absent optional: the converter
  // has to handle the metrics object itself.
  d.cleanup_inference_metrics = vsr::CleanupInferenceMetrics{};
  d.asr_finalization_metrics = vsr::AsrFinalizationMetrics{10, 20};
  snap.dictation_state = d;
  vsr::MeetingStateUpdate m;
  m.session_id = "d1";
  m.generation = 1;
  m.status = vsr::MeetingStreamStatus::Incomplete;
  m.meeting_job_status = vsr::MeetingJobStatus::Diarizing;
  snap.meeting_state = m;
  snap.meeting_save_progress = vsr::MeetingSaveProgress{vsr::MeetingSavePhase::FinalizingCheckpoint, 1.5, std::nullopt, 99};
  out.emplace_back(vsr::Box<vsr::SessionWorkflowSnapshot>(snap));

  out.emplace_back(vsr::ModelWarmUpStatus{vsr::PreloadModel::TurnDetector, vsr::WarmUpPhase::Error, "no model"});
  out.emplace_back(vsr::GrpcAuthTokenRefreshRequested{"s1", std::nullopt});
  return out;
}

// The runtime is checked before the kind, so without a runtime even an unknown kind yields the
// returned Error instead of a thrown one.
Napi::Value push_events(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  auto kind = js::read_lone<std::string>(env, info[0]);
  // Defaults to 1 and matters only for "power"; the other kinds ignore it. A count of 0 sends
  // nothing.
  auto count = js::read_lone_optional<uint32_t>(env, info[1]).value_or(1);
  // The sender is copied out of the runtime slot, so the events are built and sent after the
  // with_runtime callback has ended.
  Sender<RuntimeEvent> tx;
  if (!with_runtime([&](Runtime& rt) { tx = rt.event_tx; })) return not_initialized(env);
  std::vector<RuntimeEvent> evs;
  if (kind == "power") {
    for (uint32_t i = 0; i < count; ++i) evs.emplace_back(vsr::PowerEvent{});
  } else if (kind == "samples") {
    evs = sample_events();
  } else if (kind == "unconvertible") {
    // The text starts with the byte 1. The hex escape ends before the "u" because that is not a
    // hex digit, so the word after it stays intact.
    evs.emplace_back(vsr::GrpcAuthTokenRefreshRequested{"\x01unconvertible", std::nullopt});
  } else {
    throw js::ConvError(napi_invalid_arg, "unknown event kind " + kind);
  }
  // The result is discarded: an event that the channel does not accept is dropped, and the call
  // still returns undefined. A test cannot take the return value as proof of delivery.
  for (auto& e : evs) (void)tx.try_send(std::move(e));
  return env.Undefined();
}

Napi::Value set_ack_timeout_ms(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  auto ms = js::read_lone<uint32_t>(env, info[0]);
  // Changes the handle in the runtime slot. session_call copies that handle when a call is made,
  // so calls already queued keep the time-out they started with.
  if (!with_runtime([&](Runtime& rt) { rt.server.ack_timeout = std::chrono::milliseconds(ms); }))
    return not_initialized(env);
  return env.Undefined();
}

// Its work always ends in an exception. settle would fulfil the promise with undefined, so a
// fulfilled promise tells a test that the exception got lost on the way.
class ThrowingTask final : public PromiseTask {
 public:
  ThrowingTask(Napi::Env env, std::optional<std::string> text) : PromiseTask(env), text_(std::move(text)) {}

 protected:
  void run() override {
    if (text_) throw std::runtime_error(*text_);
    // An int does not derive from std::exception, so only a catch-all handler can stop it; this
    // exercises that branch apart from the one for runtime_error.
    throw 42;
  }
  void settle() override { resolve(Env().Undefined()); }

 private:
  std::optional<std::string> text_;
};

Napi::Value throwing_task(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  auto text = js::read_lone_optional<std::string>(env, info[0]);
  auto* task = new ThrowingTask(env, std::move(text));
  // The promise is fetched before the task is queued, and the task pointer is not used after
  // Queue.
  auto promise = task->promise();
  task->Queue();
  return promise;
}

Napi::Value sentencepiece_ids(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  // Both arguments are converted before the model file is opened, so a wrong argument fails
  // without the cost of loading.
  const auto path = js::read_lone<std::string>(env, info[0]);
  const auto text = js::read_lone<std::string>(env, info[1]);
  auto tok = vantro::models::load_gguf_sentencepiece(path);
  // Loading and encoding can fail separately; each failure is thrown with its own display text, so
  // a test can tell a bad model file from a text that cannot be encoded.
  if (!tok) throw Napi::Error::New(env, tok.error().display());
  auto ids = tok->encode_ids(text);
  if (!ids) throw Napi::Error::New(env, ids.error().display());
  auto out = Napi::Array::New(env, ids->size());
  for (uint32_t i = 0; i < ids->size(); ++i) out.Set(i, Napi::Number::New(env, (*ids)[i]));
  return out;
}

}  // namespace

// test_function skips the check against the fixed export list, which holds none of these names. A
// name registered twice still throws and makes loading fail.
void register_test_hook_exports(ExportRegistry& r) {
  r.test_function("__test_echo_record", echo_record_export);
  r.test_function("__test_script_sessions", script_sessions);
  r.test_function("__test_open_gate", open_gate);
  r.test_function("__test_session_runs", session_runs);
  r.test_function("__test_push_events", push_events);
  r.test_function("__test_set_ack_timeout_ms", set_ack_timeout_ms);
  r.test_function("__test_throwing_task", throwing_task);
  r.test_function("__test_sentencepiece", sentencepiece_ids);
}

}  // namespace kavlo::desktop
