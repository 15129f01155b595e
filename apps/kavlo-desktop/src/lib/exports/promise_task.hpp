// The shape of every promise task of the module: a Node-API async work item
// (one fixed resource name) whose run step goes on the worker pool and whose
// settle step settles a deferred promise on the JS thread.
//
// Every promise settles: whatever run() throws rejects it with the error's
// text, and a failure to convert the result (a js::ConvError) rejects it with
// that error. Nothing is thrown out of the completion callback: when the
// environment is being torn down (a worker terminated, the host quitting)
// the promise can no longer be settled and is dropped.
#pragma once

#include <exception>
#include <optional>
#include <string>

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
  // On a worker-pool thread.
  virtual void run() = 0;
  // On the JS thread once run() has returned: calls resolve() or reject().
  virtual void settle() = 0;

  void reject(std::string_view code, std::string_view message) {
    deferred_.Reject(Napi::Value(Env(), js::make_error(Env(), code, message)));
  }
  void reject(const js::ConvError& e) { reject(js::status_name(e.status()), e.message()); }
  void resolve(napi_value v) { deferred_.Resolve(Napi::Value(Env(), v)); }

 private:
  void Execute() final {
    try {
      run();
    } catch (const std::exception& e) {
      failure_ = e.what();
    } catch (...) {
      failure_ = "unknown error";
    }
  }

  // Node reporting the work item itself as failed (cancelled) rejects with
  // Node's status name and an empty message.
  void OnWorkComplete(Napi::Env env, napi_status status) final {
    try {
      Napi::HandleScope scope(env);
      if (can_run_js(env)) {
        try {
          if (status != napi_ok)
            reject(js::status_name(status), "");
          else if (failure_)
            reject("GenericFailure", *failure_);
          else
            settle();
        } catch (const js::ConvError& e) {
          reject(e);
        }
      }
    } catch (...) {
      // The environment can no longer run JS: nothing is left to settle.
    }
    Destroy();
  }

  // False once the environment is being torn down: Node then refuses
  // property writes (they could run JS), so results could not be written.
  static bool can_run_js(napi_env env) {
    napi_value object = nullptr, value = nullptr;
    return napi_create_object(env, &object) == napi_ok && napi_get_undefined(env, &value) == napi_ok &&
           napi_set_named_property(env, object, "settle", value) == napi_ok;
  }

  Napi::Promise::Deferred deferred_;
  std::optional<std::string> failure_;
};

}  // namespace kavlo::desktop
