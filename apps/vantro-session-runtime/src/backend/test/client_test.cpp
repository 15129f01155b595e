// The channel, the client calls and the shared client against a real gRPC
// server on 127.0.0.1: plain, TLS with a test CA, and through tinyproxy.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "backend_fixture.hpp"
#include "env_guard.hpp"
#include "grpc/health/v1/health.pb.h"
#include "ostrel_test_server.hpp"
#include "vantro/session_runtime/backend/channel.hpp"
#include "vantro/session_runtime/backend/client.hpp"
#include "vantro/session_runtime/backend/shared_client.hpp"
#include "vantro/session_runtime/test_support/log_capture.hpp"

namespace vantro::session_runtime::backend {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::OstrelTestServer;
using testing::Reply;
using testing::run;

struct NoProxyEnv : EnvGuard {
  NoProxyEnv() {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "grpc_proxy", "no_proxy",
                          "no_grpc_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR", "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"})
      unset(v);
  }
};

kavlo::Result<ChannelPtr> connect(const std::string& url, TlsRootMode mode = TlsRootMode::Auto,
                                  std::chrono::milliseconds timeout = 3s) {
  return run(connect_ostrel_channel(url, timeout, 20s, 20s, mode));
}

CallResult<v1::LabelPeopleResponse> label(const ChannelPtr& ch, RequestMetadata md = {{"token", "t-1"}}) {
  OstrelServiceClient client(ch);
  v1::LabelPeopleRequest req;
  req.set_session_id("m1");
  req.set_app_user_id("u1");
  return run(client.label_people(req, md));
}

TEST(ProxyResolution, VariablesAndUrls) {
  struct Case {
    std::string url;
    std::vector<std::pair<std::string, std::string>> vars;
    std::optional<ProxyConfig> want;
    std::string error;
  } cases[] = {
      {"http://b:1", {{"http_proxy", "10.0.0.1:3128"}, {"https_proxy", "x:1"}}, ProxyConfig{"10.0.0.1", 3128, {}}, ""},
      {"http://b:1", {{"http_proxy", "   "}, {"HTTP_PROXY", "http://p"}}, ProxyConfig{"p", 80, {}}, ""},
      {"https://b:1", {{"http_proxy", "p:1"}}, std::nullopt, ""},
      {"https://b:1", {{"HTTPS_PROXY", "https://p"}}, ProxyConfig{"p", 443, {}}, ""},
      {"http://b:1", {{"http_proxy", "http://us%40r:@p:8"}}, ProxyConfig{"p", 8, "Basic dXMlNDByOg=="}, ""},
      {"http://b:1", {{"http_proxy", "http://:pw@p:8"}}, ProxyConfig{"p", 8, {}}, ""},
      {"http://b:1", {{"http_proxy", "socks5://10.0.0.1"}}, std::nullopt, "Proxy URL has no port"},
      {"ftp://b:1", {{"http_proxy", "p:1"}}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    NoProxyEnv env;
    for (auto& [k, v] : c.vars) env.set(k, v);
    auto r = resolve_grpc_proxy(c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, c.want) << c.vars.front().second;
    }
  }
}

TEST(Channel, UnaryCallSendsDeflatedMessagesAndToken) {
  NoProxyEnv env;
  auto server = OstrelTestServer::start({});
  ASSERT_TRUE(server);
  auto ch = connect(server->url());
  ASSERT_TRUE(ch) << ch.error().display();
  auto r = label(*ch);
  ASSERT_TRUE(r) << r.error().error_message();
  EXPECT_TRUE(r->message.success());
  EXPECT_EQ(r->message.session_id(), "m1");
  auto calls = server->calls_of("LabelPeople");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/vantro.ostrel.v1.OstrelService/LabelPeople");
  EXPECT_EQ(calls[0].metadata.find("token")->second, "t-1");
  v1::LabelPeopleRequest got;
  ASSERT_TRUE(got.ParseFromString(calls[0].requests.at(0)));
  EXPECT_EQ(got.app_user_id(), "u1");
}

