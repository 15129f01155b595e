#include "vantro/session_runtime/backend/auth_token.hpp"

#include <jwt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kavlo/base/log.hpp"

#include "vantro/session_runtime/backend/endpoint.hpp"
#include "vantro/session_runtime/types/text.hpp"

namespace vantro::session_runtime::backend {

namespace {

std::string upper_full(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}
std::string lower_full(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// A variable that is set, UTF-8 and not blank, exactly as set.
std::optional<std::string> env_present(const char* name) {
  auto v = env_utf8(name);
  if (!v || is_blank(*v)) return std::nullopt;
  return v;
}

bool is_hex_text(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

kavlo::Result<std::string> hex_decode(std::string_view s) {
  if (s.size() % 2 != 0) return kavlo::fail("odd number of hexadecimal digits");
  std::string out;
  out.reserve(s.size() / 2);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return kavlo::failf("invalid hexadecimal character at offset {}", hi < 0 ? i : i + 1);
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

kavlo::Error errno_error(int rc) { return kavlo::Error(std::strerror(rc)); }

struct JwtDeleter {
  void operator()(jwt_t* j) const { jwt_free(j); }
};

}  // namespace

std::string AuthTokenError::display() const { return kind == Kind::Missing ? kMissingAuthToken : jwt.display(); }

kavlo::Error AuthTokenError::to_error() const {
  if (kind == Kind::Missing) return kavlo::Error(kMissingAuthToken, "missing_auth_token");
  kavlo::Error e = jwt;
  return std::move(e).with_code("jwt_sign_failed");
}

std::expected<std::string, AuthTokenError> resolve_ostrel_auth_token(const std::optional<std::string>& pushed,
                                                                     std::string_view user_id) {
  if (pushed && !is_blank(*pushed)) return std::string(trim_whitespace(*pushed));
  if (auto t = env_present("OSTREL_TOKEN")) return *t;
  auto key = env_present("JWT_SECRET_KEY");
  if (!key) return std::unexpected(AuthTokenError{AuthTokenError::Kind::Missing, {}});
  auto jwt = sign_ostrel_jwt(*key, user_id);
  if (!jwt) return std::unexpected(AuthTokenError{AuthTokenError::Kind::Jwt, std::move(jwt.error())});
  return std::move(*jwt);
}

std::optional<std::string> pushed_token_for_user(const RecorderContextSlot& slot, std::string_view request_user_id,
                                                 std::string_view label, const char* log_target,
                                                 std::string_view session_id) {
  std::optional<std::string> pushed, context_user;
  bool ignored = false;
  slot.with([&](const RecorderContext& c) {
    if (c.user_id && *c.user_id == request_user_id) {
      pushed = c.grpc_auth_token;
    } else if (c.grpc_auth_token) {
      ignored = true;
      context_user = c.user_id;
    }
  });
  if (ignored) {
    std::vector<kavlo::log::Field> fields;
    if (!session_id.empty()) fields.emplace_back("session_id", std::string(session_id));
    fields.emplace_back("request_user_id", std::string(request_user_id));
    if (context_user) fields.emplace_back("context_user_id", *context_user);
    KLOG_WARN(log_target, fmt::format("Ignoring {} gRPC auth token because it belongs to a different user", label),
              fields);
  }
  return pushed;
}

kavlo::Result<std::string> sign_ostrel_jwt(std::string_view key, std::string_view user_id) {
  // 1. algorithm
  const std::string alg_name = upper_full(trim_whitespace(env_utf8("JWT_ALGORITHM").value_or("HS256")));
  jwt_alg_t alg;
  if (alg_name == "HS256")
    alg = JWT_ALG_HS256;
  else if (alg_name == "HS384")
    alg = JWT_ALG_HS384;
  else if (alg_name == "HS512")
    alg = JWT_ALG_HS512;
  else
    return kavlo::failf("Unsupported JWT_ALGORITHM={} (only HS256/HS384/HS512 supported)", alg_name);
  // 2. issuer, audience
  auto issuer = env_present("JWT_ISSUER");
  auto audience = env_present("JWT_AUDIENCE");
  // 3. key encoding
  const std::string encoding = lower_full(trim_whitespace(env_utf8("JWT_SECRET_KEY_ENCODING").value_or("raw")));
  // 4. lifetime
  uint64_t ttl = 3600;
  if (auto v = env_utf8("OSTREL_JWT_TTL_SECONDS"))
    if (auto n = parse_unsigned_decimal(*v)) ttl = *n;
  // 5. claims
  const uint64_t iat = static_cast<uint64_t>(std::time(nullptr));
  // jansson holds signed 64-bit integers: a lifetime past that saturates.
  constexpr uint64_t kMaxInt = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const uint64_t exp = ttl > kMaxInt - iat ? kMaxInt : iat + ttl;
  nlohmann::json claims = {{"user_id", std::string(user_id)}, {"iat", iat}, {"exp", exp}};
  if (issuer) claims["iss"] = *issuer;
  if (audience) claims["aud"] = *audience;
  // 6. extra claims
  if (auto extra = env_present("OSTREL_JWT_EXTRA_CLAIMS_JSON")) {
    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(*extra);
    } catch (const nlohmann::json::exception& e) {
      return kavlo::fail(kavlo::Error("OSTREL_JWT_EXTRA_CLAIMS_JSON must be valid JSON").caused_by(kavlo::Error(e.what())));
    }
    if (doc.is_object())
      for (auto& [k, v] : doc.items()) claims[k] = v;
  }
  // 8. key bytes
  std::string key_bytes;
  if (encoding == "hex") {
    auto decoded = hex_decode(trim_whitespace(key));
    if (!decoded)
      return kavlo::fail(std::move(decoded.error()).context("JWT_SECRET_KEY_ENCODING=hex but failed to decode JWT_SECRET_KEY"));
    key_bytes = std::move(*decoded);
  } else if (encoding == "auto") {
    std::string_view t = trim_whitespace(key);
    if (t.size() >= 16 && t.size() % 2 == 0 && is_hex_text(t)) {
      auto decoded = hex_decode(t);
      if (!decoded)
        return kavlo::fail(std::move(decoded.error()).context("JWT_SECRET_KEY_ENCODING=auto detected hex but failed to decode"));
      key_bytes = std::move(*decoded);
    } else {
      key_bytes = std::string(key);
    }
  } else {
    key_bytes = std::string(key);
  }

  // 7 and 9: header and signature, by libjwt (which writes the header and
  // claims members in ascending key order).
  auto sign_failed = [](kavlo::Error cause) { return kavlo::fail(kavlo::Error("Failed to sign JWT").caused_by(std::move(cause))); };
  jwt_t* raw = nullptr;
  if (int rc = jwt_new(&raw); rc != 0) return sign_failed(errno_error(rc));
  std::unique_ptr<jwt_t, JwtDeleter> jwt(raw);
  const std::string grants = claims.dump();
  if (int rc = jwt_add_grants_json(jwt.get(), grants.c_str()); rc != 0)
    return sign_failed(kavlo::Error("the claims were refused").caused_by(errno_error(rc)));
  if (auto kid = env_present("OSTREL_JWT_KID"))
    if (int rc = jwt_add_header(jwt.get(), "kid", kid->c_str()); rc != 0) return sign_failed(errno_error(rc));
  if (int rc = jwt_set_alg(jwt.get(), alg, reinterpret_cast<const unsigned char*>(key_bytes.data()),
                           static_cast<int>(key_bytes.size()));
      rc != 0)
    return sign_failed(kavlo::Error("the key was refused").caused_by(errno_error(rc)));
  char* token = jwt_encode_str(jwt.get());
  if (!token) return sign_failed(errno_error(errno ? errno : EINVAL));
  std::string out(token);
  std::free(token);
  return out;
}

kavlo::Result<std::string> auth_token_metadata_value(std::string_view token) {
  for (unsigned char c : token)
    if (c < 0x20 || c > 0x7E) return kavlo::fail(kInvalidMetadataToken);
  return std::string(token);
}

}  // namespace vantro::session_runtime::backend
