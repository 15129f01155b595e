// The connected gRPC channel to the backend speech service: keep-alive and
// connect settings, TLS for https URLs with a choice of trust roots, and an
// HTTP CONNECT proxy from the environment with a direct fallback.
//
//   auto ch = co_await connect_ostrel_channel(url, 10s, 20s, 20s, TlsRootMode::Auto);
//   if (!ch) log(ch.error().display());
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <grpcpp/channel.h>

#include "kavlo/base/error.hpp"

namespace vantro::session_runtime::backend {

// Which trust roots an https URL uses.
enum class TlsRootMode : uint8_t {
  Native = 0,  // the operating system's trust store only
  WebPki = 1,  // the built-in web-PKI root set only (gRPC's own roots file)
  Auto = 2,    // both when the system store yields a certificate, else web-PKI only
};

struct ProxyConfig {
  std::string host;
  uint16_t port = 0;
  // The whole Proxy-Authorization value ("Basic " + Base64), when the proxy
  // URL names a user. Never logged.
  std::optional<std::string> authorization;
  bool operator==(const ProxyConfig&) const = default;
};

// The parts of a backend URL the channel needs (parsed by libcurl).
struct BackendUrl {
  std::string scheme;  // lower case
  std::string host;    // as the URL gives it ("[::1]" for IPv6)
  uint16_t port = 0;   // explicit, else 80 / 443
  bool tls() const { return scheme == "https"; }
  std::string authority() const { return host + ":" + std::to_string(port); }
};
kavlo::Result<BackendUrl> parse_backend_url(std::string_view url);

// The proxy for `url` from http_proxy/HTTP_PROXY (http) or
// https_proxy/HTTPS_PROXY (https); none for other schemes or when unset.
kavlo::Result<std::optional<ProxyConfig>> resolve_grpc_proxy(std::string_view url);

// The PEM text of the system trust store and how many certificates loaded
// and failed (SSL_CERT_FILE / SSL_CERT_DIR, else OpenSSL's default file).
struct NativeRoots {
  std::string pem;
  std::size_t cert_count = 0;
  std::size_t error_count = 0;
};
NativeRoots load_native_roots();

using ChannelPtr = std::shared_ptr<grpc::Channel>;

// Opens the channel and waits until its first connection is up (at most
// `connect_timeout`). Runs on the shared async runtime.
asio::awaitable<kavlo::Result<ChannelPtr>> connect_ostrel_channel(std::string url,
                                                                   std::chrono::milliseconds connect_timeout,
                                                                   std::chrono::milliseconds keepalive_interval,
                                                                   std::chrono::milliseconds keepalive_timeout,
                                                                   TlsRootMode tls_root_mode);

// Waits until `channel` can take a call: done at once when it is ready; an
// error when it fails to connect or `deadline` passes first.
asio::awaitable<kavlo::Status> wait_channel_ready(ChannelPtr channel, std::chrono::steady_clock::time_point deadline);

}  // namespace vantro::session_runtime::backend