TEST(Channel, RequestsAreDeflated) {
  NoProxyEnv env;
  OstrelTestServer::Options o;
  o.refuse_deflate = true;
  auto server = OstrelTestServer::start(o);
  ASSERT_TRUE(server);
  auto ch = connect(server->url());
  ASSERT_TRUE(ch);
  auto r = label(*ch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_NE(r.error().error_message().find("deflate"), std::string::npos) << r.error().error_message();
}

TEST(Channel, ScriptedReplies) {
  NoProxyEnv env;
  auto server = OstrelTestServer::start({});
  ASSERT_TRUE(server);
  auto ch = connect(server->url());
  ASSERT_TRUE(ch);
  v1::LabelPeopleResponse ok;
  ok.set_success(true);
  struct Case {
    Reply reply;
    int want_code;
    std::string want_message;
  } cases[] = {
      {Reply{0, "", {std::string("\x12\x01\xff", 3)}, {}, {}}, 13, "field session_id: invalid UTF-8"},
      {Reply{}, 13, "Missing response message."},
      {Reply{9, "locked", {ok.SerializeAsString()}, {}, {}}, 9, "locked"},
      {Reply{5, "gone", {}, {{"dictation-resume-state", "missing"}}, 50ms}, 5, "gone"},
  };
  for (const auto& c : cases) {
    server->on("LabelPeople", [r = c.reply](const auto&) { return r; });
    auto r = label(*ch);
    ASSERT_FALSE(r) << c.want_message;
    EXPECT_EQ(static_cast<int>(r.error().error_code()), c.want_code);
    EXPECT_NE(r.error().error_message().find(c.want_message), std::string::npos) << r.error().error_message();
  }
  // The two-message reply to a unary call takes the first.
  v1::LabelPeopleResponse second;
  second.set_session_id("second");
  server->on("LabelPeople", [&](const auto&) { return Reply{0, "", {ok.SerializeAsString(), second.SerializeAsString()}}; });
  auto r = label(*ch);
  ASSERT_TRUE(r) << r.error().error_message();
  EXPECT_TRUE(r->message.success());
}

TEST(Channel, StreamsFeedRequestsAndReadResponsesInOrder) {
  NoProxyEnv env;
  auto server = OstrelTestServer::start({});
  auto ch = connect(server->url());
  ASSERT_TRUE(ch);
  v1::DictationResponse first, second;
  first.mutable_init_state()->mutable_state()->set_sequence_id(1);
  second.mutable_result()->set_text("hello");
  server->on("StreamDictation", [&](const testing::ReceivedCall& c) {
    Reply r{0, "", {first.SerializeAsString(), second.SerializeAsString()}};
    if (c.requests.size() != 2) r.code = 3;
    return r;
  });
  auto exchange = [&]() -> asio::awaitable<std::vector<std::string>> {
    auto pair = make_async_channel<v1::DictationRequest>(4);
    auto& tx = pair.first;
    auto& rx = pair.second;
    v1::DictationRequest start, end;
    *start.mutable_start() = dictation_start("d1", DictationConfig{}, {}, false);
    end.mutable_end_of_stream();
    (void)tx.try_send(start);
    (void)tx.try_send(end);
    tx.reset();  // the request body ends when every sender is gone
    OstrelServiceClient client(*ch);
    RequestMetadata md{{"token", "t"}};
    auto stream = co_await client.stream_dictation(std::move(rx), md);
    std::vector<std::string> seen;
    if (!stream) co_return seen;
    for (;;) {
      auto m = co_await stream->next_stream_message();
      if (!m) {
        seen.push_back("status " + m.error().error_message());
        break;
      }
      if (!*m) {
        seen.push_back("end");
        break;
      }
      seen.push_back((*m)->has_init_state() ? "init" : (*m)->result().text());
    }
    auto again = co_await stream->next_stream_message();
    seen.push_back(again && !*again ? "end" : "more");
    co_return seen;
  };
  EXPECT_EQ(run(exchange()), (std::vector<std::string>{"init", "hello", "end", "end"}));
  auto calls = server->calls_of("StreamDictation");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].requests.size(), 2u);

  // A failed stream hands over its status metadata.
  server->on("StreamDictation", [](const auto&) {
    return Reply{5, "no resume state", {}, {{"dictation-resume-state", "missing"}, {"x-vantro-fresh-replay-allowed", "true"}}};
  });
  auto failed = [&]() -> asio::awaitable<std::pair<int, ResumeStatusMetadata>> {
    auto pair = make_async_channel<v1::DictationRequest>(1);
    pair.first.reset();
    auto& rx = pair.second;
    OstrelServiceClient client(*ch);
    RequestMetadata md;
    auto stream = co_await client.stream_dictation(std::move(rx), md);
    if (!stream) co_return std::pair{static_cast<int>(stream.error().error_code()), ResumeStatusMetadata{}};
    auto m = co_await stream->next_stream_message();
    int code = m ? 0 : static_cast<int>(m.error().error_code());
    co_return std::pair{code, read_resume_status_metadata(stream->trailing_metadata())};
  };
  auto [code, meta] = run(failed());
  EXPECT_EQ(code, 5);
  EXPECT_TRUE(meta.resume_state_missing);
  EXPECT_TRUE(meta.fresh_replay_allowed);
}

