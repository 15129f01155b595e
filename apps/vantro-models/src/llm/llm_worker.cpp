/*
 * Keeps the LLM engine on one background thread and passes requests to it through a channel. The
 * public functions build a request, hand it to the current worker, starting one if needed, and
 * wait for a single reply; a chat stream instead returns its event receiver at once. The worker
 * serves one request at a time, so the engine needs no lock, and the mutex guards only the record
 * of the current worker. Unloading and stopping both take that record away and ask the thread to
 * shut down, but only stopping waits for it.
 */
#include "vantro/models/llm/llm_worker.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "kavlo/base/log.hpp"
#include "kavlo/base/thread.hpp"
#include "kavlo/base/utf8.hpp"
#include "vantro/models/global_model/global_model.hpp"

namespace vantro::models::llm {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Chunk size for the overload of llm_split_text_by_tokens that takes none.
constexpr size_t kSplitChunkTokens = 6000;
constexpr uint32_t kShortOutputTokens = 64;

// The finished flag is shared with the thread because the record can be dropped while a detached
// thread is still running and has yet to set it.
struct WorkerRecord {
  LlmWorkerSender sender;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

// An empty worker means that none was started or that the last one was taken away; mu must be held
// to read or change it.
struct WorkerSlot {
  std::mutex mu;
  std::optional<WorkerRecord> worker;
};

// Never destroyed: a worker still running at process exit must not meet a
// joinable std::thread being destroyed.
WorkerSlot& worker_slot() {
  static auto* slot = new WorkerSlot;
  return *slot;
}

// Hands ownership to exactly one caller: of two concurrent stops, the second gets nothing. The
// lock is released on return, so a caller can join the thread without blocking llm_worker_handle.
std::optional<WorkerRecord> take_worker() {
  auto& slot = worker_slot();
  std::lock_guard lk(slot.mu);
  std::optional<WorkerRecord> out = std::move(slot.worker);
  // A moved-from optional still counts as holding a value, so without this the next
  // llm_worker_handle would read a null finished pointer.
  slot.worker.reset();
  return out;
}

template <typename T>
void reply(LlmReply<T>& to, kavlo::Result<T> value) {
  (void)to.try_send(std::move(value));  // a requester that has gone is not an error
}

// Loads the model (no context) for a tokenizer request; the engine or the error.
kavlo::Result<LlmEngine*> ensure_model(LlmEngineSlot& slot, const LocalLlmConfig& config) {
  auto loaded = load_llm_model(slot, config, /*with_context=*/false);
  if (!loaded) return kavlo::fail(std::move(loaded.error()));
  if (!slot) return kavlo::fail("LLM engine missing");
  return slot.get();
}

// Byte offsets of the tokens' pieces in their joined bytes (one more entry
// than tokens), and the bytes themselves.
struct TokenBytes {
  std::string bytes;
  std::vector<size_t> offsets;
  // True when a piece boundary before token k does not fall inside a character.
  bool boundary(size_t k) const {
    // UTF-8 continuation bytes have the form 10xxxxxx, which the mask reduces to 0x80. If one
    // token ends with C3 and the next begins with A9, the two halves of one letter, the point
    // between them is no boundary. The end of the bytes always is one.
    return offsets[k] >= bytes.size() || (static_cast<uint8_t>(bytes[offsets[k]]) & 0xC0) != 0x80;
  }
  std::string text(size_t from, size_t to) const {
    return utf8_text_from_bytes(bytes.substr(offsets[from], offsets[to] - offsets[from]));
  }
};

// Converts token by token to learn where each piece ends. It collects raw bytes because a single
// token may hold only part of a character.
kavlo::Result<TokenBytes> token_bytes(const llama_model* model, const std::vector<LlmToken>& tokens) {
  TokenBytes tb;
  tb.offsets.reserve(tokens.size() + 1);
  tb.offsets.push_back(0);
  for (LlmToken t : tokens) {
    auto piece = detokenize_bytes(model, {t});
    if (!piece) return kavlo::fail(std::move(piece.error()));
    tb.bytes += *piece;
    tb.offsets.push_back(tb.bytes.size());
  }
  return tb;
}

// Cuts greedily, so joining the token ranges of the pieces gives back all tokens in order, with no
// gap or overlap. Text without tokens yields no pieces.
kavlo::Result<std::vector<std::string>> split_text(const LlmEngine& engine, const std::string& text, size_t chunk) {
  // A chunk of 0 would leave end equal to start, and the loop below could stop advancing.
  if (chunk == 0) return kavlo::fail("chunk_size must be greater than 0");
  auto tokens = tokenize_plain_text(engine.model.get(), text);
  if (!tokens) return kavlo::fail(std::move(tokens.error()));
  auto tb = token_bytes(engine.model.get(), *tokens);
  if (!tb) return kavlo::fail(std::move(tb.error()));
  const size_t n = tokens->size();
  std::vector<std::string> pieces;
  // With 10 tokens and a chunk of 4, a character spanning tokens 3 and 4 moves the cut from 4 back
  // to 3; the next piece then starts at 3 and aims for 7.
  for (size_t start = 0; start < n;) {
    size_t end = std::min(start + chunk, n);
    // A piece ends only where a character ends: tokens of a character that
    // would be split go with the next piece.
    size_t cut = end;
    while (cut > start && !tb->boundary(cut)) --cut;
    // Guarantees progress at the price of a piece longer than chunk. The search ends at n at the
    // latest, since the end of the bytes counts as a boundary.
    if (cut == start) {  // no boundary within the piece: extend it to one
      cut = end;
      while (cut < n && !tb->boundary(cut)) ++cut;
    }
    pieces.push_back(tb->text(start, cut));
    start = cut;
  }
  return pieces;
}

// Token counts decide, but the cut respects characters, so the result may hold fewer than limit of
// the original tokens.
kavlo::Result<std::string> keep_last(const LlmEngine& engine, const std::string& text, size_t limit) {
  auto tokens = tokenize_plain_text(engine.model.get(), text);
  if (!tokens) return kavlo::fail(std::move(tokens.error()));
  const size_t n = tokens->size();
  // Short text is returned as it came, without a round trip through the tokenizer.
  if (n <= limit) return text;
  auto tb = token_bytes(engine.model.get(), *tokens);
  if (!tb) return kavlo::fail(std::move(tb.error()));
  // The tail starts where a character starts.
  size_t start = n - limit;
  while (start < n && !tb->boundary(start)) ++start;
  // With 10 tokens and a limit of 4 the tail starts at 6, or at 7 if token 6 begins inside a
  // character. A limit of 0 gives empty text here.
  return tb->text(start, n);
}

// Runs a streamed request from model load to final event. Errors are only logged, so the requester
// recognises a failure by the stream ending without an LlmFinal.
void handle_chat_stream(LlmEngineSlot& slot, LlmWorkerRequest::ChatStream& req) {
  std::optional<kavlo::trace::Span::Scope> scope;
  if (req.span) scope.emplace(req.span);
  // Taken before any loading, so it measures only the time spent waiting behind other requests.
  const uint64_t queue_wait_ms = ms_since(req.enqueued_at);
  // Moved into a local so that leaving this function closes the stream, however it is left.
  LlmEventSender events = std::move(req.events);
  (void)events.try_send(LlmProgress{.milestone = LlmMilestone::WorkerDequeued});

  // Collects the early exits into one status, which is logged in a single place below.
  auto run = [&]() -> kavlo::Status {
    // A request cancelled while it was queued does not trigger a model load.
    if (is_cancelled(req.cancel)) return kavlo::fail(llm_request_cancelled());
    const auto load_start = SteadyClock::now();
    // The model is loaded without a context first, because an adaptive context size depends on
    // counting the prompt with this model's tokenizer.
    auto loaded = load_llm_model(slot, req.config, /*with_context=*/false);
    if (!loaded) return kavlo::fail(std::move(loaded.error()));
    ModelLoadState load_state = ModelLoadState::AlreadyLoaded;
    uint64_t model_load_ms = 0;
    // A model that was already loaded reports 0 ms, even though the check itself took some time.
    if (*loaded == ModelLoadOutcome::FreshlyLoaded) {
      load_state = ModelLoadState::LoadedForRequest;
      model_load_ms = ms_since(load_start);
      KLOG_INFO(kLlmTarget, "LLM worker: model loaded for request", {{"model_load_ms", model_load_ms}});
    }
    if (is_cancelled(req.cancel)) return kavlo::fail(llm_request_cancelled());

    // A copy, since the adaptive size applies to this request alone.
    LocalLlmConfig config = req.config;
    if (req.adaptive_context) {
      if (!slot) return kavlo::fail("LLM engine missing");
      auto prompt_tokens = count_chat_prompt_tokens(*slot, req.system_prompt, req.user_prompt);
      if (!prompt_tokens) return kavlo::fail(std::move(prompt_tokens.error()));
      // Sized for the prompt plus the output limit in force. The override replaces the configured
      // limit here just as it does in run_stream_inference.
      auto n_ctx = adaptive_context_size(*prompt_tokens, req.max_tokens_override.value_or(config.max_tokens));
      if (!n_ctx) return kavlo::fail(std::move(n_ctx.error()));
      config.n_ctx = *n_ctx;
      if (is_cancelled(req.cancel)) return kavlo::fail(llm_request_cancelled());
    }
    // The second call adds the context, now that its size is settled. Its time is not part of
    // model_load_ms.
    if (auto ctx = load_llm_model(slot, config, /*with_context=*/true); !ctx) return kavlo::fail(std::move(ctx.error()));
    if (is_cancelled(req.cancel)) return kavlo::fail(llm_request_cancelled());

    LlmProgress ready;
    ready.milestone = LlmMilestone::ModelReady;
    ready.model_load_state = load_state;
    ready.model_load_ms = model_load_ms;
    (void)events.try_send(ready);
    KLOG_INFO(kLlmTarget, "LLM worker: starting chat stream inference",
              {{"prompt_len", req.user_prompt.size()},
               {"queue_wait_ms", queue_wait_ms},
               {"model_load_ms", model_load_ms},
               {"model_load_state", static_cast<int>(load_state)}});

    auto out = run_stream_inference(slot.get(), events, req.system_prompt, req.user_prompt, req.max_tokens_override,
                                    req.cancel);
    if (!out) return kavlo::fail(std::move(out.error()));
    KLOG_INFO(kLlmTarget, "LLM worker: chat stream completed", {{"output_len", out->text.size()}});
    LlmFinal fin;
    fin.prompt_tokens = out->prompt_tokens;
    fin.generated_tokens = out->generated_tokens;
    fin.reused_prompt_tokens = out->reused_prompt_tokens;
    fin.context_window_tokens = out->context_window_tokens;
    fin.model_load_ms = model_load_ms;
    // The limit as requested; the PromptPrepared event carries the one already fitted to the
    // context.
    fin.max_tokens = req.max_tokens_override.value_or(config.max_tokens);
    fin.model_load_state = load_state;
    fin.text = std::move(out->text);
    (void)events.try_send(std::move(fin));
    return {};
  };
  if (auto st = run(); !st) {
    // A cancel is an expected end and is logged as information, not as a warning.
    if (is_llm_request_cancelled(st.error()))
      KLOG_INFO(kLlmTarget, "LLM worker: chat stream cancelled");
    else
      KLOG_WARN(kLlmTarget, "LLM worker: chat stream failed", {{"error", st.error().display()}});
  }
  // Dropping `events` ends the stream.
}

// Serves one request; false when the worker must end.
bool handle(LlmEngineSlot& slot, LlmWorkerRequest& req) {
  using R = LlmWorkerRequest;
  // Dispatches on the request type at compile time. A type without a branch of its own falls into
  // the last one and ends the worker, so a new kind of request needs a branch.
  return std::visit(
      [&](auto& r) -> bool {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, R::Preload>) {
          auto loaded = load_llm_model(slot, r.config, /*with_context=*/false);
          reply<std::monostate>(r.reply, loaded ? kavlo::Result<std::monostate>(std::monostate{})
                                                : kavlo::fail(std::move(loaded.error())));
        } else if constexpr (std::is_same_v<T, R::CountChatPromptTokens>) {
          auto engine = ensure_model(slot, r.config);
          reply<uint64_t>(r.reply, engine ? count_chat_prompt_tokens(**engine, r.system_prompt, r.user_prompt)
                                          : kavlo::fail(std::move(engine.error())));
        } else if constexpr (std::is_same_v<T, R::SplitTextByTokens>) {
          // The engine error takes the place of the result, so the requester gets a reply whether
          // or not the model loads.
          auto engine = ensure_model(slot, r.config);
          reply<std::vector<std::string>>(
              r.reply, engine ? split_text(**engine, r.text, r.chunk_size) : kavlo::fail(std::move(engine.error())));
        } else if constexpr (std::is_same_v<T, R::KeepLastTokens>) {
          auto engine = ensure_model(slot, r.config);
          reply<std::string>(r.reply,
                             engine ? keep_last(**engine, r.text, r.limit) : kavlo::fail(std::move(engine.error())));
        } else if constexpr (std::is_same_v<T, R::ChatStream>) {
          handle_chat_stream(slot, r);
        } else if constexpr (std::is_same_v<T, R::Batch>) {
          (void)r.reply.try_send(run_batch_inference(slot, r.prompts, r.config));
        } else {
          KLOG_INFO(kLlmTarget, "LLM worker: shutting down");
          return false;
        }
        return true;
      },
      req.body);
}

// The engine lives in this function, so it is created, used and destroyed on the worker thread.
// The loop ends on a shutdown request or when no sender is left.
void llm_worker_run(kavlo::Receiver<LlmWorkerRequest> rx) {
  LlmEngineSlot engine;
  for (;;) {
    auto req = rx.recv();
    if (!req) break;  // every sender is gone
    bool keep_going = true;
    // An exception leaving a thread's function would terminate the process, so a failing request
    // is caught here and the loop goes on.
    try {
      keep_going = handle(engine, *req);
    } catch (const std::exception& e) {
      // The request's reply channel closes with it; the worker stays.
      KLOG_WARN(kLlmTarget, "LLM worker: request failed", {{"error", kavlo::lossy_utf8(e.what())}});
    } catch (...) {
      KLOG_WARN(kLlmTarget, "LLM worker: request failed", {{"error", "unknown exception"}});
    }
    if (!keep_going) break;
  }
  engine.reset();  // context, then model
}

// Sends a request and waits for its one reply.
template <typename Reply, typename Make>
std::expected<Reply, kavlo::Error> request_blocking(Make make) {
  // Must not run on the worker thread, which would then wait for a reply that only it can send.
  auto tx = llm_worker_handle();
  if (!tx) return kavlo::fail(std::move(tx.error()));
  // One slot is enough for the single reply, so the worker does not have to wait for the requester
  // to read it.
  auto [reply_tx, reply_rx] = kavlo::make_channel<Reply>(1);
  // Reached when the worker has ended between the lookup above and this send.
  if (!tx->try_send(LlmWorkerRequest{make(std::move(reply_tx))})) return kavlo::fail("LLM worker thread unavailable");
  auto r = reply_rx.recv();
  // The reply channel closed without a value, for example because handling the request threw.
  if (!r) return kavlo::fail("LLM worker thread response failed");
  return std::move(*r);
}

template <typename T, typename Make>
kavlo::Result<T> request_result(Make make) {
  // Merges two layers of failure into one: an error in reaching the worker and an error returned
  // by the worker look the same to the caller.
  auto r = request_blocking<kavlo::Result<T>>(std::move(make));
  if (!r) return kavlo::fail(std::move(r.error()));
  return std::move(*r);
}

}  // namespace

