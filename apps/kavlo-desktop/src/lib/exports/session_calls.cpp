// The promise-returning session calls. Each converts its argument, takes a
// copy of the server handle from the runtime slot and queues a SessionCall
// task; the handler runs on the task's own thread (where it may wait for the
// session's acknowledgement) and the promise settles with {session_id,
// generation} or rejects with an Error whose message is the JSON text of the
// handler's SessionError.
#include <functional>
#include <optional>

#include "kavlo/desktop/record_tables.hpp"
#include "kavlo/desktop/runtime.hpp"
#include "promise_task.hpp"
#include "vantro/session_runtime/server/handlers.hpp"
#include "vantro/session_runtime/types/session_error.hpp"

namespace kavlo::desktop {

namespace {

namespace vsr = vantro::session_runtime;

// The unit of work of one call: the handler bound to its own handle copy
// and record; it runs once.
using SessionCallBody = std::function<vsr::SessionReply()>;

// On a thread of its own: a call that waits for its session's answer never
// holds up the teardown of the environment that made it.
class SessionCall final : public ThreadPromiseTask {
 public:
  SessionCall(Napi::Env env, SessionCallBody body) : ThreadPromiseTask(env), body_(std::move(body)) {}

 protected:
  void run() override {
    if (!body_) {
      failure_ = "SessionCall already run";
      return;
    }
    SessionCallBody body = std::move(body_);
    body_ = nullptr;
    vsr::SessionReply reply = body();
    body = nullptr;  // the handle copy and the record go with the body
    if (reply)
      result_ = std::move(*reply);
    else
      failure_ = vsr::session_error_json(reply.error());
  }

  void settle() override {
    napi_env env = Env();
    if (failure_) return reject("GenericFailure", *failure_);
    napi_value out = js::new_object(env);
    js::set_named(env, out, "session_id", js::make_string(env, result_->session_id));
    js::set_named(env, out, "generation", js::make_u64(env, result_->generation));
    resolve(out);
  }

 private:
  SessionCallBody body_;
  std::optional<vsr::SessionCallResult> result_;
  std::optional<std::string> failure_;
};

template <typename R>
Napi::Value session_call(const Napi::CallbackInfo& info, vsr::SessionReply (*handler)(ServerHandle, R)) {
  auto env = info.Env();
  R record = js::read_record<R>(env, info[0]);
  std::optional<ServerHandle> handle;
  if (!with_runtime([&](Runtime& rt) { handle = rt.server; })) return not_initialized(env);
  auto* call = new SessionCall(env, [handler, h = std::move(*handle), r = std::move(record)]() mutable {
    return handler(std::move(h), std::move(r));
  });
  auto promise = call->promise();
  call->Queue();
  return promise;
}

Napi::Value start_session(const Napi::CallbackInfo& i) { return session_call<vsr::Start>(i, vsr::handle_start_session); }
Napi::Value pause_session(const Napi::CallbackInfo& i) { return session_call<vsr::Pause>(i, vsr::handle_pause_session); }
Napi::Value resume_session(const Napi::CallbackInfo& i) {
  return session_call<vsr::Resume>(i, vsr::handle_resume_session);
}
Napi::Value stop_session(const Napi::CallbackInfo& i) { return session_call<vsr::Stop>(i, vsr::handle_stop_session); }
Napi::Value replay(const Napi::CallbackInfo& i) { return session_call<vsr::Replay>(i, vsr::handle_replay); }
Napi::Value update_dictation_config(const Napi::CallbackInfo& i) {
  return session_call<vsr::DictationConfigUpdate>(i, vsr::handle_update_dictation_config);
}
Napi::Value update_meeting_config(const Napi::CallbackInfo& i) {
  return session_call<vsr::MeetingConfigUpdate>(i, vsr::handle_update_meeting_config);
}
Napi::Value set_audio_input_device(const Napi::CallbackInfo& i) {
  return session_call<vsr::SetAudioInputDevice>(i, vsr::handle_set_audio_input_device);
}

}  // namespace

void register_session_call_exports(ExportRegistry& r) {
  r.function("start_session", start_session);
  r.function("pause_session", pause_session);
  r.function("resume_session", resume_session);
  r.function("stop_session", stop_session);
  r.function("replay", replay);
  r.function("update_dictation_config", update_dictation_config);
  r.function("update_meeting_config", update_meeting_config);
  r.function("set_audio_input_device", set_audio_input_device);
}

}  // namespace kavlo::desktop