TEST(Channel, RefusedMetadataNeverReachesGrpc) {
  NoProxyEnv env;
  auto server = OstrelTestServer::start({});
  ASSERT_TRUE(server);
  auto ch = connect(server->url());
  ASSERT_TRUE(ch);
  auto r = label(*ch, {{"token", "a\nb"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(server->calls_of("LabelPeople").empty());
}

TEST(Channel, ConnectFailuresAndReadiness) {
  NoProxyEnv env;
  const testing::ClosedPort closed;
  auto ch = connect(closed.url());
  ASSERT_FALSE(ch);
  EXPECT_TRUE(ch.error().display().starts_with("Failed to connect to Ostrel gRPC endpoint: ")) << ch.error().display();
  auto bad = connect("http://");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with("Invalid Ostrel gRPC URL")) << bad.error().display();

  // A channel whose server went away: the call fails at the readiness step.
  auto server = OstrelTestServer::start({});
  auto up = connect(server->url());
  ASSERT_TRUE(up);
  server->stop();
  std::this_thread::sleep_for(100ms);
  auto r = label(*up);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_TRUE(r.error().error_message().starts_with("Service was not ready: ")) << r.error().error_message();
}

struct TlsServer {
  testing::TempDir dir;
  std::optional<testing::TestCerts> certs = testing::make_test_certs(dir.path.string());
  std::unique_ptr<OstrelTestServer> server =
      certs ? OstrelTestServer::start({0, certs->cert_pem, certs->key_pem}) : nullptr;
};

TEST(Tls, TrustRootModes) {
  TlsServer tls;
  ASSERT_TRUE(tls.server);
  const std::string url = tls.server->url();  // https://localhost:port
  {
    NoProxyEnv env;
    env.set("SSL_CERT_FILE", tls.certs->ca_pem_path);
    for (auto mode : {TlsRootMode::Native, TlsRootMode::Auto}) {
      auto ch = connect(url, mode);
      ASSERT_TRUE(ch) << ch.error().display();
      EXPECT_TRUE(label(*ch));
    }
    // The scheme in capitals still gets TLS.
    auto upper = connect("HTTPS://localhost:" + std::to_string(tls.server->port()), TlsRootMode::Native);
    ASSERT_TRUE(upper) << upper.error().display();
    // The system roots do not know the test CA.
    auto web = connect(url, TlsRootMode::WebPki);
    EXPECT_FALSE(web);
  }
  {
    // No system certificate at all: one warning, and the web-PKI set (here
    // pointed at the test CA) still connects.
    NoProxyEnv env;
    testing::TempDir empty;
    std::ofstream(empty.path / "none.pem") << "";
    env.set("SSL_CERT_FILE", (empty.path / "none.pem").string());
    env.set("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", tls.certs->ca_pem_path);
    test_support::LogCapture logs;
    auto ch = connect(url, TlsRootMode::Auto);
    ASSERT_TRUE(ch) << ch.error().display();
    EXPECT_EQ(logs.count("Ostrel gRPC TLS native roots unavailable; falling back to webpki roots"), 1u);
    EXPECT_EQ(logs.field("Ostrel gRPC TLS native roots unavailable; falling back to webpki roots", "cert_count"), "0");
  }
  {
    // A plain client does not reach a TLS server.
    NoProxyEnv env;
    auto plain = connect("http://localhost:" + std::to_string(tls.server->port()));
    EXPECT_FALSE(plain);
  }
}

TEST(Proxy, TunnelThroughTinyproxy) {
  testing::TempDir dir;
  testing::Tinyproxy proxy(dir.path);
  ASSERT_TRUE(testing::port_open(proxy.port()));
  auto server = OstrelTestServer::start({});
  NoProxyEnv env;
  env.set("http_proxy", proxy.url());
  test_support::LogCapture logs;
  auto ch = connect(server->url());
  ASSERT_TRUE(ch) << ch.error().display();
  EXPECT_TRUE(label(*ch));
  EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << proxy.log();
  EXPECT_EQ(logs.count("Ostrel gRPC proxy connection failed; trying direct fallback"), 0u);
}

TEST(Proxy, TlsInsideTheTunnel) {
  TlsServer tls;
  ASSERT_TRUE(tls.server);
  testing::Tinyproxy proxy(tls.dir.path);
  NoProxyEnv env;
  env.set("SSL_CERT_FILE", tls.certs->ca_pem_path);
  env.set("https_proxy", proxy.url());
  auto ch = connect(tls.server->url(), TlsRootMode::Native);
  ASSERT_TRUE(ch) << ch.error().display();
  EXPECT_TRUE(label(*ch));
  EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos);
}

TEST(Proxy, FallbackToDirect) {
  auto server = OstrelTestServer::start({});
  testing::TempDir dir;
  // A proxy that is down, and one that refuses the CONNECT (403).
  testing::Tinyproxy refusing(dir.path, "ConnectPort 1");
  const testing::ClosedPort down;
  const std::pair<std::string, std::string> proxies[] = {
      {down.url(), "Failed to connect to proxy: Connection refused"},
      {refusing.url(), "Proxy CONNECT failed: 403 Forbidden"}};
  for (const auto& [proxy_url, reason] : proxies) {
    NoProxyEnv env;
    env.set("http_proxy", proxy_url);
    test_support::LogCapture logs;
    auto ch = connect(server->url());
    ASSERT_TRUE(ch) << ch.error().display();
    EXPECT_TRUE(label(*ch));
    EXPECT_EQ(logs.count("Ostrel gRPC proxy connection failed; trying direct fallback"), 1u);
    EXPECT_EQ(logs.count("Ostrel gRPC proxy connection failed; direct fallback connected"), 1u);
    auto err = logs.field("Ostrel gRPC proxy connection failed; trying direct fallback", "error");
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "Failed to connect to Ostrel gRPC endpoint via proxy: " + reason);
  }
  // Both down.
  NoProxyEnv env;
  const testing::ClosedPort closed;
  env.set("http_proxy", "http://user:secret@127.0.0.1:" + std::to_string(down.port()));
  test_support::LogCapture logs;
  auto ch = connect(closed.url());
  ASSERT_FALSE(ch);
  EXPECT_TRUE(ch.error().display().starts_with(
      "Ostrel gRPC proxy connection failed and direct fallback failed; proxy_error=Failed to connect to Ostrel gRPC "
      "endpoint via proxy; direct_error=Failed to connect to Ostrel gRPC endpoint directly"))
      << ch.error().display();
  EXPECT_EQ(ch.error().code(), "ostrel_proxy_and_direct_connect_failed");
  for (const auto& e : logs.events())
    for (const auto& f : e.fields) EXPECT_EQ(kavlo::log::value_to_string(f.value).find("secret"), std::string::npos);
  // An unusable proxy setting stops before any connection.
  env.set("http_proxy", "socks5://127.0.0.1");
  auto none = connect(server->url());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "Proxy URL has no port");
}

