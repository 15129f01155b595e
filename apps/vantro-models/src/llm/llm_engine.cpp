/*
 * Loads a GGUF chat model into a slot, builds its llama.cpp context, and turns chat messages into
 * tokens and tokens back into text. load_llm_model decides what can be kept from an earlier call:
 * the whole engine, only the model, or nothing; create_llm_context then replaces just the context.
 * A prompt passes through render_chat_template_source, which returns text parts flagged as user
 * input or template, and then tokenize_prompt, which relies on those flags. Decoding goes through
 * llm_decode, whose status decode_error puts into words. Failures come back as kavlo errors, and
 * exceptions thrown while a template is parsed or run are caught and converted.
 */
#include "vantro/models/llm/llm_engine.hpp"

#include <sys/sysinfo.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>

#include <ggml.h>
#include <gguf.h>
#include <llama.h>

#include "jinja/lexer.h"
#include "jinja/parser.h"
#include "jinja/runtime.h"
#include "jinja/value.h"
#include "kavlo/base/log.hpp"
#include "kavlo/base/utf8.hpp"
#include "vx_common/llm_file.hpp"
#include "vx_common/scheduler.hpp"
#include "vx_common/thread_pool.hpp"

namespace vantro::models::llm {

namespace fs = std::filesystem;

void LlamaModelFree::operator()(llama_model* m) const { llama_model_free(m); }
void LlamaContextFree::operator()(llama_context* c) const { llama_free(c); }
void LlamaThreadpoolFree::operator()(ggml_threadpool* p) const { vx_common::ThreadpoolFree{}(p); }

const llama_vocab* LlmEngine::vocab() const { return llama_model_get_vocab(model.get()); }

// Joins the parts and so loses the is_input flags. Tokenizing has to work from the parts, not from
// this string.
std::string RenderedPrompt::text() const {
  std::string out;
  for (const auto& p : parts) out += p.text;
  return out;
}

namespace {

// llama.cpp and ggml print lines in pieces (level CONT continues the last
// one); each thread gathers its line and logs it whole.
void library_log(ggml_log_level level, const char* text, void*) {
  // Thread-local, so pieces printed at the same time by two threads do not mix in one line. The
  // level is kept beside the text because a CONT piece carries none of its own.
  thread_local std::string line;
  thread_local kavlo::log::Level line_level = kavlo::log::Level::Debug;
  if (text == nullptr) return;
  if (level != GGML_LOG_LEVEL_CONT) {
    line_level = level == GGML_LOG_LEVEL_ERROR  ? kavlo::log::Level::Error
                 : level == GGML_LOG_LEVEL_WARN ? kavlo::log::Level::Warn
                                                : kavlo::log::Level::Debug;
  }
  line += text;
  // Nothing is logged until a newline arrives; a piece without one stays buffered for the next
  // call on this thread.
  if (line.empty() || line.back() != '\n') return;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) KLOG(line_level, kLlmTarget, kavlo::lossy_utf8(line));
  line.clear();
}

// Path equality component by component: "a//b/./c" names "a/b/c".
bool same_path(const std::string& a, const std::string& b) {
  // The comparison is on the spelling only: ".." and symbolic links are not resolved. Two names
  // for one file can therefore differ here, which costs load_llm_model a reload but never reuses
  // the wrong model.
  if (a == b) return true;
  auto parts = [](const std::string& s) {
    std::vector<std::string> out;
    for (const auto& c : fs::path(s)) {
      const std::string t = c.string();
      // A trailing slash yields an empty component, so "a/b/" also equals "a/b".
      if (t.empty() || t == ".") continue;
      out.push_back(t);
    }
    return out;
  };
  return parts(a) == parts(b);
}

// The token's text with special tokens rendered, as the template sees it.
kavlo::Result<std::string> special_token_text(const llama_vocab* vocab, llama_token token, const char* what) {
  if (token == LLAMA_TOKEN_NULL) return std::string();  // the model has none
  if (token < 0 || token >= llama_vocab_n_tokens(vocab))
    return kavlo::fail(kavlo::Error(what).caused_by(kavlo::Error::fmt("token id {} out of range", token)));
  char buf[256];
  // A negative result is the size the text would need, negated; the last argument asks for special
  // tokens to be written out instead of left empty.
  const int32_t n = llama_token_to_piece(vocab, token, buf, sizeof(buf), 0, true);
  if (n < 0)
    return kavlo::fail(kavlo::Error(what).caused_by(kavlo::Error::fmt("token text needs {} bytes", -n)));
  std::string s(buf, static_cast<size_t>(n));
  if (!kavlo::is_valid_utf8(s)) return kavlo::fail(kavlo::Error(what).caused_by(kavlo::Error("token text is not UTF-8")));
  return s;
}

// The search resumes after the inserted text, so a replacement that contains the search text is
// not replaced again. The search text must not be empty.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

// Appends to the output and leaves what is already there, so a prompt can be built part by part.
// The tokenizer is told not to add BOS or EOS (the false argument); tokenize_prompt places them
// once around the whole prompt.
kavlo::Status tokenize_into(const llama_vocab* vocab, std::string_view text, bool parse_special,
                            std::vector<LlmToken>& out) {
  if (text.empty()) return {};
  // Keeps the length, and the buffer size of length plus one, within the int32_t that the library
  // takes.
  if (text.size() > static_cast<size_t>(INT32_MAX) / 2) return kavlo::fail("text too long to tokenize");
  const int32_t len = static_cast<int32_t>(text.size());
  std::vector<llama_token> buf(text.size() + 1);
  int32_t n = llama_tokenize(vocab, text.data(), len, buf.data(), static_cast<int32_t>(buf.size()), false, parse_special);
  // This must come before the negative case below: INT32_MIN cannot be negated in an int32_t.
  if (n == INT32_MIN) return kavlo::fail("tokenization overflow");
  // A negative count means the buffer was too small and gives the number of tokens needed, so one
  // retry at that size is enough.
  if (n < 0) {
    buf.resize(static_cast<size_t>(-n));
    n = llama_tokenize(vocab, text.data(), len, buf.data(), static_cast<int32_t>(buf.size()), false, parse_special);
    if (n < 0) return kavlo::failf("tokenization failed ({})", n);
  }
  out.insert(out.end(), buf.begin(), buf.begin() + n);
  return {};
}

}  // namespace

