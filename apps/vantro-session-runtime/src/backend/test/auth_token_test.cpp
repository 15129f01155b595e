#include "vantro/session_runtime/backend/auth_token.hpp"

#include <gtest/gtest.h>
#include <jwt.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "env_guard.hpp"

namespace vantro::session_runtime::backend {
namespace {

using testing::EnvGuard;

const char* const kVars[] = {"OSTREL_TOKEN",      "JWT_SECRET_KEY",          "JWT_ALGORITHM",
                             "JWT_ISSUER",        "JWT_AUDIENCE",            "JWT_SECRET_KEY_ENCODING",
                             "OSTREL_JWT_TTL_SECONDS", "OSTREL_JWT_EXTRA_CLAIMS_JSON", "OSTREL_JWT_KID"};

struct CleanEnv : EnvGuard {
  CleanEnv() {
    for (const char* v : kVars) unset(v);
  }
};

std::string b64url_decode(std::string s) {
  for (auto& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s.push_back('=');
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

struct Parts {
  nlohmann::json header, claims;
  std::string header_text;  // the header JSON as written, member order included
  std::string signing_input, signature;
};
Parts split(const std::string& jwt) {
  auto a = jwt.find('.'), b = jwt.find('.', a + 1);
  Parts p;
  p.header_text = b64url_decode(jwt.substr(0, a));
  p.header = nlohmann::json::parse(p.header_text);
  p.claims = nlohmann::json::parse(b64url_decode(jwt.substr(a + 1, b - a - 1)));
  p.signing_input = jwt.substr(0, b);
  p.signature = b64url_decode(jwt.substr(b + 1));
  return p;
}

TEST(AuthToken, PrecedenceTable) {
  struct Case {
    std::optional<std::string> pushed, env_token, secret;
    std::string want;  // "jwt" for a signed token, "missing" for the error
  } cases[] = {
      {"  pushed  ", "env", "k", "pushed"},
      {"   ", " env ", "k", " env "},
      {std::nullopt, "env", "k", "env"},
      {std::nullopt, "  ", "k", "jwt"},
      {std::nullopt, std::nullopt, "k", "jwt"},
      {std::nullopt, std::nullopt, std::nullopt, "missing"},
      {std::nullopt, std::nullopt, " \t", "missing"},
  };
  for (const auto& c : cases) {
    CleanEnv env;
    if (c.env_token) env.set("OSTREL_TOKEN", *c.env_token);
    if (c.secret) env.set("JWT_SECRET_KEY", *c.secret);
    auto t = resolve_ostrel_auth_token(c.pushed, "user-1");
    if (c.want == "missing") {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().kind, AuthTokenError::Kind::Missing);
      EXPECT_EQ(t.error().display(), kMissingAuthToken);
    } else if (c.want == "jwt") {
      ASSERT_TRUE(t);
      EXPECT_EQ(split(*t).claims["user_id"], "user-1");
    } else {
      ASSERT_TRUE(t);
      EXPECT_EQ(*t, c.want);
    }
  }
}

TEST(Jwt, DefaultClaimsHeaderAndSignatureVerify) {
  CleanEnv env;
  env.set("JWT_SECRET_KEY", "secret-key");
  auto t = resolve_ostrel_auth_token(std::nullopt, "u-7");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->find('='), std::string::npos);
  Parts p = split(*t);
  // libjwt writes the header members in ascending key order, whatever order
  // they were added in; it offers no way to choose another.
  EXPECT_EQ(p.header_text, R"({"alg":"HS256","typ":"JWT"})");
  std::vector<std::string> keys;
  for (auto& [k, v] : p.claims.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"exp", "iat", "user_id"}));
  EXPECT_EQ(p.claims["exp"].get<uint64_t>() - p.claims["iat"].get<uint64_t>(), 3600u);
  // Independent check of the HMAC over the first two segments.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), "secret-key", 10, reinterpret_cast<const unsigned char*>(p.signing_input.data()),
       p.signing_input.size(), mac, &len);
  EXPECT_EQ(p.signature, std::string(reinterpret_cast<char*>(mac), len));
  // And the JWT library's own verification.
  jwt_t* decoded = nullptr;
  ASSERT_EQ(jwt_decode(&decoded, t->c_str(), reinterpret_cast<const unsigned char*>("secret-key"), 10), 0);
  jwt_free(decoded);
}

