// People labelling and meeting upload reset: one backend call each, made on
// a worker-pool thread that waits for the shared async runtime to finish it.
#include <optional>
#include <string>

#include "kavlo/desktop/record_tables.hpp"
#include "kavlo/desktop/runtime.hpp"
#include "promise_task.hpp"
#include "vantro/session_runtime/backend/recorder_calls.hpp"

namespace kavlo::desktop {

namespace {

namespace vsr = vantro::session_runtime;
namespace backend = vantro::session_runtime::backend;

// Resolves with null, as the backend's reply carries nothing for JS. The run step only stores
// failure text, because JS values may be made only in settle, on the JS thread.
class LabelPeopleTask final : public PromiseTask {
 public:
  LabelPeopleTask(Napi::Env env, ServerHandle server, vsr::LabelPeople call)
      : PromiseTask(env), server_(std::move(server)), call_(std::move(call)) {}

 protected:
  void run() override {
    auto r = backend::label_people_blocking(server_, call_);
    if (!r) failure_ = r.error().display();
    // Lets go of the server on the worker, so a task waiting for the JS thread to settle it no
    // longer holds the handle.
    server_ = {};
  }
  void settle() override {
    if (failure_) return reject("GenericFailure", *failure_);
    resolve(Env().Null());
  }

 private:
  ServerHandle server_;
  vsr::LabelPeople call_;
  // Holds a failure the backend returned. What run throws lands in the base class's own private
  // member, and settle is then not called.
  std::optional<std::string> failure_;
};

// After a run that did not throw, exactly one of result_ and failure_ is set, so settle may
// dereference result_ once it has ruled out a failure.
class ResetMeetingUploadTask final : public PromiseTask {
 public:
  ResetMeetingUploadTask(Napi::Env env, ServerHandle server, vsr::ResetMeetingUpload call)
      : PromiseTask(env), server_(std::move(server)), call_(std::move(call)) {}

 protected:
  void run() override {
    auto r = backend::reset_meeting_upload_blocking(server_, call_);
    if (r)
      result_ = std::move(*r);
    else
      failure_ = r.error().display();
    server_ = {};
  }
  void settle() override {
    napi_env env = Env();
    if (failure_) return reject("GenericFailure", *failure_);
    try {
      // An absent text becomes null, which keeps it distinct from one that is present but empty.
      auto optional_text = [&](bool has, const std::string& v) {
        return has ? js::make_string(env, v) : js::make_null(env);
      };
      napi_value out = js::new_object(env);
      js::set_named(env, out, "session_id", js::make_string(env, result_->session_id()));
      // Taken from the reply, so a call that went through can still resolve with success false.
      js::set_named(env, out, "success", js::make_bool(env, result_->reset()));
      js::set_named(env, out, "message", optional_text(result_->has_message(), result_->message()));
      js::set_named(env, out, "canceled_job_id",
                    optional_text(result_->has_canceled_job_id(), result_->canceled_job_id()));
      resolve(out);
    } catch (const js::ConvError& e) {
      reject(e);
    }
  }

 private:
  ServerHandle server_;
  vsr::ResetMeetingUpload call_;
  std::optional<backend::v1::ResetOneshotMeetingUploadResponse> result_;
  std::optional<std::string> failure_;
};

template <typename Task, typename R>
Napi::Value queue_backend_call(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  // Converted before the slot is consulted, so a bad argument is reported even when the runtime is
  // not initialised.
  R record = js::read_record<R>(env, info[0]);
  std::optional<ServerHandle> handle;
  // Only the handle is copied under the slot lock; the backend call itself runs later without it,
  // so it does not block shutdown from taking the lock.
  if (!with_runtime([&](Runtime& rt) { handle = rt.server; })) return not_initialized(env);
  // The task destroys itself once its completion has run on the JS thread, so nothing here deletes
  // it.
  auto* task = new Task(env, std::move(*handle), std::move(record));
  auto promise = task->promise();
  task->Queue();
  return promise;
}

Napi::Value label_people(const Napi::CallbackInfo& info) {
  return queue_backend_call<LabelPeopleTask, vsr::LabelPeople>(info);
}

Napi::Value reset_meeting_upload(const Napi::CallbackInfo& info) {
  return queue_backend_call<ResetMeetingUploadTask, vsr::ResetMeetingUpload>(info);
}

}  // namespace

void register_people_exports(ExportRegistry& r) {
  r.function("label_people", label_people);
  r.function("reset_meeting_upload", reset_meeting_upload);
}

}  // namespace kavlo::desktop
