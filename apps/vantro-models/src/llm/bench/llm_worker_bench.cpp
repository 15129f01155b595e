// Prefill and decode speed of the local LLM worker next to llama.cpp's own
// llama-bench (built from the same tree) on the same file, in one run.
//
// The model is a full-size llama-architecture network with seeded weights
// (about 0.52 B parameters, Q8_0), written to a temporary folder and deleted
// afterwards. The worker streams a chat completion of a ~512-token prompt
// and reports tokens per second from the stream's milestones; llama-bench
// measures pp512 (empty cache) and tg64 at a 512-token depth. The two take
// turns, one repetition each per round, the first changing every round; the
// figures are the medians and the ratio of those medians. After the
// first thread count's rounds, the time prefix reuse saves when a second
// prompt shares a long system prompt.
//
// Usage: llm_worker_bench [threads (KAVLO_BENCH_THREADS, else 2)] [repetitions (3)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavlo/base/log.hpp"
#include "kavlo/testing/bench_report.hpp"
#include "kavlo/testing/gguf_writer.hpp"
#include "tiny_llm.hpp"
#include "vantro/models/llm/llm_worker.hpp"

using namespace vantro::models;
using namespace vantro::models::llm;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kPromptTokens = 512;
constexpr uint32_t kGenTokens = 64;

double seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

struct StreamTiming {
  uint64_t prompt_tokens = 0, reused = 0, generated = 0;
  double prefill_s = 0, decode_s = 0;
  bool ok = false;
};

StreamTiming timed_stream(const LocalLlmConfig& cfg, const std::string& system, const std::string& user) {
  StreamTiming t;
  auto rx = llm_chat_stream(cfg, system, user, false, false, make_cancel_flag());
  if (!rx) return t;
  SteadyClock::time_point prepared{}, prefilled{};
  while (auto ev = rx->recv()) {
    const auto now = SteadyClock::now();
    if (auto* p = std::get_if<LlmProgress>(&*ev)) {
      if (p->milestone == LlmMilestone::PromptPrepared) {
        prepared = now;
        t.prompt_tokens = p->prompt_tokens;
        t.reused = p->reused_prompt_tokens;
      } else if (p->milestone == LlmMilestone::PrefillCompleted) {
        prefilled = now;
      }
    } else if (auto* f = std::get_if<LlmFinal>(&*ev)) {
      t.generated = f->generated_tokens.value_or(0);
      t.prefill_s = seconds(prefilled - prepared);
      t.decode_s = seconds(now - prefilled);
      t.ok = true;
    }
  }
  return t;
}

// Letters in random words: about one token per character in this vocabulary.
std::string words(size_t chars, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s;
  while (s.size() < chars) {
    const size_t len = 2 + gen() % 7;
    for (size_t i = 0; i < len; ++i) s += static_cast<char>('a' + gen() % 26);
    s += ' ';
  }
  s.resize(chars);
  return s;
}