void llama_backend_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The log callbacks go in before the backend starts, so that its start-up messages already
    // pass through library_log.
    llama_log_set(&library_log, nullptr);
    ggml_log_set(&library_log, nullptr);
    llama_backend_init();
  });
}

namespace {

// The F16 keys and values of every layer and position, which llama.cpp
// allocates before its scheduler (saturating).
size_t kv_cache_bytes(const llama_model* m, uint32_t n_ctx) {
  char arch[64] = {0};
  // Without an architecture name the keys built below start with a dot and are not found, so the
  // head size computed from the embedding is used.
  if (llama_model_meta_val_str(m, "general.architecture", arch, sizeof arch) < 0) arch[0] = 0;
  const int64_t n_head = llama_model_n_head(m);
  const int64_t head = n_head > 0 ? llama_model_n_embd(m) / n_head : 0;
  auto meta = [&](const char* key, int64_t fallback) {
    char buf[32] = {0};
    const std::string name = std::string(arch) + key;
    // Models whose head size is embedding width divided by head count often leave these keys out;
    // the fallback is that quotient, for example 1024 / 16 = 64.
    if (llama_model_meta_val_str(m, name.c_str(), buf, sizeof buf) < 0) return fallback;
    return std::max<int64_t>(0, std::strtoll(buf, nullptr, 10));
  };
  // The final 2 is the bytes in an F16 value. With 30 layers, 4 key/value heads and 64 values each
  // for key and value, a position takes 30 * 4 * 128 * 2 = 30720 bytes.
  const int64_t per_position = std::max<int64_t>(0, llama_model_n_layer(m)) * std::max<int64_t>(0, llama_model_n_head_kv(m)) *
                               (meta(".attention.key_length", head) + meta(".attention.value_length", head)) * 2;
  // Rounds up to a multiple of 256: 1000 positions become 1024, and 1024 stays as it is. Widening
  // first keeps the addition from wrapping for a context size near the top of uint32_t.
  const uint64_t positions = (uint64_t{n_ctx} + 255) / 256 * 256;
  if (per_position > 0 && positions > std::numeric_limits<size_t>::max() / uint64_t(per_position))
    return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(positions * uint64_t(per_position));
}

}  // namespace

