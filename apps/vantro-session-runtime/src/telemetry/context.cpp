#include "vantro/session_runtime/telemetry/context.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "vantro/session_runtime/telemetry/env.hpp"

namespace vantro::session_runtime::telemetry {

namespace {

std::atomic<bool> g_exists{false};
std::shared_mutex g_mu;
// Never freed at exit: threads may still read it while the process ends.
TelemetryContext* g_ctx = nullptr;  // guarded by g_mu

std::mutex g_recorder_mu;
TelemetryContext g_recorder;  // guarded by g_recorder_mu

std::optional<std::string> clean(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t = trim_unicode_space(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

void set_telemetry_context(const TelemetryContext& ctx) {
  auto* copy = new TelemetryContext(ctx);
  TelemetryContext* old;
  {
    std::unique_lock lk(g_mu);
    old = g_ctx;
    g_ctx = copy;
  }
  g_exists.store(true, std::memory_order_release);
  delete old;
}

StringAttributes telemetry_context_attributes() {
  StringAttributes out;
  if (!g_exists.load(std::memory_order_acquire)) return out;
  std::shared_lock lk(g_mu);
  const TelemetryContext& c = *g_ctx;
  auto add = [&](const char* key, const std::optional<std::string>& v) {
    if (v) out.emplace_back(key, *v);
  };
  add("user_id", c.user_id);
  add("device_id", c.device_id);
  add("device.id", c.device_id);
  add("db_user_id", c.db_user_id);
  add("app.version", c.app_version);
  add("app.build", c.app_build);
  add("app.commit", c.app_commit);
  add("deployment.environment", c.deployment_environment);
  add("device.platform", c.device_platform);
  return out;
}

std::optional<std::string> telemetry_context_token() {
  if (!g_exists.load(std::memory_order_acquire)) return std::nullopt;
  std::shared_lock lk(g_mu);
  return g_ctx->grpc_auth_token;
}

void apply_recorder_context(const RecorderIdentity& id) {
  std::lock_guard lk(g_recorder_mu);
  TelemetryContext next;
  next.user_id = clean(id.user_id);
  next.device_id = clean(id.device_id);
  next.app_version = clean(id.app_version);
  next.app_build = clean(id.app_build);
  next.app_commit = clean(id.app_commit);
  next.deployment_environment = clean(id.deployment_environment);
  next.device_platform = clean(id.device_platform);
  next.grpc_auth_token = g_recorder.grpc_auth_token;
  set_telemetry_context(next);
  g_recorder = std::move(next);
}

void apply_grpc_auth_token(const std::optional<std::string>& token) {
  std::lock_guard lk(g_recorder_mu);
  g_recorder.grpc_auth_token = clean(token);
  set_telemetry_context(g_recorder);
}

void apply_recorder_auth_context(const std::optional<std::string>& user_id,
                                 const std::optional<std::string>& grpc_auth_token) {
  std::lock_guard lk(g_recorder_mu);
  g_recorder.user_id = clean(user_id);
  g_recorder.grpc_auth_token = clean(grpc_auth_token);
  set_telemetry_context(g_recorder);
}

TelemetryContext recorder_context() {
  std::lock_guard lk(g_recorder_mu);
  return g_recorder;
}

}  // namespace vantro::session_runtime::telemetry
