// The JS-initiated backend calls against the loopback server: the user-id
// check, the token choice, the request sent and the errors reported.
#include "vantro/session_runtime/backend/recorder_calls.hpp"

#include <gtest/gtest.h>

#include "backend_fixture.hpp"
#include "env_guard.hpp"
#include "ostrel_test_server.hpp"
#include "vantro/session_runtime/backend/auth_token.hpp"
#include "vantro/session_runtime/backend/meeting_auth.hpp"
#include "vantro/session_runtime/backend/network_monitor.hpp"
#include "vantro/session_runtime/backend/shared_client.hpp"
#include "vantro/session_runtime/test_support/log_capture.hpp"

namespace vantro::session_runtime::backend {
namespace {

using testing::EnvGuard;
using testing::OstrelTestServer;
using testing::Reply;

// Clears these variables before the test sets its own, so the result cannot hang on what the
// surrounding shell or CI job exports.
struct Env : EnvGuard {
  Env() {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "OSTREL_GRPC_URL", "OSTREL_API_URL", "OSTREL_TOKEN",
                          "JWT_SECRET_KEY"})
      unset(v);
  }
};

// Passing nullopt leaves that side of the context unset, which is how the tables below model a
// recorder that has pushed no user or no token. The registry gets a null argument because these
// tests need nothing from it but the handle's shared state.
ServerHandle make_server(std::optional<std::string> user, std::optional<std::string> token) {
  ServerHandle h;
  h.runtime = SessionRegistry::create(nullptr);
  h.recorder_context = std::make_shared<RecorderContextSlot>();
  h.recorder_context->with([&](RecorderContext& c) {
    c.user_id = user;
    c.grpc_auth_token = token;
  });
  return h;
}

// The pushed token wins when the stored user equals the request's user exactly, so "U1" does not
// match "u1" and falls back to OSTREL_TOKEN. With neither at hand the result is an error. The
// warning is expected when a pushed token exists and is passed over, not when there was none to
// ignore.
TEST(RecorderAuth, TokenChoiceTable) {
  struct Case {
    std::optional<std::string> stored_user, stored_token, env_token;
    std::string request_user;
    std::string want;  // token, or the error text
    bool warned;
  } cases[] = {
      {"u1", "pushed", "env", "u1", "pushed", false},
      {"u1", "pushed", "env", "U1", "env", true},
      {"u2", "pushed", "env", "u1", "env", true},
      {std::nullopt, "pushed", "env", "u1", "env", true},
      {"u1", std::nullopt, "env", "u1", "env", false},
      {"u2", "pushed", std::nullopt, "u1", kMissingAuthToken, true},
  };
  for (const auto& c : cases) {
    // A fresh guard for each case, so a case without an environment token does not inherit the one
    // set by the case before.
    Env env;
    env.set("OSTREL_GRPC_URL", "http://127.0.0.1:1");
    if (c.env_token) env.set("OSTREL_TOKEN", *c.env_token);
    auto server = make_server(c.stored_user, c.stored_token);
    test_support::LogCapture logs;
    auto r = resolve_recorder_auth_token(*server.recorder_context, c.request_user, 2);
    if (r) {
      EXPECT_EQ(r->token, c.want);
      EXPECT_EQ(r->grpc_url, "http://127.0.0.1:1");
      EXPECT_EQ(r->connection_flag, 2);
    } else {
      EXPECT_EQ(r.error().display(), c.want);
    }
    EXPECT_EQ(logs.contains("Ignoring recorder gRPC auth token because it belongs to a different user"), c.warned)
        << c.request_user;
    // The warning may name the mismatch, but must not carry the token it refused as a field.
    EXPECT_FALSE(logs.field("Ignoring recorder gRPC auth token because it belongs to a different user", "token"));
  }
  Env env;  // no URL: that error comes first, even with a token at hand
  auto server = make_server("u1", "pushed");
  auto r = resolve_recorder_auth_token(*server.recorder_context, "u1", 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), kMissingOstrelUrl);
}

