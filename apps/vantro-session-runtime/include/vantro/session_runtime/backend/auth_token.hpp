// The token every backend call carries under the request metadata key
// "token": the one the front end pushed, OSTREL_TOKEN, or a JWT signed
// here from JWT_SECRET_KEY and its companion variables. Nothing is cached.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kavlo/base/error.hpp"
#include "vantro/session_runtime/server/auth_check.hpp"

namespace vantro::session_runtime::backend {

inline constexpr const char* kMissingAuthToken =
    "No Ostrel auth token available: no client-pushed token and no OSTREL_TOKEN / JWT_SECRET_KEY signing fallback "
    "configured";
inline constexpr const char* kInvalidMetadataToken = "Invalid JWT token for gRPC metadata";

struct AuthTokenError {
  enum class Kind { Missing, Jwt } kind = Kind::Missing;
  kavlo::Error jwt;  // the signing error (Jwt only)
  // Missing: its fixed text; Jwt: the signing error with its causes.
  std::string display() const;
  // As an error value with the display text and code "missing_auth_token"
  // or "jwt_sign_failed".
  kavlo::Error to_error() const;
};

// Pushed token (trimmed, when not blank), else OSTREL_TOKEN exactly as set
// (when not blank), else a JWT for `user_id` when JWT_SECRET_KEY is set.
std::expected<std::string, AuthTokenError> resolve_ostrel_auth_token(const std::optional<std::string>& pushed,
                                                                     std::string_view user_id);

// The token the front end pushed with the recorder context (as stored,
// possibly none), but only when it was pushed for `request_user_id`. A
// pushed token of another user is passed over with the warning "Ignoring
// {label} gRPC auth token because it belongs to a different user" under
// `log_target`, with the fields `session_id` (when given),
// `request_user_id` and `context_user_id` (when the context has a user).
// Holds the slot's lock only while it compares and copies.
std::optional<std::string> pushed_token_for_user(const RecorderContextSlot& slot, std::string_view request_user_id,
                                                 std::string_view label, const char* log_target,
                                                 std::string_view session_id = {});

// The JWT for `user_id` signed with HMAC-SHA2 under `key` (JWT_ALGORITHM,
// JWT_SECRET_KEY_ENCODING, JWT_ISSUER, JWT_AUDIENCE, OSTREL_JWT_TTL_SECONDS,
// OSTREL_JWT_EXTRA_CLAIMS_JSON and OSTREL_JWT_KID shape it).
kavlo::Result<std::string> sign_ostrel_jwt(std::string_view key, std::string_view user_id);

// The token as the value of the "token" metadata key. gRPC aborts the
// process on values it cannot send, so only printable ASCII (0x20-0x7E) is
// accepted; anything else fails with kInvalidMetadataToken.
kavlo::Result<std::string> auth_token_metadata_value(std::string_view token);

}  // namespace vantro::session_runtime::backend
