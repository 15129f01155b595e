// The shape of every promise task of the module: a Node-API async work item
// (one fixed resource name) whose run step goes on the worker pool and whose
// settle step settles a deferred promise on the JS thread.
//
// Every promise settles: whatever run() throws rejects it with the error's
// text, and a failure to convert the result (a js::ConvError) rejects it with
// that error. Nothing is thrown out of the completion callback: when the
// environment is being torn down (a worker terminated, the host quitting)
// the promise can no longer be settled and is dropped. ThreadPromiseTask is
// the same with its run step on a thread of its own.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <napi.h>

#include "kavlo/desktop/exports.hpp"
#include "kavlo/desktop/js_convert.hpp"
#include "tsfn_gate.hpp"

namespace kavlo::desktop {

// What the two kinds of promise task share: the deferred promise, the
// settle step's helpers and the end of a task on the JS thread.
class PromiseOutcome {
 public:
  Napi::Promise promise() const { return deferred_.Promise(); }

 protected:
  explicit PromiseOutcome(Napi::Env env) : deferred_(Napi::Promise::Deferred::New(env)) {}
  virtual ~PromiseOutcome() = default;

  // On the JS thread once the run step has returned: calls resolve() or reject().
  virtual void settle() = 0;

  void reject(std::string_view code, std::string_view message) {
    deferred_.Reject(Napi::Value(deferred_.Env(), js::make_error(deferred_.Env(), code, message)));
  }
  void reject(const js::ConvError& e) { reject(js::status_name(e.status()), e.message()); }
  void resolve(napi_value v) { deferred_.Resolve(Napi::Value(deferred_.Env(), v)); }

  // On the JS thread: `status` is how the run step went for Node (anything
  // but ok rejects with Node's status name and an empty message), `failure`
  // what it threw; otherwise settle(). Nothing is thrown: when the
  // environment can no longer run JS the promise is dropped.
  void complete(napi_env env, napi_status status, const std::optional<std::string>& failure) {
    try {
      Napi::HandleScope scope(env);
      if (can_run_js(env)) {
        try {
          if (status != napi_ok)
            reject(js::status_name(status), "");
          else if (failure)
            reject("GenericFailure", *failure);
          else
            settle();
        } catch (const js::ConvError& e) {
          reject(e);
        }
      }
    } catch (...) {
      // The environment can no longer run JS: nothing is left to settle.
    }
  }

  // Runs `run`; what it throws becomes the failure text.
  template <typename Run>
  static std::optional<std::string> guarded(Run&& run) {
    try {
      run();
    } catch (const std::exception& e) {
      return std::string(e.what());
    } catch (...) {
      return std::string("unknown error");
    }
    return std::nullopt;
  }

 private:
  // False once the environment is being torn down: Node then refuses
  // property writes (they could run JS), so results could not be written.
  static bool can_run_js(napi_env env) {
    napi_value object = nullptr, value = nullptr;
    return napi_create_object(env, &object) == napi_ok && napi_get_undefined(env, &value) == napi_ok &&
           napi_set_named_property(env, object, "settle", value) == napi_ok;
  }

  Napi::Promise::Deferred deferred_;
};

class PromiseTask : public Napi::AsyncWorker, public PromiseOutcome {
 public:
  explicit PromiseTask(Napi::Env env) : Napi::AsyncWorker(env, kTaskResourceName), PromiseOutcome(env) {}

  using PromiseOutcome::promise;

 protected:
  // On a worker-pool thread.
  virtual void run() = 0;

 private:
  void Execute() final { failure_ = guarded([this] { run(); }); }

  void OnWorkComplete(Napi::Env env, napi_status status) final {
    complete(env, status, failure_);
    Destroy();
  }

  std::optional<std::string> failure_;
};

// A promise task whose run step goes on a thread of its own, not on the
// worker pool, for calls that may wait long on a session. Its outcome comes
// back to the JS thread through a thread-safe function, so a pending call
// never holds up the teardown of its environment (a Worker terminated, the
// app quitting): the environment's promise is dropped with it, and the run
// step ends on its thread by itself. Queue() hands the object over to that
// thread; it deletes itself when done.
class ThreadPromiseTask : public PromiseOutcome {
 public:
  explicit ThreadPromiseTask(Napi::Env env) : PromiseOutcome(env), env_(env) {}

  void Queue() {
    napi_value name = nullptr;
    napi_threadsafe_function tsfn = nullptr;
    auto gate = std::make_shared<TsfnGate>();
    auto* held = new std::shared_ptr<TsfnGate>(gate);  // the finaliser's
    if (napi_create_string_utf8(env_, kTaskResourceName, NAPI_AUTO_LENGTH, &name) != napi_ok ||
        napi_create_threadsafe_function(env_, nullptr, nullptr, name, 0, 1, held, &ThreadPromiseTask::finalize,
                                        nullptr, &ThreadPromiseTask::deliver, &tsfn) != napi_ok) {
      delete held;
      complete(env_, napi_generic_failure, std::nullopt);
      delete this;
      return;
    }
    try {
      std::thread([this, tsfn, gate] {
        failure_ = guarded([this] { run(); });
        if (gate->use([&] { return napi_call_threadsafe_function(tsfn, this, napi_tsfn_blocking); }) != napi_ok)
          delete this;  // the environment is gone
        (void)gate->use([&] { return napi_release_threadsafe_function(tsfn, napi_tsfn_release); });
      }).detach();
    } catch (const std::system_error&) {
      (void)napi_release_threadsafe_function(tsfn, napi_tsfn_release);
      complete(env_, napi_ok, std::string("failed to spawn thread"));
      delete this;
    }
  }

 protected:
  // On the task's own thread.
  virtual void run() = 0;
  // The environment, for settle() (on the JS thread only).
  Napi::Env Env() const { return env_; }

 private:
  static void finalize(napi_env, void* data, void*) {
    std::unique_ptr<std::shared_ptr<TsfnGate>> gate(static_cast<std::shared_ptr<TsfnGate>*>(data));
    (*gate)->close();
  }

  static void deliver(napi_env env, napi_value, void*, void* data) {
    std::unique_ptr<ThreadPromiseTask> task(static_cast<ThreadPromiseTask*>(data));
    if (env) task->complete(env, napi_ok, task->failure_);  // no env: the environment is gone
  }

  Napi::Env env_;
  std::optional<std::string> failure_;
};

}  // namespace kavlo::desktop
