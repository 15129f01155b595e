// One connected backend client per process, keyed by (URL, TLS root mode)
// and borrowed by every session, the JS-initiated calls and the monitor's
// idle rule; plus the connect steps of the meeting and dictation workers.
#pragma once

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>

#include "kavlo/base/error.hpp"
#include "vantro/session_runtime/backend/client.hpp"
#include "vantro/session_runtime/backend/endpoint.hpp"

namespace vantro::session_runtime::backend {

// A copy of the shared client for (url, mode), connecting one when the slot
// holds none for that key. Connect errors pass through unchanged.
asio::awaitable<kavlo::Result<OstrelServiceClient>> get_or_connect_global_client(
    std::string url, std::chrono::milliseconds connect_timeout, std::chrono::milliseconds keepalive_interval,
    std::chrono::milliseconds keepalive_timeout, TlsRootMode tls_root_mode);

// Empties the slot (logs when there was a client). Used by the idle rule.
void clear_global_client();

// Meeting workers: "Failed to connect Ostrel gRPC: {}" on failure (logged).
asio::awaitable<kavlo::Result<OstrelServiceClient>> connect_meeting_grpc_client(
    std::string session_id, std::string url, std::chrono::milliseconds connect_timeout,
    std::chrono::milliseconds keepalive_interval, std::chrono::milliseconds keepalive_timeout,
    TlsRootMode tls_root_mode);

// Dictation workers: bounded by the connect-phase budget.
asio::awaitable<kavlo::Result<OstrelServiceClient>> connect_dictation_grpc(StreamingConnectionConfig config,
                                                                            std::string url,
                                                                            TlsRootMode tls_root_mode);

}  // namespace vantro::session_runtime::backend
