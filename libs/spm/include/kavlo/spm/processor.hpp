// A SentencePiece model, run by libkavlo_spm (see bridge.h for why it is a
// library of its own). The library is looked for next to the program or
// module that holds this code; test programs also find it in the build tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kavlo/base/error.hpp"

struct kavlo_spm_model;

namespace kavlo::spm {

class Processor {
 public:
  // Errors carry the library's status text ("Internal: ..."), or
  // "sentencepiece library unavailable: ..." when libkavlo_spm cannot be loaded.
  static Result<Processor> load(std::string_view serialized_model);

  Processor(Processor&& other) noexcept;
  Processor& operator=(Processor&& other) noexcept;
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;
  ~Processor();

  Result<std::vector<int>> encode_ids(std::string_view text) const;
  Result<std::vector<std::string>> encode_pieces(std::string_view text) const;
  Result<std::string> decode_ids(const std::vector<int>& ids) const;
  // Error "Out of range: Invalid id: N" outside [0, piece_size()).
  Result<std::string> id_to_piece(int id) const;
  int piece_size() const;

 private:
  explicit Processor(kavlo_spm_model* model) : model_(model) {}
  kavlo_spm_model* model_ = nullptr;
};

}  // namespace kavlo::spm
