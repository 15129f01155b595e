#include "vantro/session_runtime/backend/shared_client.hpp"

#include <mutex>
#include <optional>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kavlo/base/log.hpp"

namespace vantro::session_runtime::backend {

namespace {
constexpr const char* kTarget = "vantro_session_runtime::ostrel_grpc";

struct Entry {
  OstrelServiceClient client;
  std::string grpc_url;
  TlsRootMode tls_root_mode;
};

std::mutex g_mu;
std::optional<Entry>& slot() {
  // Never destroyed: a client still held at exit must not be torn down by a
  // static destructor while gRPC's threads run.
  static auto* s = new std::optional<Entry>();
  return *s;
}

std::optional<OstrelServiceClient> lookup(const std::string& url, TlsRootMode mode) {
  std::lock_guard lk(g_mu);
  auto& s = slot();
  if (s && s->grpc_url == url && s->tls_root_mode == mode) return s->client;
  return std::nullopt;
}
}  // namespace

asio::awaitable<kavlo::Result<OstrelServiceClient>> get_or_connect_global_client(
    std::string url, std::chrono::milliseconds connect_timeout, std::chrono::milliseconds keepalive_interval,
    std::chrono::milliseconds keepalive_timeout, TlsRootMode tls_root_mode) {
  if (auto c = lookup(url, tls_root_mode)) {
    KLOG_INFO(kTarget, "Reusing existing global Ostrel gRPC client", {{"grpc_url", url}});
    co_return *c;
  }
  KLOG_INFO(kTarget, "Connecting new global Ostrel gRPC client", {{"grpc_url", url}});
  auto ch = co_await connect_ostrel_channel(url, connect_timeout, keepalive_interval, keepalive_timeout, tls_root_mode);
  if (!ch) co_return kavlo::fail(std::move(ch.error()));
  OstrelServiceClient fresh(std::move(*ch));
  std::optional<OstrelServiceClient> result;
  bool reused = false;
  std::optional<Entry> dropped;  // released after the lock
  {
    std::lock_guard lk(g_mu);
    auto& s = slot();
    if (s && s->grpc_url == url && s->tls_root_mode == tls_root_mode) {
      result = s->client;
      reused = true;
    } else {
      dropped = std::move(s);
      s = Entry{fresh, url, tls_root_mode};
      result = fresh;
    }
  }
  if (reused)
    KLOG_INFO(kTarget, "Another task connected while we were connecting; reusing", {{"grpc_url", url}});
  else
    KLOG_INFO(kTarget, "Global Ostrel gRPC client connected", {{"grpc_url", url}});
  co_return std::move(*result);
}

void clear_global_client() {
  std::optional<Entry> dropped;
  {
    std::lock_guard lk(g_mu);
    auto& s = slot();
    if (!s) return;
    dropped = std::move(s);
    s.reset();
  }
  KLOG_INFO(kTarget, "Clearing global ostrel client due to idle timeout");
}

asio::awaitable<kavlo::Result<OstrelServiceClient>> connect_meeting_grpc_client(
    std::string session_id, std::string url, std::chrono::milliseconds connect_timeout,
    std::chrono::milliseconds keepalive_interval, std::chrono::milliseconds keepalive_timeout,
    TlsRootMode tls_root_mode) {
  KLOG_INFO(kTarget, "Meeting gRPC: connecting", {{"session_id", session_id}, {"grpc_url", url}});
  auto c = co_await get_or_connect_global_client(url, connect_timeout, keepalive_interval, keepalive_timeout,
                                                 tls_root_mode);
  if (c) {
    KLOG_INFO(kTarget, "Meeting gRPC: connected", {{"session_id", session_id}, {"grpc_url", url}});
    co_return c;
  }
  std::string text = fmt::format("Failed to connect Ostrel gRPC: {}", c.error().display());
  KLOG_WARN(kTarget, "Meeting gRPC: connection failed, will retry",
            {{"session_id", session_id}, {"grpc_url", url}, {"error", text}});
  co_return kavlo::fail(std::move(text));
}

asio::awaitable<kavlo::Result<OstrelServiceClient>> connect_dictation_grpc(StreamingConnectionConfig config,
                                                                            std::string url,
                                                                            TlsRootMode tls_root_mode) {
  using namespace asio::experimental::awaitable_operators;
  const auto budget = config.connect_phase_budget;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(budget);
  auto attempt = get_or_connect_global_client(url, config.connect_timeout, config.keepalive_interval,
                                              config.keepalive_timeout, tls_root_mode);
  auto raced = co_await (std::move(attempt) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1)
    co_return kavlo::failf(
        "{}: connection timed out after {}s (endpoint unreachable \xE2\x80\x94 check network, VPN, proxy, or DNS)",
        "Failed to connect Ostrel gRPC", std::chrono::duration_cast<std::chrono::seconds>(budget).count());
  auto& c = std::get<0>(raced);
  if (!c) co_return kavlo::failf("Failed to connect Ostrel gRPC: {}", c.error().display());
  co_return std::move(c);
}

}  // namespace vantro::session_runtime::backend