// Builds a new context for a loaded model. The old one is dropped first, so its memory is free
// again before the check and the allocation below; on failure the engine keeps its model but has
// no context.
kavlo::Status create_llm_context(LlmEngine& engine, const LocalLlmConfig& config) {
  engine.context.reset();
  llama_backend_init_once();
  // Zero counts as one sequence. load_llm_model applies the same rule when it compares, otherwise
  // a configured zero would force a rebuild on each call.
  const uint32_t n_seq_max = std::max<uint32_t>(1, config.n_seq_max);
  llama_context_params p = llama_context_default_params();
  p.n_ctx = config.n_ctx;
  p.n_batch = config.n_ctx;  // a whole prompt goes to the library in one decode call
  p.n_seq_max = n_seq_max;
  // Never more threads than CPUs (a count from the environment can be any
  // size): more would only wait for one another at every node.
  p.n_threads = vx_common::pool_threads(config.n_threads);
  // Prompt and single-token decoding use the same thread count, which lets one pool serve both.
  p.n_threads_batch = p.n_threads;
  // A lambda, so that the available memory in the message is read at the moment of failure.
  auto failed = [&] {
    return kavlo::Error::fmt("new_context failed (path={}, n_ctx={}, n_threads={}, n_seq_max={}, available_memory_mb={})",
                             engine.model_path, config.n_ctx, config.n_threads, n_seq_max, available_memory_mb_text());
  };
  // llama.cpp aborts the process on a zero batch or thread count (both can
  // come from the environment).
  if (config.n_ctx == 0) return kavlo::fail(failed().caused_by(kavlo::Error("the context size must be greater than 0")));
  if (config.n_threads <= 0) return kavlo::fail(failed().caused_by(kavlo::Error("the thread count must be greater than 0")));
  // llama.cpp makes its backend scheduler inside the context, after the KV
  // cache and its other buffers (outputs, graph metadata), without checking
  // the scheduler's memory, and the first graph then aborts in ggml_init
  // when it is missing: all of it is tried first, for the graph size
  // llama.cpp gives models of this kind (8 nodes per tensor, at least 1 024)
  // over every backend device and the CPU, with 32 MiB for the other
  // buffers.
  constexpr size_t kOtherBuffers = size_t{32} << 20;
  const size_t kv = kv_cache_bytes(engine.model.get(), config.n_ctx);
  // The floor of 1024 applies below 128 tensors; a model with 300 tensors is tried with 2400
  // nodes.
  const size_t graph_size = std::max<size_t>(1024, 8 * engine.n_tensors);
  // The last argument is the cache plus the other buffers. A cache size close to the maximum is
  // passed unchanged, because adding 32 MiB would wrap round to a small number and the check would
  // pass.
  if (!vx_common::scheduler_memory_available(static_cast<int>(ggml_backend_dev_count()) + 1, graph_size, false,
                                             kv > std::numeric_limits<size_t>::max() - kOtherBuffers
                                                 ? kv
                                                 : kv + kOtherBuffers))
    return kavlo::fail(failed().caused_by(kavlo::Error("not enough memory for the KV cache and the backend scheduler")));
  llama_context* ctx = llama_init_from_model(engine.model.get(), p);
  if (ctx == nullptr) return kavlo::fail(failed());
  // Prompt and token-by-token decoding on one pool, as llama-bench runs.
  vx_common::ThreadpoolPtr pool = vx_common::new_pool(p.n_threads, vx_common::PoolWait::Poll);
  // A null batch pool makes llama.cpp use the first pool for batches too. The context only borrows
  // the pool, so the pool has to live as long as the context; both are stored in the same state
  // below.
  llama_attach_threadpool(ctx, pool.get(), nullptr);
  KLOG_INFO(kLlmTarget, "LLM engine initialized",
            {{"model_path", engine.model_path},
             {"n_ctx", config.n_ctx},
             {"n_threads", config.n_threads},
             {"n_gpu_layers", engine.n_gpu_layers},
             {"max_tokens", config.max_tokens}});
  LlmContextState state;
  state.config = config;
  state.threads.reset(pool.release());
  state.handle.reset(ctx);
  state.n_ctx = config.n_ctx;
  // The requested count is stored, not the one capped by pool_threads. load_llm_model compares it
  // with the next request, and a capped value would look like a change whenever more threads are
  // asked for than the pool allows.
  state.n_threads = config.n_threads;
  state.n_seq_max = n_seq_max;
  engine.context = std::move(state);
  return {};
}

