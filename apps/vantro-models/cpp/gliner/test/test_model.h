// GLiNER GGUF files with seeded weights, written by the tests (small widths)
// and the benchmark (full size), with a SentencePiece model trained here by
// spm_train.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace gliner_test {

struct ModelSpec {
  uint32_t layers = 2, d = 32, heads = 4, ffn = 48;
  uint32_t buckets = 8, max_rel = 32, max_pos = 128;
  uint32_t d_proj = 16, lstm_hidden = 8, max_width = 4;
  uint32_t span_inner = 24, prompt_inner = 24;
  float eps = 1e-7f;
  bool f16 = false;              // matrices in F16
  float label_scale = 2.5f;      // spread of the label MLP output (wider scores)
  std::vector<uint8_t> spm;      // serialized SentencePiece model
  int32_t pieces = 0;            // its piece count; the table has two rows more
  std::set<std::string> skip;    // keys and tensors left out
  std::map<std::string, uint32_t> u32_override;  // keys written with another value
  std::map<std::string, std::vector<uint8_t>> bytes_override;
  std::map<std::string, std::vector<int64_t>> shape_override;  // tensors of another shape
};

// Special ids of a test model: the marker tokens follow the pieces.
struct SpecialIds {
  int32_t cls = 1, text_sep = 2, pad = 0, unk = 0, ent = 0, sep = 0;
};
SpecialIds special_ids(int32_t pieces);

// Trains a SentencePiece model on a small English corpus into dir/m.model;
// returns its bytes (empty on failure).
std::vector<uint8_t> train_spm(const std::filesystem::path& dir, int vocab_size = 600);
int32_t spm_piece_count(const std::vector<uint8_t>& spm);

// Word characters: ASCII letters and digits, "_", Latin-1 letters, CJK
// ideographs; whitespace: ASCII blanks, U+00A0, U+3000.
std::vector<uint8_t> word_bitmap();
std::vector<uint8_t> ws_bitmap();

void write_model(const ModelSpec& spec, const std::filesystem::path& path);

}  // namespace gliner_test