// Returns a sender to the running worker or starts a new one. The lock is held throughout, so
// concurrent first callers cannot start two workers.
kavlo::Result<LlmWorkerSender> llm_worker_handle() {
  auto& slot = worker_slot();
  std::lock_guard lk(slot.mu);
  // The acquire load pairs with the release store at the end of the thread, so a worker seen as
  // finished has already released its engine.
  if (slot.worker && !slot.worker->finished->load(std::memory_order_acquire)) return slot.worker->sender;
  if (slot.worker) {
    // The thread has run to its end but is still joinable, and destroying a joinable std::thread
    // terminates the process.
    slot.worker->thread.detach();
    slot.worker.reset();
  }
  KLOG_INFO(kLlmTarget, "LLM worker: spawning local LLM worker thread");
  auto [tx, rx] = kavlo::make_channel<LlmWorkerRequest>(kUnbounded);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    thread = kavlo::spawn_named("llm-worker", [rx = std::move(rx), finished]() mutable {
      llm_worker_run(std::move(rx));
      finished->store(true, std::memory_order_release);
    });
  } catch (const std::system_error& e) {
    // The slot is still empty at this point, so the next call tries to start a worker again.
    return kavlo::failf("failed to spawn LLM worker: {}", e.what());
  }
  // The stopper is set once per process, after the first thread has started; later workers are
  // covered too, since stop_llm_worker looks up the current one.
  static std::once_flag stopper_once;
  std::call_once(stopper_once, [] { set_llm_worker_stopper(&stop_llm_worker); });
  // The record keeps its own copy of the sender, so the worker goes on waiting for requests after
  // callers drop theirs.
  slot.worker = WorkerRecord{tx, std::move(thread), std::move(finished)};
  return tx;
}

