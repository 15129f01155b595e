// The remote chat-completions client against llama.cpp's own server,
// built from the same tree, on a tiny model the test writes.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "kavlo/testing/gguf_writer.hpp"
#include "stub_http.hpp"
#include "tiny_llm.hpp"
#include "vantro/voice_engine/llm_cleanup/api_client.hpp"

extern char** environ;

namespace vantro::voice_engine::llm_cleanup {
namespace {

using namespace std::chrono_literals;
using test::StubServer;
namespace llm = vantro::models::llm;

// llama.cpp's server on a tiny model written by the test.
class LlamaServer {
 public:
  explicit LlamaServer(const std::filesystem::path& model) {
    {
      // The probe binds port 0, so the kernel picks the number, which is read back from after the
      // last colon of the URL. The inner scope closes the probe's socket before the spawn, since
      // the server has to bind the same port.
      StubServer probe;  // a free port
      port_ = std::stoi(probe.url().substr(probe.url().rfind(':') + 1));
    }
    std::vector<std::string> args = {KAVLO_LLAMA_SERVER, "-m", model.string(), "--host", "127.0.0.1", "--port",
                                     std::to_string(port_), "-c", "512", "-t", "1", "-np", "1", "--jinja"};
    std::vector<char*> argv;
    // The pointers refer to the strings inside args, so args must stay unchanged until posix_spawn
    // returns; the null entry ends the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawn returns its error code directly. With pid_ at -1, wait_ready gives up at once
    // and the destructor signals nobody.
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // Waiting after SIGTERM reaps the child and makes sure it has exited before the test's temporary
  // directory, declared earlier and so destroyed later, goes away.
  ~LlamaServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool wait_ready() {
    // Up to 300 tries with 100 ms between them give the server about 30 s to load, plus the time
    // of the requests themselves.
    for (int i = 0; i < 300 && pid_ > 0; ++i) {
      CURL* c = curl_easy_init();
      curl_easy_setopt(c, CURLOPT_URL, (url() + "/health").c_str());
      // Keeps proxy settings in the environment from diverting the loopback request.
      curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
      // Claiming all s * n bytes discards the body without curl seeing a write error. The unary
      // plus turns the lambda into a plain function pointer, which a variadic call needs.
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
      long status = 0;
      if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_cleanup(c);
      if (status == 200) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(ApiClient, AgainstLlamaServer) {
  kavlo::testing::TempDir dir;
  auto model = dir / "tiny.gguf";
  // A model whose first token ends the answer: the server's output parser
  // refuses the byte soup of random weights (not valid UTF-8).
  vantro::models::llm::test::TinyLlmSpec spec;
  spec.always_eos = true;
  vantro::models::llm::test::write_tiny_llm(model, spec);
  LlamaServer server(model);
  ASSERT_TRUE(server.wait_ready());
  ApiModelCleanupConfig cfg{server.url() + "/v1/", "tiny", std::string("any-key")};
  auto r = llm_api_chat_completion(cfg, "Clean the text.", "hello world", 8);
  ASSERT_TRUE(r) << api_cleanup_error_label(r.error());
  // The fallbacks are chosen to fail: a missing prompt count becomes 0 here, and a missing
  // completion count becomes 99 below.
  EXPECT_GT(r->prompt_tokens.value_or(0), 0u);
  EXPECT_EQ(r->content, "");
  EXPECT_LE(r->completion_tokens.value_or(99), 8u);

  // The same through the cleanup thread.
  auto [tx, rx] = kavlo::make_channel<llm::LlmStreamEvent>(llm::kUnbounded);
  run_api_model_cleanup({std::move(tx), cfg, "Clean the text.", "hello", llm::make_cancel_flag(), 4, {}});
  auto ev = rx.recv();
  ASSERT_TRUE(ev);
  ASSERT_TRUE(std::holds_alternative<llm::LlmFinal>(*ev));
  EXPECT_LE(std::get<llm::LlmFinal>(*ev).generated_tokens.value_or(99), 4u);
  // Nothing may follow the final event.
  EXPECT_FALSE(rx.recv());
}

}  // namespace
}  // namespace vantro::voice_engine::llm_cleanup