// One llama-bench test; tokens per second, 0 when it did not run.
double llama_bench_ts(const std::string& model, const std::string& test_args, int threads, int reps) {
  const std::string cmd = std::string(KAVLO_LLAMA_BENCH) + " -m '" + model + "' " + test_args + " -t " +
                          std::to_string(threads) + " -r " + std::to_string(reps) + " -o json 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  if (pclose(p) != 0) return 0;
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (!j.is_array() || j.empty() || !j[0].is_object()) return 0;
  return j[0].value("avg_ts", 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<int> counts =
      argc > 1 ? std::vector<int>{std::max(1, std::atoi(argv[1]))} : kavlo::testing::bench::thread_counts({2});
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  // The figures only, not llama.cpp's own chatter.
  kavlo::log::set_subscriber(std::make_shared<kavlo::log::FmtSubscriber>(
      kavlo::log::Level::Error, std::vector<std::shared_ptr<kavlo::log::Writer>>{kavlo::log::stderr_writer()}, false));

  kavlo::testing::TempDir dir;
  const auto path = dir / "bench-llm.gguf";
  test::TinyLlmSpec spec;
  spec.n_embd = 1024;
  spec.n_layer = 30;
  spec.n_head = 16;
  spec.n_head_kv = 4;
  spec.n_ff = 4096;
  spec.filler_tokens = 32768 - 273;
  spec.type = GGML_TYPE_Q8_0;
  spec.scale = 0.05f;
  spec.output_scale = 0.05f;
  const auto t_write = SteadyClock::now();
  test::write_tiny_llm(path, spec);
  const uint64_t n_vocab = 32768;
  const uint64_t kv = spec.n_embd / spec.n_head * spec.n_head_kv;
  const uint64_t params = 2 * n_vocab * spec.n_embd +
                          uint64_t{spec.n_layer} * (2 * spec.n_embd * spec.n_embd + 2 * spec.n_embd * kv +
                                                    3 * uint64_t{spec.n_embd} * spec.n_ff + 2 * spec.n_embd);
  std::printf("model: llama, %.3f B parameters, Q8_0, %.0f MB, written in %.1f s\n", params / 1e9,
              std::filesystem::file_size(path) / 1e6, seconds(SteadyClock::now() - t_write));

  bool all_ok = true;
  for (size_t ci = 0; ci < counts.size(); ++ci) {
    const int threads = counts[ci];
    std::printf("-- %d thread(s)\n", threads);
    LocalLlmConfig cfg;
    cfg.model_path = path.string();
    cfg.n_ctx = 1024;  // prompt + generation, as llama-bench sizes its own
    cfg.n_threads = threads;
    cfg.n_gpu_layers = 0;
    cfg.max_tokens = kGenTokens;
    if (auto st = llm_preload(cfg); !st) {
      std::fprintf(stderr, "preload: %s\n", st.error().display().c_str());
      return 1;
    }
    // Warm-up: builds the context and touches the weights.
    (void)timed_stream(cfg, "warm up", "hello");

    // A prompt of exactly kPromptTokens tokens ('z' is one token).
    const std::string system = "You clean up dictated text.";
    auto count = llm_count_chat_prompt_tokens(cfg, "0" + system, "");
    if (!count || *count >= kPromptTokens) return 1;
    std::string user = words(kPromptTokens - *count, 7);
    for (int i = 0; i < 256; ++i) {
      auto n = llm_count_chat_prompt_tokens(cfg, "0" + system, user);
      if (!n || *n >= kPromptTokens) break;
      user += std::string(kPromptTokens - *n, 'z');
    }

    // Worker and llama-bench take turns, the one that goes first changing
    // every round, so that both see the same load.
    std::vector<double> pp, tg, base_pp, base_tg;
    uint64_t n_prompt = 0, n_gen = 0;
    bool worker_ok = true;
    auto worker_rep = [&](int r) {
      // A different first character each time: the cache cannot help.
      auto t = timed_stream(cfg, std::to_string(r % 10) + system, user);
      if (!t.ok || t.generated == 0) return worker_ok = false;
      pp.push_back(static_cast<double>(t.prompt_tokens - t.reused) / t.prefill_s);
      tg.push_back(static_cast<double>(t.generated) / t.decode_s);
      n_prompt = t.prompt_tokens;
      n_gen = t.generated;
      return true;
    };
    const std::string pp_args = "-p " + std::to_string(kPromptTokens) + " -n 0";
    const std::string tg_args = "-p 0 -n " + std::to_string(kGenTokens) + " -d " + std::to_string(kPromptTokens);
    auto base_rep = [&] {
      base_pp.push_back(llama_bench_ts(path.string(), pp_args, threads, 1));
      base_tg.push_back(llama_bench_ts(path.string(), tg_args, threads, 1));
    };
    for (int r = 0; r < reps && worker_ok; ++r) {
      if (r % 2 == 1) base_rep();
      if (!worker_rep(r)) break;
      if (r % 2 == 0) base_rep();
    }
    if (!worker_ok) {
      std::fprintf(stderr, "worker stream failed\n");
      return 1;
    }

    // Prefix reuse: a long shared system prompt, then a new short transcript.
    if (ci == 0) {
      const std::string long_system = words(448, 11);
      (void)timed_stream(cfg, long_system, "first transcript");
      auto warm = timed_stream(cfg, long_system, "second transcript, a little longer");
      auto cold = timed_stream(cfg, "x" + long_system, "second transcript, a little longer");
      if (warm.ok && cold.ok)
        std::printf("prefix reuse: %llu of %llu prompt tokens reused, prefill %.1f ms vs %.1f ms cold (saved %.1f ms)\n",
                    static_cast<unsigned long long>(warm.reused), static_cast<unsigned long long>(warm.prompt_tokens),
                    warm.prefill_s * 1e3, cold.prefill_s * 1e3, (cold.prefill_s - warm.prefill_s) * 1e3);
    }
    stop_llm_worker();

    namespace kb = kavlo::testing::bench;
    const kb::Figures fp = kb::figures_of(pp, base_pp), ft = kb::figures_of(tg, base_tg);
    kb::report({"LLM worker prefill t/s (pp" + std::to_string(n_prompt) + ")", threads, "t/s", "llama-bench",
                kb::ratio_at_least(0.95)},
               fp);
    kb::report({"LLM worker decode t/s (tg" + std::to_string(n_gen) + " after " + std::to_string(n_prompt) + ")",
                threads, "t/s", "llama-bench", kb::ratio_at_least(0.95)},
               ft);
    all_ok = all_ok && fp.rounds > 0 && ft.rounds > 0;
  }
  return all_ok ? 0 : 1;
}