// Blocks until the model is loaded. It asks for no context, so that is left to the first
// inference.
kavlo::Status llm_preload(const LocalLlmConfig& config) {
  auto r = request_result<std::monostate>(
      [&](LlmReply<std::monostate> reply) { return LlmWorkerRequest::Preload{config, std::move(reply)}; });
  if (!r) return kavlo::fail(std::move(r.error()));
  return {};
}

kavlo::Result<uint64_t> llm_count_chat_prompt_tokens(const LocalLlmConfig& config, std::string_view system_prompt,
                                                     std::string_view user_prompt) {
  return request_result<uint64_t>([&](LlmReply<uint64_t> reply) {
    return LlmWorkerRequest::CountChatPromptTokens{std::string(system_prompt), std::string(user_prompt), config,
                                                   std::move(reply)};
  });
}

kavlo::Result<std::vector<std::string>> llm_split_text_by_tokens(const LocalLlmConfig& config, std::string_view text) {
  return llm_split_text_by_tokens(config, text, kSplitChunkTokens);
}

// The chunk size is checked on the worker, so a size of 0 comes back as an error only after the
// model has been loaded.
kavlo::Result<std::vector<std::string>> llm_split_text_by_tokens(const LocalLlmConfig& config, std::string_view text,
                                                                 size_t chunk_size) {
  return request_result<std::vector<std::string>>([&](LlmReply<std::vector<std::string>> reply) {
    return LlmWorkerRequest::SplitTextByTokens{std::string(text), config, chunk_size, std::move(reply)};
  });
}

