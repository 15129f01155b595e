// One OCR run: the image's feature rows, then register, start and
// end-of-image tokens as the prompt, one prefill pass, then greedy decoding
// one token at a time until the end-of-sequence token or the budget.
#include <algorithm>
#include <chrono>

#include "surya_internal.h"

namespace surya {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The first index of the largest value; 0 for no values.
int32_t argmax(const std::vector<float>& v) {
  if (v.empty()) return 0;
  return static_cast<int32_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string token_to_utf8(int32_t id, int32_t* pending) {
  std::string out;
  if (id < 0 || id > 0xFFFF) return out;  // special tokens carry no text
  if (id >= 0xD800 && id <= 0xDBFF) {
    *pending = id;
    return out;
  }
  if (id >= 0xDC00 && id <= 0xDFFF && *pending != 0) {
    append_utf8(out, 0x10000u + (static_cast<uint32_t>(*pending - 0xD800) << 10) + static_cast<uint32_t>(id - 0xDC00));
  } else {
    // A lone low surrogate keeps its own three-byte form.
    append_utf8(out, static_cast<uint32_t>(id));
  }
  *pending = 0;
  return out;
}

int token_budget(int prompt_len, int max_tokens, int max_ctx) {
  if (int64_t(prompt_len) + max_tokens > max_ctx) return max_ctx - prompt_len;
  return max_tokens;
}

std::string surya_ocr(SuryaModel& m, const float* pixels, int C, int H, int W, int max_tokens) {
  const auto t0 = Clock::now();
  const SuryaHParams& hp = m.hparams;
  const int a = hp.align();
  if (H < a || W < a || H % a != 0 || W % a != 0) {
    logger()->error("image {}x{} not aligned to {} (patch_size*merge_size)", W, H, a);
    return {};
  }
  if (C != 3) {
    logger()->error("image has {} channels, expected 3", C);
    return {};
  }
  std::string result;
  const int E = hp.hidden_size;
  // The prompt's length is known from the grid, so a prompt that cannot fit
  // is refused before the encoder runs.
  const int64_t n_img = int64_t(H / a) * (W / a);
  const int64_t prompt_len = n_img + hp.num_register_tokens + 2;
  const int budget =
      prompt_len > m.max_ctx ? 0 : token_budget(static_cast<int>(prompt_len), max_tokens, m.max_ctx);
  if (budget <= 0) {
    logger()->error("prefix ({}) exceeds KV cache capacity ({})", prompt_len, m.max_ctx);
  } else {
    max_tokens = budget;
    std::vector<float> prompt;
    if (encode_image(m, pixels, C, H, W, &prompt)) {
      const auto row = [&](int32_t id) { return m.tok_embed_f32.data() + static_cast<size_t>(id) * E; };
      prompt.reserve(static_cast<size_t>(prompt_len) * E);
      for (int i = 0; i < hp.num_register_tokens; ++i) prompt.insert(prompt.end(), row(hp.token_reg[i]), row(hp.token_reg[i]) + E);
      prompt.insert(prompt.end(), row(hp.token_bos_ocr_wb), row(hp.token_bos_ocr_wb) + E);
      prompt.insert(prompt.end(), row(hp.token_eoi), row(hp.token_eoi) + E);

      m.n_past = 0;
      ggml_backend_buffer_clear(m.kv_buf, 0);
      const auto t_prefill = Clock::now();
      bool ok = true;
      std::vector<float> logits = run_prefill(m, prompt.data(), static_cast<int>(prompt_len), 0, &ok);
      const double prefill_ms = ms_since(t_prefill);
      m.n_past = static_cast<int32_t>(prompt_len);
      int32_t token = argmax(logits);
      // A failed pass ends the run: its logits hold no token.
      if (ok && token != hp.token_eos) {
        int32_t pending = 0;
        result += token_to_utf8(token, &pending);
        int generated = 1;
        double decode_ms = 0;
        std::vector<float> emb(row(token), row(token) + E);
        for (int k = 1; k < max_tokens; ++k) {
          const auto t_step = Clock::now();
          logits = run_decode_step(m, emb.data(), &ok);
          decode_ms += ms_since(t_step);
          if (!ok) break;
          m.n_past += 1;
          token = argmax(logits);
          if (token == hp.token_eos) break;
          result += token_to_utf8(token, &pending);
          ++generated;
          std::copy(row(token), row(token) + E, emb.begin());
        }
        logger()->info("prefill: {:.1f} ms ({} tokens), decode: {:.1f} ms ({} tokens, {:.1f} ms/tok)", prefill_ms,
                       prompt_len, decode_ms, generated, decode_ms / generated);
      }
    }
  }
  logger()->info("total: {:.1f} ms", ms_since(t0));
  return result;
}

}  // namespace surya
