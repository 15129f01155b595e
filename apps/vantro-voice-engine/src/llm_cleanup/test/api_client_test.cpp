// The remote chat-completions client against llama.cpp's own server on the
// tests' tiny model, and against a scripted loopback stub for what a real
// server will not do (error bodies, time-outs, a body cut short).
#include "vantro/voice_engine/llm_cleanup/api_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "kavlo/testing/gguf_writer.hpp"
#include "kavlo/testing/log_capture.hpp"
#include "stub_http.hpp"
#include "tiny_llm.hpp"

extern char** environ;

namespace vantro::voice_engine::llm_cleanup {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::StubServer;
namespace llm = vantro::models::llm;

// The model is fixed to "m", which the exact body comparison below relies on.
ApiModelCleanupConfig config_for(std::string base, std::optional<std::string> key = std::nullopt) {
  return {std::move(base), "m", std::move(key)};
}

// The content is escaped as JSON, but usage is pasted in raw so that a test can supply odd numbers
// or something that is no object.
std::string ok_body(std::string content, std::string usage = R"({"prompt_tokens": 12, "completion_tokens": 3})") {
  return R"({"choices": [{"message": {"role": "assistant", "content": )" + json(content).dump() + R"(}}], "usage": )" +
         usage + "}";
}

// Looks only at the planned request, so the host names here need no server behind them.
TEST(ApiRequest, UrlBodyAndEndpointRules) {
  // Outer spaces and all trailing slashes of the base go before the path is appended, so no double
  // slash appears.
  auto plan = plan_api_chat_completion(config_for("  http://host.example/v1//  "), "sys", "usr", 4096);
  EXPECT_EQ(plan.url, "http://host.example/v1/chat/completions");
  // An exact string comparison, so the alphabetical key order is part of what is checked.
  EXPECT_EQ(plan.body,
            R"({"max_tokens":4096,"messages":[{"content":"sys","role":"system"},{"content":"usr","role":"user"}],)"
            R"("model":"m","stream":false})");
  EXPECT_FALSE(plan.bypass_proxy);
  EXPECT_FALSE(plan.authorization);

  auto ollama = plan_api_chat_completion(config_for("http://host.example:11434/v1"), "s", "u", 7);
  // value() falls back to "" when the key is missing, so an absent field fails the comparison
  // instead of throwing.
  EXPECT_EQ(json::parse(ollama.body).value("reasoning_effort", ""), "none");
  auto openai = json::parse(plan_api_chat_completion(config_for("https://api.openai.com/v1"), "s", "u", 7).body);
  // This host gets the token limit under another name, and the old name must be gone, not sent
  // beside it.
  EXPECT_FALSE(openai.contains("max_tokens"));
  EXPECT_EQ(openai["max_completion_tokens"], 7);
  EXPECT_FALSE(openai.contains("reasoning_effort"));
  EXPECT_FALSE(openai.contains("temperature"));

  struct Case {
    const char* url;
    bool loopback;
  };
  // The whole 127.x range and the unspecified addresses count as loopback, and host names ignore
  // case. "localhost.example" shows that a matching prefix is not enough.
  for (auto c : {Case{"http://localhost:8080", true}, Case{"http://LocalHost", true}, Case{"http://127.9.0.1/v1", true},
                 Case{"http://0.0.0.0", true}, Case{"http://[::1]:80", true}, Case{"http://[::]", true},
                 Case{"http://128.0.0.1", false}, Case{"http://localhost.example", false}})
    EXPECT_EQ(plan_api_chat_completion(config_for(c.url), "s", "u", 1).bypass_proxy, c.loopback) << c.url;

  // The match needs https, the default port and the exact path. Writing :443 or adding trailing
  // slashes changes nothing, while a shorter path, a longer one or port 8443 fails.
  for (auto [url, gateway] : std::vector<std::pair<const char*, bool>>{{"https://opencode.ai/zen/go/v1", true},
                                                                       {"https://opencode.ai/zen/go/v1///", true},
                                                                       {"https://opencode.ai:443/zen/go/v1", true},
                                                                       {"https://opencode.ai/zen/go", false},
                                                                       {"https://opencode.ai/zen/go/v1/x", false},
                                                                       {"http://opencode.ai/zen/go/v1", false},
                                                                       {"https://opencode.ai:8443/zen/go/v1", false}})
    EXPECT_EQ(plan_api_chat_completion(config_for(url), "s", "u", 1).gateway_headers, gateway) << url;

  // The key is trimmed before use, and one that is blank after trimming sends no header at all.
  EXPECT_EQ(plan_api_chat_completion(config_for("http://h", " \tk1 "), "s", "u", 1).authorization, "Bearer k1");
  EXPECT_FALSE(plan_api_chat_completion(config_for("http://h", "  "), "s", "u", 1).authorization);
}

// Maps a status and body to a label. Only status 400 gains detail from the body: a 401 with a
// known code stays "api_http_401". With status 200 an "error" key makes the response bad even when
// its value is null, and the content must be a string, though an empty one is accepted.
TEST(ApiResponse, Classification) {
  struct Case {
    long status;
    const char* body;
    const char* label;  // "" = success
  };
  // For a 400, a null code falls back to the type, but an unlisted code does not, even if the type
  // is a known one. An object stands for its key only when the value is null, so {"invalid_value":
  // 1} adds nothing. An unlisted param such as "top_p" is left out while the code is kept.
  const Case cases[] = {
      {400, R"({"error": {"code": "unsupported_parameter", "param": "max_tokens"}})",
       "api_http_400__unsupported_parameter__max_tokens"},
      {400, R"({"error": {"code": null, "type": "invalid_request_error", "param": "temperature"}})",
       "api_http_400__invalid_request_error__temperature"},
      {400, R"({"error": {"code": "model_not_found", "param": "top_p"}})", "api_http_400__model_not_found"},
      {400, R"({"error": {"code": {"context_length_exceeded": null}, "param": {"messages": null}}})",
       "api_http_400__context_length_exceeded__messages"},
      {400, R"({"error": {"code": {"invalid_value": 1}}})", "api_http_400"},
      {400, R"({"error": {"code": "rate_limited", "type": "model_not_found"}})", "api_http_400"},
      {400, R"({"error": {"code": "rate_limited", "type": "server_error"}})", "api_http_400"},
      {400, "not json", "api_http_400"},
      {400, R"({"error": "bad"})", "api_http_400"},
      {401, R"({"error": {"code": "invalid_value"}})", "api_http_401"},
      {404, "", "api_http_404"},
      {429, "", "api_http_429"},
      {500, "", "api_http_500"},
      {200, R"({"error": null, "choices": [{"message": {"content": "x"}}]})", "api_bad_response"},
      {200, R"({"choices": []})", "api_bad_response"},
      {200, R"({"choices": [{"message": {"content": null}}]})", "api_bad_response"},
      {200, R"({"choices": [{"message": {"content": 5}}]})", "api_bad_response"},
      {200, R"([1])", "api_bad_response"},
      {200, "<html>", "api_bad_response"},
      {200, R"({"choices": [{"message": {"content": ""}}]})", ""},
  };
  for (const auto& c : cases) {
    auto r = classify_api_response(c.status, c.body);
    // Success becomes the empty string, which matches the empty label in the table.
    EXPECT_EQ(r ? std::string() : api_cleanup_error_label(r.error()), c.label) << c.status << " " << c.body;
  }
  // The callers dereference the result unchecked, so each usage value here must still classify as
  // a success.
  auto usage = [](const char* u) { return classify_api_response(200, ok_body("t", u)); };
  EXPECT_EQ(usage(R"({"prompt_tokens": 12, "completion_tokens": 3})")->prompt_tokens, 12u);
  // 12.0 is a floating-point number in JSON terms and is not taken as a count. The next check
  // shows that the other field survives on its own.
  EXPECT_EQ(usage(R"({"prompt_tokens": 12.0, "completion_tokens": 3})")->prompt_tokens, std::nullopt);
  EXPECT_EQ(usage(R"({"prompt_tokens": 12.0, "completion_tokens": 3})")->completion_tokens, 3u);
  // 1e2 equals 100 but also parses as floating point, so it is dropped like 12.0.
  EXPECT_EQ(usage(R"({"prompt_tokens": -1, "completion_tokens": 1e2})")->completion_tokens, std::nullopt);
  // The largest 64-bit value is kept exactly; one more no longer fits an integer and yields no
  // count.
  EXPECT_EQ(usage(R"({"prompt_tokens": 18446744073709551615})")->prompt_tokens, UINT64_MAX);
  EXPECT_EQ(usage(R"({"prompt_tokens": 18446744073709551616})")->prompt_tokens, std::nullopt);
  // Usage that is not an object costs only the counts, not the text.
  EXPECT_EQ(usage("7")->content, "t");
}

TEST(ApiClient, SendsHeadersToStub) {
  StubServer stub;
  stub.reply(200, ok_body("clean"));
  // The padding around the base and the key must not reach the request line or the header, as the
  // checks below confirm.
  auto r = llm_api_chat_completion(config_for(" " + stub.url() + "/v1/ ", "  secret "), "sys", "usr", 64);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, "clean");
  EXPECT_EQ(r->prompt_tokens, 12u);
  EXPECT_EQ(r->completion_tokens, 3u);
  // The stub goes on giving its last reply, so this second call needs no new one. The empty key
  // and the bare base cover the cases without authorization and without a path.
  r = llm_api_chat_completion(config_for(stub.url(), ""), "sys", "usr", 64);
  ASSERT_TRUE(r);
  auto reqs = stub.requests();
  // Stops the test here if a request is missing, since both entries are indexed below.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].line, "POST /v1/chat/completions HTTP/1.1");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer secret");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_FALSE(reqs[0].has_header("user-agent"));
  EXPECT_FALSE(reqs[0].has_header("x-opencode-session"));
  // Index 1 is the user message; the system message comes first.
  EXPECT_EQ(json::parse(reqs[0].body)["messages"][1]["content"], "usr");
  EXPECT_EQ(reqs[1].line, "POST /chat/completions HTTP/1.1");
  EXPECT_FALSE(reqs[1].has_header("authorization"));
}

