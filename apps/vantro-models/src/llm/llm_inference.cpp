/*
 * Runs prompts through a llama.cpp context in two ways: one streamed request that sends progress
 * and partial text while it generates, and a batch that decodes several prompts side by side as
 * separate sequences. Both tokenise, prefill the prompt in one batch, then repeat sampling a token
 * and decoding it, because each sample reads the logits left by the decode before it. They share
 * the engine's context and its cached_tokens list, which must name a prefix of what sequence 0
 * holds in the context's memory. The stream path relies on that list to skip decoding a shared
 * prefix, so code that changes the memory must keep the list in step.
 */
#include "vantro/models/llm/llm_inference.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>

#include <llama.h>

#include "kavlo/base/log.hpp"
#include "kavlo/base/utf8.hpp"
#include "vantro/models/utils/text.hpp"

namespace vantro::models::llm {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct SamplerFree {
  void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};
using SamplerPtr = std::unique_ptr<llama_sampler, SamplerFree>;

struct BatchFree {
  // The arrays inside the batch go first, since llama_batch_free reads them through the struct
  // that delete then releases.
  void operator()(llama_batch* b) const {
    llama_batch_free(*b);
    delete b;
  }
};
using BatchPtr = std::unique_ptr<llama_batch, BatchFree>;

// Capacity is fixed here and batch_add does not check it, so callers pass the largest token count
// they will ever queue. A count of zero still allocates one entry.
BatchPtr make_batch(int32_t n_tokens, int32_t n_seq_max) {
  return BatchPtr(new llama_batch(llama_batch_init(std::max(1, n_tokens), 0, std::max(1, n_seq_max))));
}

// Appends one token belonging to a single sequence. Logits are computed just for entries that ask
// for them, and sampling later refers to such an entry by its index in this batch.
void batch_add(llama_batch& b, LlmToken token, int32_t pos, int32_t seq_id, bool logits) {
  const int32_t k = b.n_tokens++;
  b.token[k] = token;
  b.pos[k] = pos;
  b.n_seq_id[k] = 1;
  b.seq_id[k][0] = seq_id;
  b.logits[k] = logits ? 1 : 0;
}

// The generator is seeded once per thread and then advanced, so calls need no lock and successive
// chains on one thread get successive draws.
uint32_t fresh_seed() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

// The fixed sampling chain, with performance counters, seeded afresh.
SamplerPtr make_sampler_chain(const llama_vocab* vocab) {
  llama_sampler_chain_params params = llama_sampler_chain_default_params();
  params.no_perf = false;
  SamplerPtr chain(llama_sampler_chain_init(params));
  // Samplers run in the order they are added. Cutting to the 20 likeliest candidates first leaves
  // the later steps a short list to work on.
  llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(20));
  // Drops candidates below 5% of the best one's probability: with a best of 0.6, anything under
  // 0.03 goes. The final 1 keeps at least one candidate.
  llama_sampler_chain_add(chain.get(), llama_sampler_init_min_p(0.05f, 1));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(0.8f, 1));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(0.7f));
  // The penalties look at the last 64 tokens accepted into the chain, which is why both callers
  // feed the prompt through llama_sampler_accept before sampling.
  llama_sampler_chain_add(chain.get(), llama_sampler_init_penalties(llama_vocab_n_tokens(vocab), /*last_n=*/64,
                                                                    /*repeat=*/1.15f, /*freq=*/0.0f, /*present=*/1.5f));
  // Has to stay last: this step draws the actual token from the candidates that are left.
  llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(fresh_seed()));
  return chain;
}

bool is_stop_token(const llama_vocab* vocab, LlmToken t) { return llama_vocab_is_eog(vocab, t) || t == llama_vocab_eos(vocab); }

std::string trimmed(std::string_view s) { return std::string(kavlo::trim_unicode_space(s)); }

}  // namespace

// The code string is what is_llm_request_cancelled compares, so the message may change freely but
// the code must match in both functions.
kavlo::Error llm_request_cancelled() { return kavlo::Error("LLM request cancelled", "llm_request_cancelled"); }
bool is_llm_request_cancelled(const kavlo::Error& e) { return e.code() == "llm_request_cancelled"; }

