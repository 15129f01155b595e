// Text tokenizers carried inside recogniser model files.
//
// Parakeet-TDT files hold a serialised SentencePiece model under
// "tokenizer.spm.model_bytes" and the token list under "tokenizer.ggml.tokens";
// Qwen3-ASR files hold a tokenizer description (JSON, byte-level BPE) under
// "tokenizer.huggingface.json".
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavlo/base/error.hpp"
#include "kavlo/spm/processor.hpp"
#include "vantro/models/utils/bpe_tokenizer.hpp"

namespace vantro::models {

// A loaded SentencePiece model.
class SentencePieceTokenizer {
 public:
  // Loads a serialised model; error "sentencepiece load failed: {status}".
  static kavlo::Result<SentencePieceTokenizer> from_serialized(std::string_view model_bytes);
  SentencePieceTokenizer(SentencePieceTokenizer&&) noexcept;
  SentencePieceTokenizer& operator=(SentencePieceTokenizer&&) noexcept;
  ~SentencePieceTokenizer();

  // Error "sentencepiece encode failed: {status}".
  kavlo::Result<std::vector<std::string>> encode_pieces(std::string_view text) const;
  kavlo::Result<std::vector<int>> encode_ids(std::string_view text) const;
  // Error "sentencepiece decode failed: {status}".
  kavlo::Result<std::string> decode_ids(const std::vector<int>& ids) const;
  int piece_size() const;
  // Error "Out of range: Invalid id: N" outside [0, piece_size()).
  kavlo::Result<std::string> id_to_piece(int id) const;

 private:
  explicit SentencePieceTokenizer(kavlo::spm::Processor sp);
  kavlo::spm::Processor sp_;
};

// The bytes of "tokenizer.spm.model_bytes": a UINT8 array as it is, or a
// UINT32/INT32 array whose elements each give their lowest byte. Anything
// else: "GGUF missing tokenizer.spm.model_bytes". Reader errors pass through.
kavlo::Result<std::string> read_gguf_spm_model_bytes(const std::filesystem::path& path);

// The SentencePiece model of a Parakeet-TDT file.
kavlo::Result<SentencePieceTokenizer> load_gguf_sentencepiece(const std::filesystem::path& path);

// "tokenizer.ggml.tokens" as a list (index = token id). Anything but an array
// of strings: "GGUF missing tokenizer.ggml.tokens".
kavlo::Result<std::vector<std::string>> read_gguf_token_list(const std::filesystem::path& path);

// The BPE tokenizer of a Qwen3-ASR file, or none. Never fails: each outcome is
// logged at target vantro_models::asr::qwen3_asr (INFO when loaded, WARN when
// the key is missing, the JSON does not parse or the file cannot be read).
std::optional<BpeTokenizer> load_gguf_bpe_tokenizer(const std::filesystem::path& path);

}  // namespace vantro::models