TEST(SharedClient, ReuseReplaceAndClear) {
  NoProxyEnv env;
  auto server = OstrelTestServer::start({});
  clear_global_client();
  auto get = [&](const std::string& url, TlsRootMode mode = TlsRootMode::Auto) {
    return run(get_or_connect_global_client(url, 3s, 20s, 20s, mode));
  };
  test_support::LogCapture logs;
  auto a = get(server->url());
  auto b = get(server->url());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->channel(), b->channel());
  EXPECT_EQ(logs.count("Reusing existing global Ostrel gRPC client"), 1u);
  auto c = get(server->url() + "/");
  ASSERT_TRUE(c);
  EXPECT_NE(c->channel(), a->channel());
  auto d = get(server->url() + "/", TlsRootMode::Native);
  ASSERT_TRUE(d);
  EXPECT_NE(d->channel(), c->channel());
  // A failed connect leaves the entry in place.
  const testing::ClosedPort closed;
  EXPECT_FALSE(get(closed.url()));
  logs.clear();
  auto e = get(server->url() + "/", TlsRootMode::Native);
  EXPECT_EQ(e->channel(), d->channel());
  EXPECT_EQ(logs.count("Reusing existing global Ostrel gRPC client"), 1u);
  // Copies stay usable after the slot is cleared; the next get connects anew.
  clear_global_client();
  EXPECT_EQ(logs.count("Clearing global ostrel client due to idle timeout"), 1u);
  clear_global_client();
  EXPECT_EQ(logs.count("Clearing global ostrel client due to idle timeout"), 1u);
  EXPECT_TRUE(label(d->channel()));
  auto f = get(server->url() + "/", TlsRootMode::Native);
  EXPECT_NE(f->channel(), d->channel());
  clear_global_client();
}

