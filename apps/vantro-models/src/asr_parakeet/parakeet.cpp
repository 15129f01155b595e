/*
 * Loads a speech model from a GGUF file, with the encoder and decoder devices taken from the
 * environment, and turns 16 kHz float samples into text. One process-wide holder loads the runtime
 * through the same path as a direct initialisation. A caller passes the runtime's context and
 * tokenizer to the transcription functions, which fetch token ids from the pkt C library and
 * decode them. Hot words become a library boost object that is built once and cached in the
 * caller's set. Failures travel up as results, each layer adding its context in front.
 */
#include "vantro/models/asr/parakeet.hpp"

#include <cctype>
#include <charconv>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "vantro/models/utils/model_catalog.hpp"
#include "vantro/models/utils/text.hpp"

namespace vantro::models {
namespace {

constexpr const char* kTarget = "vantro_models::asr::parakeet";

// Touches only A to Z, so the result doesn't depend on the locale and the bytes of multi-byte
// UTF-8 characters pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A signed 32-bit decimal with an optional leading sign, nothing else.
kavlo::Result<int32_t> parse_i32(std::string_view s) {
  if (s.empty()) return kavlo::fail("cannot parse integer from empty string");
  size_t start = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    start = 1;
  }
  // A lone "+" or "-" would otherwise pass the digit loop and parse as 0.
  if (start == s.size()) return kavlo::fail("invalid digit found in string");
  // All digits are checked before any is summed, so "99999999999x" reports an invalid digit and
  // not an overflow.
  for (size_t i = start; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return kavlo::fail("invalid digit found in string");
  int64_t v = 0;
  for (size_t i = start; i < s.size(); ++i) {
    v = v * 10 + (s[i] - '0');
    // The bound is 2147483648, the magnitude of INT32_MIN, so "-2147483648" still parses. Testing
    // after each digit also keeps the 64-bit sum from overflowing on long input.
    if (v > static_cast<int64_t>(INT32_MAX) + 1)
      return kavlo::fail(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  }
  if (negative) v = -v;
  // Only a positive 2147483648 gets this far and fails; the loop lets it through for the sake of
  // the negative case.
  if (v > INT32_MAX) return kavlo::fail("number too large to fit in target type");
  return static_cast<int32_t>(v);
}

// Reads the library's latest error, so it belongs directly after the call that failed, before
// another library call can replace the text.
std::string pkt_error_or(const char* fallback) {
  auto e = parakeet_last_error();
  return e ? *e : std::string(fallback);
}

// Path and device settings are resolved first, so a bad setting fails before pkt_init runs.
// Without settings the encoder goes to GPU 0 and the decoder to the CPU.
kavlo::Result<std::unique_ptr<ParakeetRuntime>> load() {
  auto path = resolve_model_path(catalog::kParakeetTdt);
  if (!path) return kavlo::fail(std::move(path.error()).context("resolve Parakeet model (.gguf) path"));
  auto encoder = parakeet_device_config_from_env("ENCODER", ParakeetDevice::gpu(0));
  if (!encoder) return kavlo::fail(std::move(encoder.error()));
  auto decoder = parakeet_device_config_from_env("DECODER", ParakeetDevice::cpu());
  if (!decoder) return kavlo::fail(std::move(decoder.error()));
  KLOG_INFO(kTarget, "Initializing Parakeet runtime",
            {{"model_path", *path}, {"encoder_device", encoder->to_string()},
             {"decoder_device", decoder->to_string()}});

  // A lambda, so that each early return inside it gets the same "from gguf" context in one place
  // below.
  auto from_gguf = [&]() -> kavlo::Result<std::unique_ptr<ParakeetRuntime>> {
    // The path reaches the library as a C string, which an embedded null would cut short.
    if (path->find('\0') != std::string::npos) return kavlo::fail("parakeet model_path contains null");
    auto rt = std::make_unique<ParakeetRuntime>();
    // cfg borrows the characters of path, which must stay unchanged until pkt_init returns.
    const pkt_config cfg = parakeet_pkt_config(path->c_str(), *encoder, *decoder);
    rt->context = pkt_init(&cfg);
    if (!rt->context) return kavlo::failf("pkt_init returned null: {}", pkt_error_or("<unavailable>"));
    // From here on a failure frees the context with the record.
    auto tokenizer = load_gguf_sentencepiece(*path);
    if (!tokenizer) return kavlo::fail(std::move(tokenizer.error()));
    rt->tokenizer = std::make_unique<SentencePieceTokenizer>(std::move(*tokenizer));
    auto tokens = read_gguf_token_list(*path);
    if (!tokens) return kavlo::fail(std::move(tokens.error()));
    rt->tokens = std::move(*tokens);
    return rt;
  };
  auto rt = from_gguf();
  if (!rt) return kavlo::fail(std::move(rt.error()).context("initialize Parakeet runtime from gguf"));
  KLOG_INFO(kTarget, "Initialized Parakeet runtime", {{"model_path", *path}});
  return rt;
}

// Trims and encodes each phrase, skipping those that are blank or give no ids. A phrase that fails
// to encode fails the whole set, and so does a set with nothing left.
kavlo::Result<std::shared_ptr<const pkt_hotword_boost>> build_boost(const ParakeetHotwords& set,
                                                                    const ParakeetRuntime& rt) {
  std::vector<std::vector<int32_t>> lists;
  for (const std::string& phrase : set.words) {
    const std::string_view trimmed = kavlo::trim_unicode_space(phrase);
    if (trimmed.empty()) continue;
    auto ids = rt.tokenizer->encode_ids(trimmed);
    if (!ids) return kavlo::fail(std::move(ids.error()));
    if (ids->empty()) continue;
    lists.emplace_back(ids->begin(), ids->end());
  }
  if (lists.empty()) return kavlo::fail("no valid hotword phrases to build");
  if (lists.size() > static_cast<size_t>(INT32_MAX)) return kavlo::fail("too many hotwords");
  // The pointers refer to the buffers inside lists, so lists must not change until the library
  // call is done.
  std::vector<const int32_t*> ptrs;
  std::vector<int32_t> lengths;
  ptrs.reserve(lists.size());
  lengths.reserve(lists.size());
  for (const auto& l : lists) {
    ptrs.push_back(l.data());
    lengths.push_back(static_cast<int32_t>(l.size()));
  }
  pkt_hotword_boost* boost = pkt_build_hotword_boost(rt.context, ptrs.data(), lengths.data(),
                                                     static_cast<int32_t>(lists.size()), &set.boost_params);
  if (!boost) return kavlo::failf("pkt_build_hotword_boost failed: {}", pkt_error_or("unknown"));
  // The last owner frees the boost through the library. Callers share it as const, hence the cast
  // for the free function.
  return std::shared_ptr<const pkt_hotword_boost>(
      boost, [](const pkt_hotword_boost* b) { pkt_free_hotword_boost(const_cast<pkt_hotword_boost*>(b)); });
}

}  // namespace

// Doubled braces are fmt's escape for literal ones: index 3 prints as "Gpu { device_idx: 3 }".
std::string ParakeetDevice::to_string() const {
  return kind == Kind::Cpu ? std::string("Cpu") : fmt::format("Gpu {{ device_idx: {} }}", device_idx);
}

// The device value is trimmed and lower-cased but the index is parsed as it stands: " GPU " is
// accepted, the index " 1" is not. The fallback applies only when the device variable gives no
// value; "gpu" without an index means GPU 0, whatever the fallback holds.
kavlo::Result<ParakeetDevice> parakeet_device_config_from_env(std::string_view role, ParakeetDevice fallback) {
  const std::string name = fmt::format("KAVLO_PARAKEET_{}_DEVICE", role);
  const auto raw = env_utf8(name.c_str());
  if (!raw) return fallback;
  const std::string value = ascii_lower(kavlo::trim_unicode_space(*raw));
  if (value == "cpu") return ParakeetDevice::cpu();
  if (value != "gpu") return kavlo::failf("invalid {}: expected cpu or gpu, got {}", name, *raw);
  const std::string idx_name = fmt::format("KAVLO_PARAKEET_{}_GPU_DEVICE_IDX", role);
  const auto idx = env_utf8(idx_name.c_str());
  if (!idx) return ParakeetDevice::gpu(0);
  auto parsed = parse_i32(*idx);
  if (!parsed) return kavlo::failf("invalid {}: {}", idx_name, parsed.error().message());
  return ParakeetDevice::gpu(*parsed);
}

// Fills the struct by position: path, then flag and index for the encoder, then for the decoder. A
// CPU device always gets index 0. The path is borrowed, not copied.
pkt_config parakeet_pkt_config(const char* model_path, ParakeetDevice encoder, ParakeetDevice decoder) {
  const bool enc_gpu = encoder.kind == ParakeetDevice::Kind::Gpu;
  const bool dec_gpu = decoder.kind == ParakeetDevice::Kind::Gpu;
  return pkt_config{model_path, enc_gpu ? 1 : 0, enc_gpu ? encoder.device_idx : 0, dec_gpu ? 1 : 0,
                    dec_gpu ? decoder.device_idx : 0};
}

// Also runs for a record dropped halfway through loading, when the tokenizer or tokens may not be
// set yet.
ParakeetRuntime::~ParakeetRuntime() {
  pkt_free(context);
  context = nullptr;
  tokenizer.reset();
  tokens.clear();
}

kavlo::Result<std::unique_ptr<ParakeetRuntime>> init_parakeet_runtime() {
  auto rt = load();
  if (!rt) return kavlo::fail(std::move(rt.error()).context("load Parakeet"));
  return rt;
}

// The local static is constructed on first use, and the language guarantees that concurrent first
// calls construct it once.
GlobalModel<ParakeetRuntime>& parakeet_holder() {
  static GlobalModel<ParakeetRuntime> holder(ShutdownStep::Parakeet, [] { return init_parakeet_runtime(); });
  return holder;
}

kavlo::Result<ModelGuard<ParakeetRuntime>> global_parakeet_model() { return parakeet_holder().get(); }

// Null means "transcribe without a boost" and covers both an empty set and a failed build. A
// failure isn't cached, so the next call tries and warns again. A cached boost is returned without
// comparing words or parameters, so changing those has no effect while it is held.
std::shared_ptr<const pkt_hotword_boost> parakeet_hotword_boost(ParakeetHotwords& set, const ParakeetRuntime& rt) {
  if (set.words.empty()) return nullptr;
  // Held across the build, so a second caller waits and then finds the first one's boost.
  std::lock_guard<std::mutex> lk(set.lock);
  if (set.cached_boost) return set.cached_boost;
  auto built = build_boost(set, rt);
  if (!built) {
    KLOG_WARN(kTarget, fmt::format("failed to build hotword trie: {}", built.error().display()));
    return nullptr;
  }
  set.cached_boost = std::move(*built);
  return set.cached_boost;
}

kavlo::Result<std::string> parakeet_transcribe(pkt_context* context, const SentencePieceTokenizer& tokenizer,
                                               const float* pcm, size_t n_samples,
                                               const pkt_hotword_boost* boost) {
  // Answered before the context is used, so even a null context gives the empty text here.
  if (n_samples == 0) return std::string();
  if (n_samples > static_cast<size_t>(INT32_MAX)) return kavlo::fail("pcm length does not fit i32");
  pkt_result result{nullptr, 0};
  const int32_t status = pkt_transcribe_pcm_f32_with_hotwords(context, pcm, static_cast<int32_t>(n_samples), 16000,
                                                              boost, &result);
  if (status != 0) return kavlo::failf("pkt_transcribe_pcm_f32_with_hotwords failed: {}", pkt_error_or("unknown"));
  // Success without tokens is a normal outcome, such as audio in which nothing was recognised, and
  // not an error.
  if (!result.tokens || result.n_tokens < 1) {
    pkt_free_result(&result);
    return std::string();
  }
  // The ids are copied out first because the token array belongs to the result being freed.
  const std::vector<int> ids(result.tokens, result.tokens + result.n_tokens);
  pkt_free_result(&result);
  return tokenizer.decode_ids(ids);
}

// Entry i of the output is the text of slice i. The batch succeeds or fails as a whole: one failed
// decoding discards the other texts.
kavlo::Result<std::vector<std::string>> parakeet_transcribe_batch(pkt_context* context,
                                                                  const SentencePieceTokenizer& tokenizer,
                                                                  const std::vector<std::span<const float>>& slices,
                                                                  const pkt_hotword_boost* boost) {
  if (slices.empty()) return std::vector<std::string>{};
  if (slices.size() > static_cast<size_t>(INT32_MAX)) return kavlo::fail("batch_size does not fit i32");
  std::vector<const float*> pcm(slices.size());
  std::vector<int32_t> lengths(slices.size());
  for (size_t i = 0; i < slices.size(); ++i) {
    if (slices[i].size() > static_cast<size_t>(INT32_MAX)) return kavlo::fail("sample count does not fit i32");
    pcm[i] = slices[i].data();
    lengths[i] = static_cast<int32_t>(slices[i].size());
  }
  // The same boost for every waveform: one entry per slice.
  std::vector<const pkt_hotword_boost*> boosts(slices.size(), boost);
  // Starting from null results leaves the loop below something defined to free even when the call
  // fails.
  std::vector<pkt_result> results(slices.size(), pkt_result{nullptr, 0});
  const int32_t status = pkt_transcribe_pcm_f32_batch_with_hotwords(
      context, pcm.data(), lengths.data(), static_cast<int32_t>(slices.size()), 16000, boosts.data(), results.data());
  std::vector<std::string> out;
  std::optional<kavlo::Error> failure;
  // Kept and not returned yet, since the results still have to be freed; the message is taken
  // before those calls.
  if (status != 0)
    failure = kavlo::Error(fmt::format("pkt_transcribe_pcm_f32_batch_with_hotwords failed: {}", pkt_error_or("unknown")));
  // Visits each result even after a failure, because each must be freed. Only the first error is
  // kept, and decoding stops with it.
  for (auto& r : results) {
    if (!failure && r.tokens && r.n_tokens > 0) {
      auto text = tokenizer.decode_ids(std::vector<int>(r.tokens, r.tokens + r.n_tokens));
      if (text)
        out.push_back(std::move(*text));
      else
        failure = std::move(text.error());
    } else if (!failure) {
      // An empty text holds the slice's place: if only the middle one of three has no tokens, the
      // output is still three long.
      out.emplace_back();
    }
    pkt_free_result(&r);
  }
  if (failure) return kavlo::fail(std::move(*failure));
  return out;
}

std::optional<std::string> parakeet_last_error() {
  const char* e = pkt_last_error();
  if (!e) return std::nullopt;
  return kavlo::lossy_utf8(e);
}

}  // namespace vantro::models
