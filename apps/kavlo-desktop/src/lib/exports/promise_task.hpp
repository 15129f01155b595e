// The shape of every promise task of the module: a Node-API async work item
// (one fixed resource name) whose execute step runs on the worker pool and
// whose complete step settles a deferred promise on the JS thread.
#pragma once

#include <napi.h>

#include "kavlo/desktop/exports.hpp"
#include "kavlo/desktop/js_convert.hpp"

namespace kavlo::desktop {

class PromiseTask : public Napi::AsyncWorker {
 public:
  explicit PromiseTask(Napi::Env env)
      : Napi::AsyncWorker(env, kTaskResourceName), deferred_(Napi::Promise::Deferred::New(env)) {}

  Napi::Promise promise() const { return deferred_.Promise(); }

 protected:
  // Settles the promise (OnOK) unless Node reports the work item itself as
  // failed, which rejects with Node's status name and an empty message.
  void OnWorkComplete(Napi::Env env, napi_status status) override {
    if (status != napi_ok) {
      Napi::HandleScope scope(env);
      deferred_.Reject(Napi::Value(env, js::make_error(env, js::status_name(status), "")));
      Destroy();
      return;
    }
    Napi::AsyncWorker::OnWorkComplete(env, status);
  }

  void reject(std::string_view code, std::string_view message) {
    deferred_.Reject(Napi::Value(Env(), js::make_error(Env(), code, message)));
  }
  void reject(const js::ConvError& e) { reject(js::status_name(e.status()), e.message()); }
  void resolve(napi_value v) { deferred_.Resolve(Napi::Value(Env(), v)); }

 private:
  Napi::Promise::Deferred deferred_;
};

}  // namespace kavlo::desktop