kavlo::Result<std::string> llm_keep_last_tokens(const LocalLlmConfig& config, std::string_view text, size_t limit) {
  return request_result<std::string>([&](LlmReply<std::string> reply) {
    return LlmWorkerRequest::KeepLastTokens{std::string(text), config, limit, std::move(reply)};
  });
}

std::vector<kavlo::Result<std::string>> llm_batch(LocalLlmConfig config, std::vector<PromptPair> prompts) {
  // Counted before the prompts are moved into the request, since the error path below still needs
  // the number.
  const size_t n = prompts.size();
  // Asks for a context with room for one sequence per prompt, as run_batch_inference uses the
  // prompt's index as its sequence id.
  config.n_seq_max = static_cast<uint32_t>(n);
  using Reply = std::vector<kavlo::Result<std::string>>;
  auto r = request_blocking<Reply>([&](kavlo::Sender<Reply> reply) {
    return LlmWorkerRequest::Batch{std::move(prompts), config, std::move(reply)};
  });
  if (r) return std::move(*r);
  Reply out;
  // An unreachable worker is reported once per prompt, so the result has the same length as the
  // input in this case too.
  for (size_t i = 0; i < n; ++i) out.push_back(kavlo::fail(r.error()));
  return out;
}

// Returns as soon as the request is queued. Only a failure to reach the worker is returned here;
// later ones show up as the stream ending early.
kavlo::Result<LlmEventReceiver> llm_chat_stream(const LocalLlmConfig& config, std::string_view system_prompt,
                                                std::string_view user_prompt, bool short_output, bool adaptive_context,
                                                CancelFlag cancel) {
  auto tx = llm_worker_handle();
  if (!tx) return kavlo::fail(std::move(tx.error()));
  // Unbounded, so a slow reader does not make the worker lose or wait on events; unread ones pile
  // up instead.
  auto [events_tx, events_rx] = kavlo::make_channel<LlmStreamEvent>(kUnbounded);
  LlmWorkerRequest::ChatStream req;
  // Captured on the calling side, so that the worker can run the request under the requester's
  // span.
  if (auto spans = kavlo::trace::current_spans(); !spans.empty()) req.span = spans.back();
  req.events = std::move(events_tx);
  // Copied, because the worker may read the prompts long after this call has returned and the
  // caller's views have expired.
  req.system_prompt = std::string(system_prompt);
  req.user_prompt = std::string(user_prompt);
  req.config = config;
  if (short_output) req.max_tokens_override = kShortOutputTokens;
  req.enqueued_at = SteadyClock::now();
  // A caller without a flag gets a private one, so the worker has a valid flag to poll.
  req.cancel = cancel ? std::move(cancel) : make_cancel_flag();
  req.adaptive_context = adaptive_context;
  if (!tx->try_send(LlmWorkerRequest{std::move(req)})) return kavlo::fail("LLM worker thread unavailable");
  return std::move(events_rx);
}

