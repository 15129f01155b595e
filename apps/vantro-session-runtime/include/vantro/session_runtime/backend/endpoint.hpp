// Where the backend speech service lives and how patiently its streams are
// driven: both read from the process environment at each call, so values a
// ".env" file or the process sets later count.
//
//   auto url = ostrel_grpc_url_from_env();          // "http://127.0.0.1:50051"
//   auto cfg = streaming_connection_config_from_env();
#pragma once

#include "kavlo/base/decimal.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kavlo/base/error.hpp"

namespace vantro::session_runtime::backend {

inline constexpr const char* kMissingOstrelUrl = "Missing Ostrel gRPC URL (OSTREL_GRPC_URL or OSTREL_API_URL)";

// The value of an environment variable, or none when unset or not UTF-8.
std::optional<std::string> env_utf8(const char* name);
// True when `s` is empty or only Unicode white space.
bool is_blank(std::string_view s);

// OSTREL_GRPC_URL, else OSTREL_API_URL: trimmed, trailing "/" removed,
// "http://" put in front when it holds no "://".
kavlo::Result<std::string> ostrel_grpc_url_from_env();

using Millis = std::chrono::milliseconds;

struct StreamingConnectionConfig {
  Millis connect_timeout{5000};
  Millis connect_phase_budget{8000};
  Millis connect_phase_deadline{10000};
  Millis ping_interval{3000};
  Millis keepalive_interval{20000};
  Millis keepalive_timeout{20000};
  Millis reconnect_backoff{200};
  Millis reconnect_backoff_max{10000};
  Millis end_of_stream_timeout{30000};
  Millis offline_poll_interval{500};
  Millis offline_poll_max_interval{2000};
  Millis offline_poll_timeout{1800000};
  uint32_t poll_transient_max_retries = 2;
  Millis poll_transient_backoff{250};
  Millis poll_transient_backoff_max{1000};
  bool operator==(const StreamingConnectionConfig&) const = default;
};

// Every absent or malformed variable takes its default; never fails.
StreamingConnectionConfig streaming_connection_config_from_env();

// An unsigned decimal: optional single "+", then only ASCII digits; none on
// overflow or anything else.
using kavlo::parse_unsigned_decimal;

}  // namespace vantro::session_runtime::backend