// Brings the slot to the state the config asks for with the least work. Same path and GPU layers
// keep the model; a different context size, thread count or sequence count rebuilds only the
// context; anything else loads from the file.
kavlo::Result<ModelLoadOutcome> load_llm_model(LlmEngineSlot& slot, const LocalLlmConfig& config, bool with_context) {
  if (slot && slot->n_gpu_layers == config.n_gpu_layers && same_path(slot->model_path, config.model_path)) {
    // A caller that needs only the model, for counting tokens say, leaves an existing context
    // untouched even if its settings differ from this config.
    if (!with_context) return ModelLoadOutcome::Reused;
    const auto& c = slot->context;
    if (!c || c->n_ctx != config.n_ctx || c->n_threads != config.n_threads ||
        c->n_seq_max != std::max<uint32_t>(1, config.n_seq_max)) {
      if (auto st = create_llm_context(*slot, config); !st) return kavlo::fail(std::move(st.error()));
      return ModelLoadOutcome::ContextRebuilt;
    }
    // Settings that do not shape the context, such as max_tokens, take effect here without a
    // rebuild.
    slot->context->config = config;
    return ModelLoadOutcome::Reused;
  }
  // The old engine is released before the new file is read, so two models are not held at once. If
  // loading then fails, the slot stays empty.
  slot.reset();

  std::error_code ec;
  const auto status = fs::status(config.model_path, ec);
  if (ec || !fs::exists(status)) return kavlo::failf("LLM model path does not exist: {}", config.model_path);
  const auto size = fs::file_size(config.model_path, ec);
  // The size serves the error message only; failing to read it does not stop the load.
  const std::string file_bytes = ec ? std::string("unknown") : std::to_string(size);

  auto load_failed = [&] {
    return kavlo::Error::fmt(
        "load_from_file failed (path={}, file_bytes={}, n_gpu_layers={}, n_ctx={}, n_threads={}, available_memory_mb={})",
        config.model_path, file_bytes, config.n_gpu_layers, config.n_ctx, config.n_threads, available_memory_mb_text());
  };
  // llama.cpp asserts on some damaged files instead of refusing them.
  if (const std::string refused = vx_common::check_llm_file(config.model_path); !refused.empty())
    return kavlo::fail(load_failed().caused_by(kavlo::Error(refused)));

  llama_backend_init_once();
  llama_model_params mp = llama_model_default_params();
  // Capped before the cast, since a larger unsigned value would turn negative.
  mp.n_gpu_layers = static_cast<int32_t>(std::min<uint32_t>(config.n_gpu_layers, INT32_MAX));
  std::unique_ptr<llama_model, LlamaModelFree> model(llama_model_load_from_file(config.model_path.c_str(), mp));
  if (!model) return kavlo::fail(load_failed());
  // A model without a built-in chat template is refused, as the chat prompts here are rendered
  // from it; the unique_ptr frees the model on that return.
  const char* tmpl = llama_model_chat_template(model.get(), nullptr);
  if (tmpl == nullptr) return kavlo::fail("chat template not found - returned null pointer");
  KLOG_INFO(kLlmTarget, "LLM model loaded", {{"model_path", config.model_path}, {"n_gpu_layers", config.n_gpu_layers}});

  auto engine = std::make_unique<LlmEngine>();
  engine->model_path = config.model_path;
  engine->n_gpu_layers = config.n_gpu_layers;
  engine->chat_template = tmpl;
  // Opens the file a second time for its metadata alone (the true flag means no tensor data is
  // allocated) to get the tensor count that create_llm_context needs for its graph size. If this
  // fails, the load goes on with the default count.
  if (gguf_context* g = gguf_init_from_file(config.model_path.c_str(), gguf_init_params{true, nullptr})) {
    engine->n_tensors = static_cast<size_t>(std::max<int64_t>(0, gguf_get_n_tensors(g)));
    gguf_free(g);
  }
  engine->model = std::move(model);
  // The slot is filled before the context is made. When the context fails, for lack of memory say,
  // the model stays loaded and a later call with the same path needs only the context.
  slot = std::move(engine);
  if (with_context)
    if (auto st = create_llm_context(*slot, config); !st) return kavlo::fail(std::move(st.error()));
  return ModelLoadOutcome::FreshlyLoaded;
}