TEST(Jwt, SettingsTable) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    std::string want_alg;    // header alg, when signing succeeds
    std::string want_error;  // prefix of the error text, when it fails
  } cases[] = {
      {{{"JWT_ALGORITHM", "  hs384 "}}, "HS384", ""},
      {{{"JWT_ALGORITHM", ""}}, "", "Unsupported JWT_ALGORITHM= (only HS256/HS384/HS512 supported)"},
      {{{"JWT_ALGORITHM", "rs256"}}, "", "Unsupported JWT_ALGORITHM=RS256 (only"},
      {{{"JWT_ALGORITHM", "HS512"}, {"OSTREL_JWT_KID", "k1"}}, "HS512", ""},
      {{{"OSTREL_JWT_EXTRA_CLAIMS_JSON", "{\"exp\": 1,"}}, "", "OSTREL_JWT_EXTRA_CLAIMS_JSON must be valid JSON: "},
      {{{"OSTREL_JWT_EXTRA_CLAIMS_JSON", "{} x"}}, "", "OSTREL_JWT_EXTRA_CLAIMS_JSON must be valid JSON"},
      {{{"OSTREL_JWT_EXTRA_CLAIMS_JSON", "{}\n"}}, "HS256", ""},
      {{{"JWT_SECRET_KEY_ENCODING", "hex"}, {"JWT_SECRET_KEY", "zz"}}, "",
       "JWT_SECRET_KEY_ENCODING=hex but failed to decode JWT_SECRET_KEY: "},
  };
  for (const auto& c : cases) {
    CleanEnv env;
    env.set("JWT_SECRET_KEY", "k");
    for (auto& [k, v] : c.vars) env.set(k, v);
    auto t = resolve_ostrel_auth_token(std::nullopt, "u");
    if (!c.want_error.empty()) {
      ASSERT_FALSE(t) << c.vars.front().second;
      EXPECT_EQ(t.error().kind, AuthTokenError::Kind::Jwt);
      EXPECT_TRUE(t.error().display().starts_with(c.want_error)) << t.error().display();
    } else {
      ASSERT_TRUE(t) << t.error().display();
      Parts p = split(*t);
      EXPECT_EQ(p.header["alg"], c.want_alg);
      if (c.vars.size() > 1 && c.vars[1].first == "OSTREL_JWT_KID")
        EXPECT_EQ(p.header_text, R"({"alg":"HS512","kid":"k1","typ":"JWT"})");
    }
  }
}

TEST(Jwt, LifetimeExtraClaimsAndIssuer) {
  struct Case {
    std::string ttl;
    uint64_t want;
  } ttls[] = {{"+60", 60}, {" 60", 3600}, {"-5", 3600}, {"60s", 3600}, {"", 3600}, {"0", 0}};
  for (const auto& c : ttls) {
    CleanEnv env;
    env.set("JWT_SECRET_KEY", "k");
    env.set("OSTREL_JWT_TTL_SECONDS", c.ttl);
    auto p = split(*resolve_ostrel_auth_token(std::nullopt, "u"));
    EXPECT_EQ(p.claims["exp"].get<uint64_t>() - p.claims["iat"].get<uint64_t>(), c.want) << c.ttl;
  }
  CleanEnv env;
  env.set("JWT_SECRET_KEY", "k");
  env.set("JWT_ISSUER", "iss-1");
  env.set("JWT_AUDIENCE", "  ");
  env.set("OSTREL_JWT_EXTRA_CLAIMS_JSON", R"({"exp": 1, "tenant": "t"})");
  auto p = split(*resolve_ostrel_auth_token(std::nullopt, "u"));
  EXPECT_EQ(p.claims["exp"], 1);
  EXPECT_EQ(p.claims["tenant"], "t");
  EXPECT_EQ(p.claims["iss"], "iss-1");
  EXPECT_FALSE(p.claims.contains("aud"));
  env.set("OSTREL_JWT_EXTRA_CLAIMS_JSON", "[1,2]");
  p = split(*resolve_ostrel_auth_token(std::nullopt, "u"));
  EXPECT_EQ(p.claims.size(), 4u);  // an array is ignored
}

TEST(Jwt, KeyEncodings) {
  auto sig_with = [](std::string encoding, std::string key) {
    CleanEnv env;
    env.set("JWT_SECRET_KEY", key);
    env.set("JWT_SECRET_KEY_ENCODING", encoding);
    env.set("OSTREL_JWT_EXTRA_CLAIMS_JSON", R"({"iat":1,"exp":2})");  // fixed time: comparable tokens
    return *resolve_ostrel_auth_token(std::nullopt, "u");
  };
  auto raw = [&](std::string key) { return sig_with("raw", key); };
  EXPECT_EQ(sig_with("auto", "0123456789abcde"), raw("0123456789abcde"));               // 15 digits: raw
  {  // 16 digits: the 8 decoded bytes are the key
    Parts p = split(sig_with("auto", "0123456789abcdef"));
    const std::string key("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), 8, reinterpret_cast<const unsigned char*>(p.signing_input.data()),
         p.signing_input.size(), mac, &len);
    EXPECT_EQ(p.signature, std::string(reinterpret_cast<char*>(mac), len));
  }
  EXPECT_EQ(sig_with(" AUTO ", "0123456789abcdeg"), raw("0123456789abcdeg"));
  EXPECT_EQ(sig_with("hex", " 6b6579 "), raw("key"));
  EXPECT_EQ(sig_with("base64", "key"), raw("key"));  // unknown names mean raw
}

TEST(MetadataValue, OnlyPrintableAscii) {
  EXPECT_EQ(*auth_token_metadata_value(""), "");
  EXPECT_EQ(*auth_token_metadata_value("abc.DEF-_~ !"), "abc.DEF-_~ !");
  for (std::string bad : {std::string("a\nb"), std::string("a\tb"), std::string("caf\xC3\xA9"), std::string("a\x7F"),
                          std::string("a\0b", 3)}) {
    auto v = auth_token_metadata_value(bad);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().display(), kInvalidMetadataToken);
  }
}

}  // namespace
}  // namespace vantro::session_runtime::backend
