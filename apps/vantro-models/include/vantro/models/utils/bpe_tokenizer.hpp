// Byte-level BPE tokenizer built from a tokenizer description in the JSON
// layout of Hugging Face "tokenizer.json" files (as embedded in Qwen3-ASR
// model files under "tokenizer.huggingface.json").
//
// No packaged library reads that layout, so this is our own. It covers what
// byte-level BPE models use: added tokens matched literally before anything
// else; the normalizers NFC, NFD, NFKC, NFKD, Lowercase and Sequence; the
// pre-tokenizers Split (regex or literal pattern), ByteLevel, Digits and
// Sequence; the BPE model with merges in either of their two encodings;
// and the ByteLevel decoder. Anything else is refused at parse time with a
// message that names it, so a model we cannot tokenize faithfully never
// loads silently.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavlo/base/error.hpp"

namespace vantro::models {

class BpeTokenizer {
 public:
  // Parses the JSON description; the error text says what is wrong.
  static kavlo::Result<BpeTokenizer> from_json(std::string_view json_text);

  BpeTokenizer(BpeTokenizer&&) noexcept;
  BpeTokenizer& operator=(BpeTokenizer&&) noexcept;
  ~BpeTokenizer();

  // Token ids of `text`. Added tokens in the text map to their ids.
  kavlo::Result<std::vector<int32_t>> encode(std::string_view text) const;
  // Text of `ids`; with skip_special, added tokens marked special are left out.
  kavlo::Result<std::string> decode(const std::vector<int32_t>& ids, bool skip_special = false) const;

  std::optional<int32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(int32_t id) const;
  // Largest id + 1 over the vocabulary and the added tokens.
  size_t vocab_size() const;

 private:
  struct Impl;
  explicit BpeTokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantro::models