// Runs the chat template over the messages and returns the text in pieces, each marked as message
// content or template text.
kavlo::Result<RenderedPrompt> render_chat_template_source(const llama_model* model, std::string_view chat_template,
                                                           const std::vector<ChatMessage>& messages) {
  if (!kavlo::is_valid_utf8(chat_template))
    return kavlo::fail(
        kavlo::Error("chat template is not UTF-8").caused_by(kavlo::Error("invalid UTF-8 sequence in the template")));
  const llama_vocab* vocab = llama_model_get_vocab(model);
  auto bos = special_token_text(vocab, llama_vocab_bos(vocab), "read model BOS token");
  if (!bos) return kavlo::fail(std::move(bos.error()));
  auto eos = special_token_text(vocab, llama_vocab_eos(vocab), "read model EOS token");
  if (!eos) return kavlo::fail(std::move(eos.error()));

  // Generation markers (used by trainers to mask assistant turns) become
  // comments, keeping their whitespace control.
  std::string src(chat_template);
  static constexpr std::pair<std::string_view, std::string_view> kMarkers[] = {
      {"{% generation %}", "{# generation #}"},       {"{%- generation %}", "{#- generation #}"},
      {"{% generation -%}", "{# generation -#}"},     {"{%- generation -%}", "{#- generation -#}"},
      {"{% endgeneration %}", "{# endgeneration #}"}, {"{%- endgeneration %}", "{#- endgeneration #}"},
      {"{% endgeneration -%}", "{# endgeneration -#}"}, {"{%- endgeneration -%}", "{#- endgeneration -#}"},
  };
  // Each marker and its comment form have the same length, and the dashes are kept, so whitespace
  // around them is trimmed as before.
  for (const auto& [from, to] : kMarkers) replace_all(src, from, to);

  RenderedPrompt out;
  try {
    jinja::lexer lexer;
    const jinja::lexer_result lexed = lexer.tokenize(src);
    const jinja::program prog = jinja::parse_from_tokens(lexed);
    jinja::context ctx(lexed.source);
    auto msgs = jinja::mk_val<jinja::value_array>();
    for (const auto& m : messages) {
      auto obj = jinja::mk_val<jinja::value_object>();
      obj->insert("role", jinja::mk_val<jinja::value_string>(m.role));
      auto content = jinja::mk_val<jinja::value_string>(m.content);
      // The mark follows the content through the template and ends up as is_input on the parts.
      // tokenize_prompt then reads a marker such as "<|im_end|>" inside a message as ordinary
      // characters, not as the control token.
      content->mark_input();
      obj->insert("content", content);
      msgs->push_back(obj);
    }
    ctx.set_val("messages", msgs);
    ctx.set_val("bos_token", jinja::mk_val<jinja::value_string>(*bos));
    ctx.set_val("eos_token", jinja::mk_val<jinja::value_string>(*eos));
    // Asks the template to end with the opening of the assistant's turn, so that the model
    // continues with its answer.
    ctx.set_val("add_generation_prompt", jinja::mk_val<jinja::value_bool>(true));
    ctx.set_val("enable_thinking", jinja::mk_val<jinja::value_bool>(false));
    jinja::runtime runtime(ctx);
    const jinja::value results = runtime.execute(prog);
    const auto parts = jinja::runtime::gather_string_parts(results);
    for (const auto& p : parts->val_str.parts)
      if (!p.val.empty()) out.parts.push_back({p.is_input, p.val});
  } catch (const std::exception& e) {
    return kavlo::fail(kavlo::lossy_utf8(e.what()));
  } catch (...) {
    return kavlo::fail("chat template rendering failed");
  }
  // The tokenizer adds the BOS token itself.
  if (!bos->empty() && !out.parts.empty() && !out.parts.front().is_input &&
      out.parts.front().text.starts_with(*bos)) {
    // With a BOS of "<s>", a first part "<s>[INST] " becomes "[INST] "; left in, it would be
    // parsed as a second BOS beside the one tokenize_prompt adds. Message content is never cut, as
    // the condition requires a template part.
    out.parts.front().text.erase(0, bos->size());
    if (out.parts.front().text.empty()) out.parts.erase(out.parts.begin());
  }
  return out;
}