// Separates failures before a response head arrives ("api_request_failed") from failures while the
// body is read ("api_body_read_failed").
TEST(ApiClient, TransportFailures) {
  // The stalled scripts sleep 900 ms, three times this limit, so the client gives up first.
  ApiClientOptions quick{300ms};
  auto label_with = [&](StubServer::Script script) {
    // A server of its own per case: a stalled script holds up the next accept.
    StubServer one;
    one.script(std::move(script));
    auto r = llm_api_chat_completion(config_for(one.url()), "s", "u", 8, quick);
    return r ? std::string("ok") : api_cleanup_error_label(r.error());
  };
  // No head within the time-out.
  EXPECT_EQ(label_with([](int) { std::this_thread::sleep_for(900ms); }), "api_request_failed");
  // A head, then a body that stalls, or that the server cuts short.
  EXPECT_EQ(label_with([](int fd) {
              // Promises 100 bytes and sends 10, so the head is complete and only the body can
              // fail.
              std::string r = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"choices\"";
              (void)!write(fd, r.data(), r.size());
              // Holds the connection open past the time-out. The next case returns at once instead
              // and leaves the body 90 bytes short.
              std::this_thread::sleep_for(900ms);
            }),
            "api_body_read_failed");
  EXPECT_EQ(label_with([](int fd) {
              std::string r = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"choices\"";
              (void)!write(fd, r.data(), r.size());
            }),
            "api_body_read_failed");
  StubServer stub;
  auto label = [&](ApiModelCleanupConfig cfg) {
    auto r = llm_api_chat_completion(cfg, "s", "u", 8, quick);
    return r ? std::string("ok") : api_cleanup_error_label(r.error());
  };
  // Nobody listening, an unparsable URL, a key with a control character.
  int port;
  {
    StubServer gone;
    // The port is whatever follows the last colon of the URL. The server is destroyed at the end
    // of this block, so nothing listens on that port afterwards.
    port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  EXPECT_EQ(label(config_for("http://127.0.0.1:" + std::to_string(port))), "api_request_failed");
  EXPECT_EQ(label(config_for("not a url")), "api_request_failed");
  // With a good reply waiting, a failure can only come from the newline in the key.
  stub.reply(200, ok_body("x"));
  EXPECT_EQ(label(config_for(stub.url(), "a\nb")), "api_request_failed");
  // The body is a valid completion, which shows that the status decides first.
  stub.reply(500, ok_body("x"));
  EXPECT_EQ(label(config_for(stub.url())), "api_http_500");
}

TEST(ApiCleanupThread, EventsLogAndCancel) {
  StubServer stub;
  // Runs the cleanup on the test's own thread. The sender is moved in and gone on return, so the
  // reading loop ends by itself.
  auto run = [&](llm::CancelFlag cancel, std::string key = "") {
    // Unbounded, because nothing reads until the call has returned and a full channel would block
    // it.
    auto [tx, rx] = kavlo::make_channel<llm::LlmStreamEvent>(llm::kUnbounded);
    run_api_model_cleanup({std::move(tx), config_for(stub.url(), key), "s", "u", std::move(cancel), 77, {}});
    std::vector<llm::LlmStreamEvent> out;
    while (auto ev = rx.recv()) out.push_back(std::move(*ev));
    return out;
  };
  stub.reply(200, ok_body("done"));
  auto evs = run(llm::make_cancel_flag(), "key-123");
  ASSERT_EQ(evs.size(), 1u);
  auto* fin = std::get_if<llm::LlmFinal>(&evs[0]);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->text, "done");
  EXPECT_EQ(fin->prompt_tokens, 12u);
  EXPECT_EQ(fin->generated_tokens, 3u);
  // The limit is the 77 passed in by run, not a number from the server.
  EXPECT_EQ(fin->max_tokens, 77u);
  // The remote response supplies none of these, so they stay unset instead of reading as zero.
  EXPECT_FALSE(fin->context_window_tokens || fin->model_load_state || fin->reused_prompt_tokens);

  kavlo::testing::LogCapture logs;
  stub.reply(429, "{}");
  evs = run(llm::make_cancel_flag(), "key-123");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(std::get<llm::LlmError>(evs[0]).message, "api_http_429");
  ASSERT_TRUE(logs.find("API model cleanup failed"));
  EXPECT_EQ(logs.field(*logs.find("API model cleanup failed"), "error_code"), "api_http_429");
  // The key was part of the request that failed, yet no log entry may contain it.
  EXPECT_FALSE(logs.mentions("key-123"));

  auto cancelled = llm::make_cancel_flag();
  // Set before the call, so the run ends with no event at all, not even an error, and the request
  // count stays the same.
  cancelled->store(true);
  size_t before = stub.requests().size();
  EXPECT_TRUE(run(cancelled).empty());
  EXPECT_EQ(stub.requests().size(), before);
}

TEST(ApiCleanupThread, WarnsWhenKeyGoesOverPlainHttpToAnotherHost) {
  kavlo::testing::LogCapture logs;
  auto [tx, rx] = kavlo::make_channel<llm::LlmStreamEvent>(llm::kUnbounded);
  // An unroutable name: the request fails, the warning is the point.
  run_api_model_cleanup({std::move(tx), config_for("http://unreachable.invalid/v1", "key-xyz"), "s", "u",
                         llm::make_cancel_flag(), 8, {200ms}});
  // All three conditions hold here: a key, plain http and a host that is not loopback. The warning
  // must appear exactly once.
  EXPECT_EQ(logs.count("API key sent over plain http to a non-loopback host"), 1u);
  EXPECT_FALSE(logs.mentions("key-xyz"));
}

}  // namespace
}  // namespace vantro::voice_engine::llm_cleanup