// A meeting request takes the pushed token only for its own user; the
// fallbacks decide otherwise, and a token that cannot be metadata fails.
TEST(MeetingAuth, TokenChoiceTable) {
  // Both calls to logs.field and logs.contains look the event up by this exact text.
  const char* warning = "Ignoring meeting gRPC auth token because it belongs to a different user";
  struct Case {
    std::optional<std::string> stored_user, stored_token, env_token;
    std::string request_user;
    // Unlike the recorder's table, finding no token here is a success holding nullopt, as the last
    // row shows, and not an error.
    std::optional<std::string> want;  // token; none for no token
    bool warned;
  } cases[] = {
      {"u1", "pushed", "env", "u1", "pushed", false},
      {"u2", "pushed", "env", "u1", "env", true},
      {std::nullopt, "pushed", "env", "u1", "env", true},
      {"u1", std::nullopt, "env", "u1", "env", false},
      {"u2", std::nullopt, "env", "u1", "env", false},
      {"u2", "pushed", std::nullopt, "u1", std::nullopt, true},
  };
  for (const auto& c : cases) {
    Env env;
    if (c.env_token) env.set("OSTREL_TOKEN", *c.env_token);
    auto server = make_server(c.stored_user, c.stored_token);
    test_support::LogCapture logs;
    auto r = resolve_meeting_auth_token("m1", c.request_user, *server.recorder_context);
    // Stops the test before *r is read, since each row expects success, even the one without a
    // token.
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.want) << c.request_user;
    EXPECT_EQ(logs.contains(warning), c.warned);
    if (c.warned) {
      EXPECT_EQ(logs.field(warning, "session_id"), std::optional<std::string>("m1"));
      EXPECT_EQ(logs.field(warning, "request_user_id"), std::optional<std::string>(c.request_user));
      // For the row without a stored user this expects nullopt, so the field has to be absent
      // rather than empty.
      EXPECT_EQ(logs.field(warning, "context_user_id"), c.stored_user);
    }
  }
  Env env;
  // The user matches, so the pushed token is chosen and then refused for its newline. The
  // temporary handle lives until the end of the full expression, which keeps the context valid
  // during the call.
  auto bad = resolve_meeting_auth_token("m1", "u1", *make_server("u1", "tok\nen").recorder_context);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), kInvalidMetadataToken);
  // With no pushed token and no OSTREL_TOKEN, a signing secret leads to the JWT fallback, where
  // the algorithm name is checked. The table's last row had no secret and so ended without a
  // token.
  env.set("JWT_SECRET_KEY", "k");
  env.set("JWT_ALGORITHM", "RS256");
  auto unsigned_ = resolve_meeting_auth_token("m1", "u1", *make_server(std::nullopt, std::nullopt).recorder_context);
  ASSERT_FALSE(unsigned_);
  EXPECT_EQ(unsigned_.error().display(), "Unsupported JWT_ALGORITHM=RS256 (only HS256/HS384/HS512 supported)");
}

// Member order matters: env is built first, so the variables are cleared before the server starts,
// and it is destroyed last. The destructor body runs before either member goes, so the shared
// client is dropped while its server still exists.
struct Backend {
  Env env;
  std::unique_ptr<OstrelTestServer> server = OstrelTestServer::start({});
  Backend() {
    // A client left by an earlier test could still point at that test's server.
    clear_global_client();
    env.set("OSTREL_GRPC_URL", server->url());
  }
  ~Backend() { clear_global_client(); }
};

// The padded user id has to be trimmed before the token choice as well as before sending: "  u1 "
// would not equal the stored "u1", and no environment token is there to fall back on.
TEST(LabelPeople, SendsTheTrimmedUserLabelsAndToken) {
  Backend b;
  auto server = make_server("u1", "tok-u1");
  // Taken before the call, so that the later comparison shows the call itself moved the activity
  // time.
  const auto before = server.runtime.last_activity->copy();
  LabelPeople call{"meet-1", RecorderAuthContext{"  u1 "}, {{"p1", "s1"}, {"p2", "s2"}}};
  // The reply's content is not looked at.
  v1::LabelPeopleResponse no_success;
  no_success.set_skipped_labels(2);
  b.server->on("LabelPeople", [&](const auto&) { return Reply{0, "", {no_success.SerializeAsString()}}; });
  test_support::LogCapture logs;
  auto r = label_people_blocking(server, call);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(logs.contains("LabelPeople request sent"));
  EXPECT_GT(server.runtime.last_activity->copy(), before);
  // The operation count has to return to zero once the call ends; the failure tests check the same
  // on their paths.
  EXPECT_EQ(ostrel_operations_in_flight().load(), 0u);
  auto calls = b.server->calls_of("LabelPeople");
  // Guards the calls[0] reads below, and shows that the request was sent exactly once.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].metadata.find("token")->second, "tok-u1");
  v1::LabelPeopleRequest got;
  ASSERT_TRUE(got.ParseFromString(calls[0].requests.at(0)));
  EXPECT_EQ(got.session_id(), "meet-1");
  EXPECT_EQ(got.app_user_id(), "u1");
  ASSERT_EQ(got.labels_size(), 2);
  EXPECT_EQ(got.labels(1).people_id(), "p2");
  EXPECT_EQ(got.labels(1).speaker_id(), "s2");
}