// Special tokens are recognized only in template parts. Each part is tokenized by itself, so no
// token spans the border between template and message text; tokenizing the joined text could give
// different tokens.
kavlo::Result<std::vector<LlmToken>> tokenize_prompt(const llama_model* model, const RenderedPrompt& prompt) {
  const llama_vocab* vocab = llama_model_get_vocab(model);
  std::vector<LlmToken> out;
  if (llama_vocab_get_add_bos(vocab) && llama_vocab_bos(vocab) != LLAMA_TOKEN_NULL) out.push_back(llama_vocab_bos(vocab));
  for (const auto& part : prompt.parts)
    if (auto st = tokenize_into(vocab, part.text, /*parse_special=*/!part.is_input, out); !st)
      return kavlo::fail(std::move(st.error()));
  if (llama_vocab_get_add_eos(vocab) && llama_vocab_eos(vocab) != LLAMA_TOKEN_NULL) out.push_back(llama_vocab_eos(vocab));
  return out;
}

// Plain text gets no BOS or EOS, and the spelling of a special token in it stays ordinary text.
kavlo::Result<std::vector<LlmToken>> tokenize_plain_text(const llama_model* model, std::string_view text) {
  std::vector<LlmToken> out;
  if (auto st = tokenize_into(llama_model_get_vocab(model), text, /*parse_special=*/false, out); !st)
    return kavlo::fail(std::move(st.error()));
  return out;
}

kavlo::Result<std::vector<LlmToken>> tokenize_chat_prompt(const LlmEngine& engine, std::string_view system_prompt,
                                                          std::string_view user_prompt) {
  auto rendered = render_chat_template_source(
      engine.model.get(), engine.chat_template,
      {{"system", std::string(system_prompt)}, {"user", std::string(user_prompt)}});
  if (!rendered) return kavlo::fail(std::move(rendered.error()));
  return tokenize_prompt(engine.model.get(), *rendered);
}

// Runs the same rendering and tokenizing as a real prompt, so the count includes the template's
// own tokens and any BOS or EOS.
kavlo::Result<uint64_t> count_chat_prompt_tokens(const LlmEngine& engine, std::string_view system_prompt,
                                                 std::string_view user_prompt) {
  auto tokens = tokenize_chat_prompt(engine, system_prompt, user_prompt);
  if (!tokens) return kavlo::fail(std::move(tokens.error()));
  return static_cast<uint64_t>(tokens->size());
}