kavlo::Result<LlmEventReceiver> llm_chat_stream_request(const LocalLlmConfig& config, std::string_view system_prompt,
                                                        std::string_view user_prompt, bool short_output) {
  // This flag is not handed out, so a caller ends the request early by dropping the receiver,
  // which makes the next partial fail to send.
  return llm_chat_stream(config, system_prompt, user_prompt, short_output, /*adaptive_context=*/false,
                         make_cancel_flag());
}

// Does not wait: the old thread frees its engine when it reaches the shutdown request. A request
// made in the meantime starts a new worker, since the slot is already empty.
void unload_local_llm_worker() {
  auto worker = take_worker();
  if (!worker) return;
  KLOG_INFO(kLlmTarget, "LLM worker: unloading local LLM engine (backend switched away)");
  (void)worker->sender.try_send(LlmWorkerRequest{LlmWorkerRequest::Shutdown{}});
  // Gives up this sender as well, so that it does not keep the worker's channel open.
  worker->sender = {};
  worker->thread.detach();
}

// Unlike unload_local_llm_worker, this returns after the worker has ended and released its engine,
// unless it is called on the worker itself.
void stop_llm_worker() {
  auto worker = take_worker();
  if (!worker) return;
  (void)worker->sender.try_send(LlmWorkerRequest{LlmWorkerRequest::Shutdown{}});
  worker->sender = {};
  kavlo::join_quietly(worker->thread);
  if (worker->thread.joinable()) worker->thread.detach();  // called on the worker itself
}

// Picks the smallest of three context sizes that holds prompt, output and 256 extra tokens. A
// prompt of 7900 with 64 new tokens needs 8220 and gets 16384; a need of exactly 8192 still gets
// 8192.
kavlo::Result<uint32_t> adaptive_context_size(uint64_t prompt_tokens, uint32_t new_tokens) {
  // Sticks at the maximum instead of wrapping, so an enormous count is refused below rather than
  // turning into a small one that fits.
  auto sat_add = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  const uint64_t required = sat_add(sat_add(prompt_tokens, new_tokens), 256);
  // The sizes must stay in ascending order, because the first one that fits is returned.
  for (uint32_t size : {8192u, 16384u, 32768u})
    if (required <= size) return size;
  return kavlo::failf("Local LLM request requires {} context tokens, exceeding the 32768-token maximum", required);
}

}  // namespace vantro::models::llm
