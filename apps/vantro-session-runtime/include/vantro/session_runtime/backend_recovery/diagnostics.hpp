// Connect diagnostics of the backend streams: the structured log events of
// a session start and of every failed connect or initialisation attempt,
// carrying the session's identity and trace id, and the word-by-word
// redaction that the failure reason goes through before it is logged
// (credentials, URLs, paths, hosts, IP addresses and token-like words).
//
//   log_connect_attempt_failed(id, generation, carrier, ConnectStage::GrpcConnect, reason, false, false);
//   redact_diagnostic_text("token=abc, see https://x.y/z")  // "token=<redacted> see <url>"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vantro/session_runtime/records/session.hpp"

namespace vantro::session_runtime {

inline constexpr const char* kConnectDiagnosticsTarget = "vantro_session_runtime::dictation_grpc::diagnostics";

enum class ConnectStage : uint8_t { ClientIpcStart = 0, GrpcConnect = 1, StreamStart = 2, ServerInit = 3 };
std::string_view connect_stage_text(ConnectStage s);

// The 32 lower-case hex digits of the carrier's "traceparent", or none.
std::optional<std::string> trace_id_from_carrier(const TextMap& carrier);

void log_connect_session_start(std::string_view session_id, uint64_t generation, const TextMap& carrier);
void log_connect_attempt_failed(std::string_view session_id, uint64_t generation, const TextMap& carrier,
                                ConnectStage stage, std::string_view reason, bool was_streaming,
                                bool unauthenticated);

std::string redact_diagnostic_text(std::string_view text);

// The pieces of the redaction.
std::string normalize_redaction_key(std::string_view s);
bool is_token_delimiter(char c);
std::string_view trim_token_delimiters(std::string_view s);
bool is_sensitive_key(std::string_view normalized_key);
bool is_auth_scheme_word(std::string_view s);
bool looks_like_ipv4(std::string_view s);
bool looks_like_hostname(std::string_view s);

}  // namespace vantro::session_runtime