// The first half covers input refused locally, the second a refusal by the service. A blank user
// id fails although a token is pushed, and a newline or tab makes the token unusable as metadata.
TEST(LabelPeople, FailuresBeforeAndAfterTheCall) {
  Backend b;
  struct Case {
    std::string user;
    std::optional<std::string> pushed;
    std::string want;
  } cases[] = {
      {"   ", "t", "LabelPeople auth_context invalid: Recorder auth_context.app_user_id is required"},
      {"u1", "line\nbreak", kInvalidMetadataToken},
      {"u1", "tab\there", kInvalidMetadataToken},
  };
  for (const auto& c : cases) {
    auto server = make_server("u1", c.pushed);
    auto r = label_people_blocking(server, LabelPeople{"m", RecorderAuthContext{c.user}, {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.want);
  }
  // None of the three cases may reach the server; the handler for this method is registered only
  // afterwards.
  EXPECT_TRUE(b.server->calls_of("LabelPeople").empty());
  EXPECT_EQ(ostrel_operations_in_flight().load(), 0u);

  // A status from the service is wrapped; the token never shows.
  b.server->on("LabelPeople", [](const auto&) { return Reply{7, "not allowed", {}}; });
  // A distinctive token, so that the search through the log below cannot match by chance.
  auto server = make_server("u1", "secret-token");
  test_support::LogCapture logs;
  auto r = label_people_blocking(server, LabelPeople{"m", RecorderAuthContext{"u1"}, {}});
  ASSERT_FALSE(r);
  // display() appends the service's text to the context, while message() holds the context alone.
  EXPECT_EQ(r.error().display(), "Ostrel LabelPeople gRPC failed: not allowed");
  EXPECT_EQ(r.error().message(), "Ostrel LabelPeople gRPC failed");
  // Searches both the message and each field value, since a token could leak through either.
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.message.find("secret-token"), std::string::npos);
    for (const auto& f : e.fields) EXPECT_EQ(kavlo::log::value_to_string(f.value).find("secret-token"), std::string::npos);
  }
}

TEST(ResetMeetingUpload, ResultAndUnreachableBackend) {
  Backend b;
  auto server = make_server("u1", "tok");
  // The reply leaves the reset flag and the message unset. The call still succeeds, so a caller
  // has to read reset() to learn whether anything was reset.
  v1::ResetOneshotMeetingUploadResponse not_reset;
  not_reset.set_session_id("m9");
  b.server->on("ResetOneshotMeetingUpload", [&](const auto&) { return Reply{0, "", {not_reset.SerializeAsString()}}; });
  test_support::LogCapture logs;
  auto r = reset_meeting_upload_blocking(server, ResetMeetingUpload{"m9", {}, RecorderAuthContext{"u1"}});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(r->reset());
  EXPECT_FALSE(r->has_message());
  EXPECT_EQ(logs.field("ResetMeetingUpload request completed", "workflow_intent"), "manual_delete_before_regenerate");
  auto calls = b.server->calls_of("ResetOneshotMeetingUpload");
  ASSERT_EQ(calls.size(), 1u);
  v1::ResetOneshotMeetingUploadRequest got;
  ASSERT_TRUE(got.ParseFromString(calls[0].requests.at(0)));
  EXPECT_EQ(got.session_id(), "m9");

  // Nobody listens: the client's connect error, not the call's context.
  clear_global_client();
  // Kept as a named object so that it outlives the call made against its URL.
  const testing::ClosedPort closed;
  b.env.set("OSTREL_GRPC_URL", closed.url());
  auto down = reset_meeting_upload_blocking(server, ResetMeetingUpload{"m9", {}, RecorderAuthContext{"u1"}});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "Failed to connect to Ostrel gRPC endpoint");
  // The count has to drop back even when no connection was made.
  EXPECT_EQ(ostrel_operations_in_flight().load(), 0u);
}

// Loopback over HTTP and a remote host over HTTPS stay silent. The remote HTTP URL is passed twice
// but may warn once, which gives the single event expected.
TEST(RecorderCalls, PlainHttpTokenWarnsOncePerUrl) {
  test_support::LogCapture logs;
  warn_if_token_in_clear("http://127.0.0.1:9");
  warn_if_token_in_clear("https://backend.example:443");
  warn_if_token_in_clear("http://backend.example:80");
  warn_if_token_in_clear("http://backend.example:80");
  EXPECT_EQ(logs.count("Backend auth token is sent over plain HTTP to a host that is not the loopback"), 1u);
}

}  // namespace
}  // namespace vantro::session_runtime::backend