// Expects the caller to have loaded the model and context. The cancel flag is polled between
// stages and before each sampled token, and a cancelled request returns llm_request_cancelled
// rather than the text so far.
kavlo::Result<StreamInferenceOutput> run_stream_inference(LlmEngine* engine, const LlmEventSender& events_in,
                                                          std::string_view system_prompt, std::string_view user_prompt,
                                                          std::optional<uint32_t> max_tokens_override,
                                                          const CancelFlag& cancel) {
  LlmEventSender events = events_in;
  if (engine == nullptr) return kavlo::fail("LLM engine missing");
  const auto t0 = SteadyClock::now();
  if (is_cancelled(cancel)) return kavlo::fail(llm_request_cancelled());

  auto prompt = tokenize_chat_prompt(*engine, system_prompt, user_prompt);
  if (!prompt) return kavlo::fail(std::move(prompt.error()));
  std::vector<LlmToken>& tokens = *prompt;

  if (!engine->context) return kavlo::fail("LLM context missing before stream inference");
  LlmContextState& state = *engine->context;
  llama_context* ctx = state.handle.get();
  const uint32_t n_ctx = llama_n_ctx(ctx);
  const llama_vocab* vocab = engine->vocab();

  StreamInferenceOutput out;
  out.context_window_tokens = n_ctx;
  // An empty prompt succeeds with empty text. It returns before the memory or cached_tokens is
  // touched, so the earlier prompt stays reusable.
  if (tokens.empty()) return out;

  // The prompt is kept whole: every generated token takes one more position
  // after it, so the generation limit shrinks to the room the context leaves.
  // A prompt that leaves no room for a single new token is refused.
  const uint32_t requested = max_tokens_override.value_or(state.config.max_tokens);
  uint32_t limit = requested;
  // With a reported size of 0 the checks are skipped, as otherwise any prompt would count as too
  // long.
  if (n_ctx != 0) {
    // With n_ctx 4096, a prompt of 4096 tokens is refused if output is wanted (4097 > 4096) but
    // accepted when requested is 0, which only prefills.
    if (tokens.size() + (requested > 0 ? 1 : 0) > n_ctx) {
      KLOG_ERROR(kLlmTarget, "LLM prompt does not fit the context window",
                 {{"prompt_tokens", tokens.size()}, {"n_ctx", n_ctx}, {"max_tokens", requested}});
      return kavlo::fail(kavlo::Error::fmt("LLM prompt of {} tokens does not fit the context window of {} tokens",
                                           tokens.size(), n_ctx));
    }
    // For example, 8000 prompt tokens plus 512 requested exceed 8192, so the limit becomes 192.
    // The subtraction cannot wrap, because the check above has refused prompts longer than n_ctx.
    if (tokens.size() + limit > n_ctx) {
      limit = static_cast<uint32_t>(n_ctx - tokens.size());
      KLOG_WARN(kLlmTarget, "LLM generation limit reduced to fit the context window",
                {{"prompt_tokens", tokens.size()}, {"n_ctx", n_ctx}, {"max_tokens", requested}, {"reduced_max_tokens", limit}});
    }
  }
  const uint64_t n_prompt = tokens.size();

  // Reuse the keys and values of the prefix shared with the cached prompt;
  // the last shared token is decoded again so that the prompt's last
  // position gets fresh logits.
  llama_memory_t mem = llama_get_memory(ctx);
  const size_t previous_cached = state.cached_tokens.size();
  size_t common = 0;
  while (common < previous_cached && common < tokens.size() && state.cached_tokens[common] == tokens[common]) ++common;
  uint64_t reused = 0;
  // A single shared token would be decoded again anyway, leaving nothing to reuse, so it is
  // treated like no match. With 5 shared tokens, 4 are kept and decoding resumes at position 4.
  if (common <= 1) {
    llama_memory_clear(mem, true);
  } else {
    reused = common - 1;
    // Removes sequence 0 from position reused to its end (-1). That also drops the tokens
    // generated by the previous request, which cached_tokens does not list.
    if (!llama_memory_seq_rm(mem, 0, static_cast<llama_pos>(reused), -1)) {
      KLOG_WARN(kLlmTarget, "LLM prompt KV prefix removal failed; falling back to full prefill",
                {{"reused_prompt_tokens", reused}, {"result", false}});
      // Memory that cannot drop part of a sequence is emptied instead. The answer does not depend
      // on this; the whole prompt is just decoded again.
      llama_memory_clear(mem, true);
      reused = 0;
    }
  }
  // The cache now holds exactly the kept prefix.
  state.cached_tokens.resize(reused);
  KLOG_INFO(kLlmDebugTarget, "LLM prompt KV cache reuse",
            {{"previous_cached_tokens", previous_cached},
             {"current_prompt_tokens", n_prompt},
             {"reused_prompt_tokens", reused},
             {"kv_clear", reused == 0 ? "full" : "seq_reused_to_end"}});
  // At least 1, since reused stays below the prompt length even when the new prompt equals the
  // cached one. The prefill therefore has a last token to take logits from.
  const uint64_t n_decoded = n_prompt - reused;
  KLOG_INFO(kLlmDebugTarget, "LLM generation starting",
            {{"prompt_tokens", n_prompt},
             {"reused_prompt_tokens", reused},
             {"decoded_prompt_tokens", n_decoded},
             {"max_tokens", limit},
             {"engine_max_tokens", state.config.max_tokens},
             {"override_applied", max_tokens_override.has_value()}});

  // Covers tokenising, the fit check and trimming the memory, but not the prefill.
  const uint64_t prompt_preparation_ms = ms_since(t0);
  {
    LlmProgress p;
    p.milestone = LlmMilestone::PromptPrepared;
    p.max_tokens = limit;
    p.context_window_tokens = n_ctx;
    p.prompt_tokens = n_prompt;
    p.reused_prompt_tokens = reused;
    (void)events.try_send(p);
  }

  SamplerPtr chain = make_sampler_chain(vocab);
  // The chain is new for this request, so it is fed the whole prompt, including the reused part
  // that is not decoded again.
  for (LlmToken t : tokens) llama_sampler_accept(chain.get(), t);

  // Leaving here is consistent: the memory and cached_tokens both hold the kept prefix, so the
  // next request can still reuse it.
  if (is_cancelled(cancel)) return kavlo::fail(llm_request_cancelled());
  const auto prefill_start = SteadyClock::now();
  BatchPtr prefill = make_batch(static_cast<int32_t>(n_decoded), 1);
  // Batch indices start at 0 while positions continue after the kept prefix. With 4 reused of 9
  // tokens, entries 0 to 4 get positions 4 to 8, and entry 4 alone asks for logits.
  for (uint64_t i = 0; i < n_decoded; ++i)
    batch_add(*prefill, tokens[reused + i], static_cast<int32_t>(reused + i), 0, i + 1 == n_decoded);
  if (const int32_t rc = llm_decode(ctx, *prefill); rc != 0) {
    const auto err = decode_error(rc);
    KLOG_WARN(kLlmDebugTarget, "LLM decode failed",
              {{"stage", "prefill"},
               {"error", err.display()},
               {"n_ctx", n_ctx},
               {"n_ubatch", llama_n_ubatch(ctx)},
               {"n_batch", llama_n_batch(ctx)},
               {"prompt_tokens", n_prompt},
               {"prefill_batch_tokens", n_decoded},
               {"reused_prompt_tokens", reused},
               {"prompt_preparation_ms", prompt_preparation_ms},
               {"prefill_elapsed_ms", ms_since(prefill_start)},
               {"os", "linux"}});
    // After a failed prefill it is not known how much of the prompt was stored, so memory and list
    // are emptied together and the next request starts from nothing.
    llama_memory_clear(mem, true);
    state.cached_tokens.clear();
    return kavlo::fail(err);
  }
  // The memory holds the prompt from here on, whatever happens next.
  state.cached_tokens = tokens;
  // The prompt has already been recorded as cached, so a cancel at this point does not waste the
  // prefill for a following request with the same prefix.
  if (is_cancelled(cancel)) return kavlo::fail(llm_request_cancelled());
  const uint64_t prefill_ms = ms_since(prefill_start);
  (void)events.try_send(LlmProgress{.milestone = LlmMilestone::PrefillCompleted});

  // Stays in force when the loop runs out of steps, which includes a limit of 0; a stop token
  // replaces it.
  const char* stop_reason = "max_tokens";
  std::vector<LlmToken> generated;
  // The text most recently sent. It suppresses repeats and serves as the fallback for the final
  // text.
  std::string last_partial;
  const auto loop_start = SteadyClock::now();
  uint64_t first_token_ms = 0;
  uint64_t next_mark_s = 10;
  // The first sample reads the last prefill entry, index 4 when 5 tokens were decoded. Later
  // samples read the one-token batch, so the index becomes 0 after the first step.
  int32_t logits_index = static_cast<int32_t>(n_decoded) - 1;
  BatchPtr one = make_batch(1, 1);
  for (uint32_t step = 0; step < limit; ++step) {
    if (is_cancelled(cancel)) return kavlo::fail(llm_request_cancelled());
    const LlmToken tok = llama_sampler_sample(chain.get(), ctx, logits_index);  // also accepts it
    // The stop token is neither stored nor decoded, so it does not show up in the text or in
    // generated_tokens.
    if (is_stop_token(vocab, tok)) {
      stop_reason = "eos";
      break;
    }
    generated.push_back(tok);
    if (generated.size() == 1) {
      // Measured from the start of the loop, so the prefill time is not part of it.
      first_token_ms = ms_since(loop_start);
      (void)events.try_send(LlmProgress{.milestone = LlmMilestone::FirstTokenGenerated});
      KLOG_INFO(kLlmDebugTarget, "LLM first token generated",
                {{"prompt_tokens", n_prompt},
                 {"decoded_prompt_tokens", n_decoded},
                 {"reused_prompt_tokens", reused},
                 {"prompt_preparation_ms", prompt_preparation_ms},
                 {"prefill_ms", prefill_ms},
                 {"first_token_ms", first_token_ms}});
    }
    // The prompt occupies positions 0 to n_prompt - 1, so the first generated token sits at
    // n_prompt. The limit set earlier keeps the last position below a known n_ctx.
    const int32_t position = static_cast<int32_t>(n_prompt + step);
    // Resetting the count reuses the same allocation; without it the second token would be written
    // past the single entry.
    one->n_tokens = 0;
    batch_add(*one, tok, position, 0, true);
    if (const int32_t rc = llm_decode(ctx, *one); rc != 0) {
      const auto err = decode_error(rc);
      KLOG_WARN(kLlmDebugTarget, "LLM decode failed",
                {{"stage", "generate"},
                 {"error", err.display()},
                 {"n_ctx", n_ctx},
                 {"n_ubatch", llama_n_ubatch(ctx)},
                 {"prompt_tokens", n_prompt},
                 {"step", step},
                 {"position", position},
                 {"generated", generated.size()},
                 {"os", "linux"}});
      // cached_tokens keeps naming just the prompt, so the next request's prefix removal also
      // covers the positions generated here.
      return kavlo::fail(err);
    }
    logits_index = 0;

    const uint64_t elapsed_ms = ms_since(loop_start);
    if (elapsed_ms / 1000 >= next_mark_s) {
      KLOG_INFO(kLlmDebugTarget, "LLM slow generation progress",
                {{"prompt_tokens", n_prompt},
                 {"decoded_prompt_tokens", n_decoded},
                 {"reused_prompt_tokens", reused},
                 {"generated_tokens", generated.size()},
                 {"generation_elapsed_ms", elapsed_ms}});
      // Moves to the next multiple of ten above the elapsed time: at 37 s, 37 / 10 + 1 gives 4 and
      // the mark becomes 40. A long stall is thus logged once, not once for each mark it passed.
      next_mark_s = (elapsed_ms / 1000 / 10 + 1) * 10;
    }
    // Logs tokens 1 to 8 singly and then every 16th, so long answers do not flood the log.
    if (generated.size() <= 8 || generated.size() % 16 == 0) {
      KLOG_DEBUG(kLlmDebugTarget, "LLM generation progress", [&] {
        std::string recent;
        // Lists at most the last eight ids: with 16 generated tokens it starts at index 8, and
        // with eight or fewer at 0.
        for (size_t i = generated.size() > 8 ? generated.size() - 8 : 0; i < generated.size(); ++i)
          recent += (recent.empty() ? "" : ",") + std::to_string(generated[i]);
        return std::vector<kavlo::log::Field>{{"generated_tokens", generated.size()},
                                              {"generation_elapsed_ms", elapsed_ms},
                                              {"last_token_id", tok},
                                              {"recent_token_ids", recent}};
      }());
    }
    // Each partial carries the whole text so far, so a receiver replaces what it had instead of
    // appending. Text that is blank or has not changed since the last send is skipped.
    if (generated.size() % 4 == 0) {
      // Rebuilt from all tokens: a character split across tokens is held
      // back until its last byte arrives.
      auto text = detokenize_tokens(engine->model.get(), generated);
      if (!text) return kavlo::fail(std::move(text.error()));
      if (!kavlo::trim_unicode_space(*text).empty() && *text != last_partial) {
        // Progress events ignore a failed send, but this one ends the request. Dropping the
        // receiver is therefore a way to stop generation without setting the cancel flag.
        if (!events.try_send(LlmPartial{*text})) {
          KLOG_INFO(kLlmTarget, "LLM stream receiver closed; cancelling generation",
                    {{"generated_tokens", generated.size()}});
          return kavlo::fail("LLM stream receiver closed");
        }
        last_partial = std::move(*text);
      }
    }
  }

  // Picks up tokens produced since the last partial: after 10 tokens, partials covered 4 and 8,
  // and this covers all 10.
  auto text = detokenize_tokens(engine->model.get(), generated);
  if (!text) return kavlo::fail(std::move(text.error()));
  // The text goes out untrimmed; trimming only decides whether it is blank.
  out.text = kavlo::trim_unicode_space(*text).empty() ? last_partial : std::move(*text);
  out.prompt_tokens = n_prompt;
  out.generated_tokens = generated.size();
  out.reused_prompt_tokens = reused;

  std::vector<kavlo::log::Field> fields{{"generated_tokens", generated.size()}};
  // The list is empty when the very first sample is a stop token or the limit is 0, and front()
  // and back() need an element.
  if (!generated.empty()) {
    fields.emplace_back("first_token_id", generated.front());
    fields.emplace_back("last_token_id", generated.back());
  }
  fields.emplace_back("stop_reason", stop_reason);
  fields.emplace_back("prompt_preparation_ms", prompt_preparation_ms);
  fields.emplace_back("prefill_ms", prefill_ms);
  fields.emplace_back("first_token_ms", first_token_ms);
  fields.emplace_back("generation_ms", ms_since(loop_start));
  fields.emplace_back("total_inference_ms", ms_since(t0));
  fields.emplace_back("final_output_len", out.text.size());
  KLOG_INFO(kLlmDebugTarget, "LLM generation finished", std::move(fields));
  KLOG_DEBUG(kLlmDebugTarget, "LLM generation token trace", [&] {
    std::string ids;
    for (LlmToken t : generated) ids += (ids.empty() ? "" : ",") + std::to_string(t);
    return std::vector<kavlo::log::Field>{{"token_ids", ids}};
  }());
  return out;
}