TEST(SharedClient, ConcurrentConnectsShareOneClient) {
  NoProxyEnv env;
  auto server = OstrelTestServer::start({});
  clear_global_client();
  test_support::LogCapture logs;
  auto both = [&]() -> asio::awaitable<std::pair<ChannelPtr, ChannelPtr>> {
    using namespace asio::experimental::awaitable_operators;
    auto [x, y] = co_await (get_or_connect_global_client(server->url(), 3s, 20s, 20s, TlsRootMode::Auto) &&
                            get_or_connect_global_client(server->url(), 3s, 20s, 20s, TlsRootMode::Auto));
    co_return std::pair{x ? x->channel() : nullptr, y ? y->channel() : nullptr};
  };
  auto [x, y] = run(both());
  ASSERT_TRUE(x && y);
  EXPECT_EQ(x, y);
  EXPECT_EQ(logs.count("Global Ostrel gRPC client connected"), 1u);
  // Either both tasks connect and the later one takes the winner's client,
  // or the first is done before the second looks and the second reuses it.
  const auto started = logs.count("Connecting new global Ostrel gRPC client");
  if (started == 2u) {
    EXPECT_EQ(logs.count("Another task connected while we were connecting; reusing"), 1u);
  } else {
    EXPECT_EQ(started, 1u);
    EXPECT_EQ(logs.count("Reusing existing global Ostrel gRPC client"), 1u);
  }
  clear_global_client();
}

TEST(SharedClient, DictationConnectTimesOutOnTheBudget) {
  NoProxyEnv env;
  // A listener that never answers the HTTP/2 handshake.
  int port = 0;
  const int fd = testing::listen_loopback(8, port);
  StreamingConnectionConfig cfg;
  cfg.connect_phase_budget = 2s;
  cfg.connect_timeout = 10s;
  auto start = std::chrono::steady_clock::now();
  auto r = run(connect_dictation_grpc(cfg, "http://127.0.0.1:" + std::to_string(port), TlsRootMode::Auto));
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Failed to connect Ostrel gRPC: connection timed out after 2s (endpoint unreachable \xE2\x80\x94 check "
            "network, VPN, proxy, or DNS)");
  EXPECT_LT(took, 5s);
}

// Many short calls against `peer`, one after the other, each given up after
// a moment and its channel dropped; then exits: 0 when calls were made (and
// failed, as nothing answers), 2 when none could be.
[[noreturn]] void give_up_short_calls(const testing::StallingPeer& peer) {
  NoProxyEnv env;
  int calls = 0;
  for (int i = 0; i < 400; ++i) {
    auto ch = connect(peer.url(), TlsRootMode::Auto, 2s);
    if (!ch) continue;
    OstrelServiceClient client(*ch);
    const auto wait = std::chrono::milliseconds(2 + (i * 7) % 30);
    if (!run(client.ping(v1::PingRequest{}, {}, std::chrono::steady_clock::now() + wait))) ++calls;
  }
  std::_Exit(calls > 0 ? 0 : 2);
}

// A backend that takes the connection, sends its HTTP/2 settings and never
// answers, met by many short calls in one process (as short sessions and
// the reachability probes make them). gRPC's shared callback queue is not
// torn down between them: that teardown raced the next call and aborted
// the process ("assertion failed: prior > 0"), in about one run in five
// of 150 calls.
TEST(StallingBackend, ShortCallsGivenUpInTurnNeverAbortTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::StallingPeer peer;
  EXPECT_EXIT(give_up_short_calls(peer), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantro::session_runtime::backend
