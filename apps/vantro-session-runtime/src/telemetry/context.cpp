/*
 * Holds one process-wide telemetry context that a setter replaces as a whole and readers copy out
 * of, as attributes or as the auth token. Until the first set, readers see the flag false and
 * return empty results without taking the lock.
 */
#include "vantro/session_runtime/telemetry/context.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace vantro::session_runtime::telemetry {

namespace {

std::atomic<bool> g_exists{false};
std::shared_mutex g_mu;
// Never freed at exit: threads may still read it while the process ends.
TelemetryContext* g_ctx = nullptr;  // guarded by g_mu

}  // namespace

void set_telemetry_context(const TelemetryContext& ctx) {
  auto* copy = new TelemetryContext(ctx);
  TelemetryContext* old;
  {
    std::unique_lock lk(g_mu);
    old = g_ctx;
    g_ctx = copy;
  }
  // Set after g_ctx, with release order, so a reader that sees true finds a non-null pointer.
  g_exists.store(true, std::memory_order_release);
  // Readers touch the old copy only under the shared lock, so once the exclusive lock was held
  // none of them can still be using it.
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

}  // namespace vantro::session_runtime::telemetry
