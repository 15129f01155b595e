/*
 * Pins the text redaction and trace id parsing of the diagnostics code with exact expected
 * results. The redaction table feeds whole strings through one function and compares the full
 * output, while the second test checks the small helpers for keys, delimiters, addresses and host
 * names on their own. The last test covers which carrier entries yield a trace id. The tests share
 * no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "vantro/session_runtime/backend_recovery/diagnostics.hpp"

namespace vantro::session_runtime {
namespace {

TEST(RedactDiagnosticText, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"authorization: Bearer abc123", "authorization: Bearer <redacted>"},
      {"Authorization=Bearer abc123 rest", "Authorization=Bearer <redacted> rest"},
      {"token=abcdef, next", "token=<redacted> next"},
      {"X-Api-Key: v4lue", "X-Api-Key: <redacted>"},
      {"password = hunter2", "password = <redacted>"},
      {"client_secret => s3cr3t", "client_secret => <redacted>"},
      {"password reset", "password reset"},
      {"(https://api.example.com/v1/x).", "<url>"},
      {"git+ssh://host/repo", "<url>"},
      {"://nothing", "://nothing"},
      {"/etc/passwd ~/notes C:\\Users", "<path> <path> <path>"},
      {"/", "/"},
      {"10.0.0.1 10.0.0.1:443 api.example.com:8443", "<ip> <host> <host>"},
      {"256.1.1.1 file.txt", "256.1.1.1 <host>"},
      {"eyJhbGciOiJIUzI1NiJ9xx", "<token>"},
      {"abcdefghijkl0123456789ab", "<token>"},
      {"abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwx"},
      {"a  b\t\tc", "a b c"},
      {" \t ", ""},
      {"connection refused: tcp connect error", "connection refused: tcp connect error"},
      {"Basic", "Basic"},
      {"bearer: xyz", "bearer: <redacted>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_diagnostic_text(c.in), c.out) << c.in;
}

TEST(RedactDiagnosticText, Predicates) {
  EXPECT_EQ(normalize_redaction_key("X-Api-Key"), "xapikey");
  EXPECT_EQ(trim_token_delimiters("\"(x)\""), "x");
  EXPECT_EQ(trim_token_delimiters("()"), "");
  EXPECT_TRUE(looks_like_ipv4("255.255.255.255"));
  EXPECT_FALSE(looks_like_ipv4("1.2.3"));
  EXPECT_FALSE(looks_like_ipv4("1.2.3.4.5"));
  EXPECT_TRUE(looks_like_hostname("a-b.example.org"));
  // The digit in the last label rules this name out, and the empty label between the dots rules
  // out the next.
  EXPECT_FALSE(looks_like_hostname("example.c0m"));
  EXPECT_FALSE(looks_like_hostname("a..b"));
}

TEST(TraceIdFromCarrier, Cases) {
  const std::string good = "00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01";
  // The id comes back in lower case although the carrier holds it in upper case.
  EXPECT_EQ(trace_id_from_carrier({{"traceparent", good}}), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(trace_id_from_carrier({{"traceparent", "00-00000000000000000000000000000000-b7ad6b7169203331-01"}}),
            std::nullopt);
  // The trace id here has 31 hex digits instead of 32, and the part after it is short too.
  EXPECT_EQ(trace_id_from_carrier({{"traceparent", "00-0af7651916cd43dd8448eb211c80319-b7-01"}}), std::nullopt);
  EXPECT_EQ(trace_id_from_carrier({{"traceparent", "00"}}), std::nullopt);
  // The key lookup is case-sensitive, so a capitalised `Traceparent` is not found.
  EXPECT_EQ(trace_id_from_carrier({{"Traceparent", good}}), std::nullopt);
  EXPECT_EQ(trace_id_from_carrier({}), std::nullopt);
}

}  // namespace
}  // namespace vantro::session_runtime