namespace {

// State of one prompt in a batch; its index in the vector is also its sequence id. done stops
// further sampling, but a sequence that reaches the token limit ends with done still false and no
// failure, and its text counts as a normal answer.
struct BatchSequence {
  std::vector<LlmToken> prompt;
  std::vector<LlmToken> generated;
  SamplerPtr sampler;
  // Entry of the latest decoded batch that holds this sequence's logits. It is rewritten on each
  // step because entries shift as other sequences finish.
  int32_t logits_index = -1;
  bool done = false;
  // Kept apart from done, since done alone would be reported as a successful empty answer.
  bool prepare_failed = false;
  // Set when generation broke off before the sequence finished.
  std::optional<kavlo::Error> failure;
};

// Repeats the error once per prompt, so the caller can still match results to prompts by index.
std::vector<kavlo::Result<std::string>> all_failed(size_t n, const kavlo::Error& e) {
  std::vector<kavlo::Result<std::string>> out;
  for (size_t i = 0; i < n; ++i) out.push_back(kavlo::fail(e));
  return out;
}

}  // namespace

// Returns one result per prompt, in prompt order. All sequences advance together, one token each
// per decode, and a prompt that fails to tokenise does not hold back the rest.
std::vector<kavlo::Result<std::string>> run_batch_inference(LlmEngineSlot& slot, const std::vector<PromptPair>& prompts,
                                                            const LocalLlmConfig& config) {
  const size_t n = prompts.size();
  auto loaded = load_llm_model(slot, config, /*with_context=*/true);
  if (!loaded || !slot) {
    const kavlo::Error cause = loaded ? kavlo::Error("LLM engine missing") : loaded.error();
    KLOG_WARN(kLlmTarget, "LLM worker: batch inference failed", {{"error", cause.display()}});
    return all_failed(n, kavlo::Error::fmt("Batch inference failed: {}", cause.display()));
  }
  KLOG_INFO(kLlmTarget, "LLM worker: starting batch inference", {{"n_requests", n}});
  // Also protects the division by n below. The model has been loaded by then, even for an empty
  // request.
  if (n == 0) return {};
  LlmEngine& engine = *slot;
  if (!engine.context) return all_failed(n, kavlo::Error("LLM context is ensured before batch inference"));
  LlmContextState& state = *engine.context;
  llama_context* ctx = state.handle.get();
  const llama_vocab* vocab = engine.vocab();

  // Batches never reuse the cache; the next stream starts from scratch.
  llama_memory_clear(llama_get_memory(ctx), true);
  state.cached_tokens.clear();

  // An even share of the context in whole tokens: 8192 split over 4 prompts gives 2048 each.
  const uint64_t per_seq_ctx = state.config.n_ctx / n;
  const uint32_t max_new = state.config.max_tokens;

  std::vector<BatchSequence> seqs(n);
  uint64_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    BatchSequence& s = seqs[i];
    auto tokens = tokenize_chat_prompt(engine, prompts[i].system_prompt, prompts[i].user_prompt);
    if (!tokens) {
      s.prepare_failed = true;
      s.done = true;
      continue;
    }
    // Keeps the end of an overlong prompt: with 2500 tokens and a share of 2048, the first 452 are
    // dropped. A share of 0 disables the cut.
    if (per_seq_ctx != 0 && tokens->size() > per_seq_ctx) {
      const uint64_t dropped = tokens->size() - per_seq_ctx;
      KLOG_WARN(kLlmTarget, "Batch LLM: prompt exceeds per-sequence context \xE2\x80\x94 truncating from head",
                {{"prompt_tokens", tokens->size()}, {"per_seq_ctx", per_seq_ctx}, {"dropped_tokens", dropped}});
      tokens->erase(tokens->begin(), tokens->begin() + static_cast<std::ptrdiff_t>(dropped));
    }
    s.prompt = std::move(*tokens);
    s.done = s.prompt.empty();  // nothing to continue: an empty answer
    // Each sequence has its own chain, so penalties count its own tokens only and its random draws
    // are seeded separately.
    s.sampler = make_sampler_chain(vocab);
    for (LlmToken t : s.prompt) llama_sampler_accept(s.sampler.get(), t);
    total += s.prompt.size();
  }

  // Reads seqs by reference, so it must be called once their state is final. Errors are checked
  // before the text, because a failed sequence may already hold some generated tokens.
  auto results = [&] {
    std::vector<kavlo::Result<std::string>> out;
    for (size_t i = 0; i < n; ++i) {
      const BatchSequence& s = seqs[i];
      if (s.prepare_failed) {
        out.push_back(kavlo::fail("Failed to prepare prompt"));
        continue;
      }
      if (s.failure) {
        out.push_back(kavlo::fail(*s.failure));
        continue;
      }
      auto text = detokenize_tokens(engine.model.get(), s.generated);
      if (!text) {
        out.push_back(kavlo::fail(std::move(text.error())));
        continue;
      }
      std::string t = trimmed(*text);
      KLOG_INFO(kLlmDebugTarget, "Batch LLM: sequence completed",
                {{"seq_id", i}, {"generated_tokens", s.generated.size()}, {"output_len", t.size()}});
      out.push_back(std::move(t));
    }
    return out;
  };
  // No sequence has a prompt to decode, so the results are already settled as empty answers or
  // preparation errors.
  if (total == 0) return results();

  KLOG_INFO(kLlmDebugTarget, "Batch LLM: prefill starting", {{"n_seqs", n}, {"total_prompt_tokens", total}});
  const int32_t n_seq = static_cast<int32_t>(n);
  BatchPtr prefill = make_batch(static_cast<int32_t>(total), n_seq);
  for (size_t i = 0; i < n; ++i) {
    BatchSequence& s = seqs[i];
    for (size_t j = 0; j < s.prompt.size(); ++j) {
      const bool last = j + 1 == s.prompt.size();
      // Taken before batch_add raises the count. Prompts of 3 and 2 tokens fill entries 0 to 2 and
      // 3 to 4, giving logits indices 2 and 4, while positions restart at 0 for each sequence.
      if (last) s.logits_index = prefill->n_tokens;
      batch_add(*prefill, s.prompt[j], static_cast<int32_t>(j), static_cast<int32_t>(i), last);
    }
  }
  if (const int32_t rc = llm_decode(ctx, *prefill); rc != 0) {
    const auto err = decode_error(rc);
    KLOG_WARN(kLlmTarget, "Batch LLM: prefill failed", {{"error", err.display()}});
    // One decode serves all the prompts, so its failure is reported for each of them, including
    // any that had already failed to tokenise.
    return all_failed(n, kavlo::Error::fmt("Batch prefill failed: {}", err.display()));
  }

  // Holds at most one token per sequence, which is all a step can queue.
  BatchPtr step_batch = make_batch(n_seq, n_seq);
  std::vector<size_t> queued;
  for (uint32_t step = 0; step < max_new; ++step) {
    queued.clear();
    step_batch->n_tokens = 0;
    // All live sequences are sampled before the next decode, which replaces the logits they read.
    // If the middle one of three has finished, the others take entries 0 and 1.
    for (size_t i = 0; i < n; ++i) {
      BatchSequence& s = seqs[i];
      if (s.done) continue;
      const LlmToken tok = llama_sampler_sample(s.sampler.get(), ctx, s.logits_index);  // also accepts it
      if (is_stop_token(vocab, tok)) {
        s.done = true;
        continue;
      }
      s.generated.push_back(tok);
      queued.push_back(i);
      // Set only after the sample above has used the old index; this one refers to the batch about
      // to be decoded.
      s.logits_index = step_batch->n_tokens;
      // The token is already in generated, hence the - 1: after a 5-token prompt the first new
      // token gets position 5 + 1 - 1 = 5.
      batch_add(*step_batch, tok, static_cast<int32_t>(s.prompt.size() + s.generated.size() - 1),
                static_cast<int32_t>(i), true);
    }
    // Every sequence is done, so there is nothing left to decode.
    if (queued.empty()) break;
    if (const int32_t rc = llm_decode(ctx, *step_batch); rc != 0) {
      const auto err = decode_error(rc);
      KLOG_WARN(kLlmTarget, "Batch LLM: decode failed during generation", {{"error", err.display()}, {"step", step}});
      // A sequence that had not finished is cut short: a failure, not a
      // shorter answer.
      for (auto& s : seqs) {
        // done must be tested before it is set on the next line, so that sequences which ended on
        // a stop token keep their answers.
        if (!s.done) s.failure = kavlo::Error::fmt("Batch decode failed during generation: {}", err.display());
        s.done = true;
      }
      break;
    }
  }
  return results();
}

}  // namespace vantro::models::llm