// Returns raw bytes because one character can be split over several tokens; only the joined bytes
// can be checked as UTF-8.
kavlo::Result<std::string> detokenize_bytes(const llama_model* model, const std::vector<LlmToken>& tokens) {
  const llama_vocab* vocab = llama_model_get_vocab(model);
  const int32_t n_vocab = llama_vocab_n_tokens(vocab);
  std::string out;
  std::vector<char> buf(8);
  for (LlmToken t : tokens) {
    if (t < 0 || t >= n_vocab) return kavlo::failf("detokenize failed: token id {} out of range", t);
    int32_t n = llama_token_to_piece(vocab, t, buf.data(), static_cast<int32_t>(buf.size()), 0, false);
    if (n < 0) {
      // The negated result is the size this token needs. The buffer is kept for the tokens that
      // follow.
      buf.resize(static_cast<size_t>(-n));
      n = llama_token_to_piece(vocab, t, buf.data(), static_cast<int32_t>(buf.size()), 0, false);
      buf.resize(std::max<size_t>(buf.size(), 8));
    }
    // Control tokens are not rendered here (last argument false) and have zero length, so a list
    // containing one, such as an end-of-turn token, fails as a whole.
    if (n <= 0) return kavlo::failf("detokenize failed: token {} has no text", t);
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

// Gives the length of the text without a character cut off at its end. For "a" followed by E2 82,
// the lead byte E2 is found 2 bytes from the end but needs 3, so the result is 1; once the third
// byte is there, all 4 bytes count.
size_t utf8_complete_prefix(std::string_view bytes) {
  const size_t n = bytes.size();
  // The last character starts at most 3 bytes before the end.
  for (size_t back = 1; back <= std::min<size_t>(4, n); ++back) {
    const auto c = static_cast<uint8_t>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    // Bytes that cannot start a character, such as C0 or FF, count as length 1 and are kept: more
    // input would not complete them.
    size_t len = 1;
    if (c >= 0xC2 && c <= 0xDF)
      len = 2;
    else if (c >= 0xE0 && c <= 0xEF)
      len = 3;
    else if (c >= 0xF0 && c <= 0xF4)
      len = 4;
    return len > back ? n - back : n;
  }
  // Reached for empty input, or when the last bytes looked at are all continuation bytes; there is
  // no started character to hold back.
  return n;
}

std::string utf8_text_from_bytes(std::string bytes) {
  // The unfinished tail is cut before the check, so a character still missing bytes is left out,
  // while damage elsewhere goes to lossy_utf8.
  bytes.resize(utf8_complete_prefix(bytes));
  if (!kavlo::is_valid_utf8(bytes)) return kavlo::lossy_utf8(bytes);
  return bytes;
}

kavlo::Result<std::string> detokenize_tokens(const llama_model* model, const std::vector<LlmToken>& tokens) {
  auto bytes = detokenize_bytes(model, tokens);
  if (!bytes) return kavlo::fail(std::move(bytes.error()));
  return utf8_text_from_bytes(std::move(*bytes));
}

std::string available_memory_mb_text() {
  uint64_t bytes = 0;
  std::ifstream meminfo("/proc/meminfo");
  for (std::string key; meminfo >> key;) {
    uint64_t kib = 0;
    // A line reads like "MemAvailable: 8388608 kB": the key, then the number, and the rest is
    // skipped. That example gives 8192 in the result.
    meminfo >> kib;
    if (key == "MemAvailable:") {
      bytes = kib * 1024;
      break;
    }
    meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  // Falls back to sysinfo when /proc/meminfo cannot be read or lacks the entry. Free memory leaves
  // out reclaimable cache, so this figure is usually lower.
  if (bytes == 0) {
    struct sysinfo si {};
    if (sysinfo(&si) == 0) bytes = static_cast<uint64_t>(si.freeram) * si.mem_unit;
  }
  if (bytes == 0) return "unknown";
  return std::to_string(bytes >> 20);
}

int32_t llm_decode(llama_context* ctx, const llama_batch& batch) {
  // On the process's compute thread, as the speech models compute, so that
  // the process keeps one OpenMP team (vx_common::run_team_computation);
  // -2 when the team's threads cannot be started.
  int32_t status = -2;
  // llama.cpp picks one of the two thread counts by the size of the batch, so the team is sized
  // for the larger. The lambda returns true whatever happens in the decode; its outcome travels in
  // status.
  if (!vx_common::run_team_computation(std::max(llama_n_threads(ctx), llama_n_threads_batch(ctx)),
                                       [&] { status = llama_decode(ctx, batch); return true; }))
    return -2;
  return status;
}

// Names the two statuses with a known cause; others, including the -2 from llm_decode, are
// reported by number.
kavlo::Error decode_error(int32_t status) {
  if (status == 1) return kavlo::Error("Decode Error 1: NoKvCacheSlot");
  if (status == -1) return kavlo::Error("Decode Error -1: n_tokens == 0");
  return kavlo::Error::fmt("Decode Error {}: unknown", status);
}

}  // namespace vantro::models::llm
