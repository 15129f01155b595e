// Retrieval GGUF files with seeded weights: small widths for the tests, the
// full audio tower for the smoke test and the benchmark.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "hr_internal.h"

namespace hr_test {

struct ModelSpec {
  hr::AudioDims audio{32, 4, 48, 11, 2, 1};
  int proj_dim = 24;
  int proj_hidden = 40;
  bool jina = false;  // jina_eurobert with byte-level BPE, else gemma3_embed with SentencePiece
  int text_layers = 6;
  int d_model = 32;
  int n_q_heads = 2;
  int n_kv_heads = 1;
  int head_dim = 16;
  int d_ff = 48;
  int dense_mid = 40;
  int max_tokens = 64;
  bool f16 = false;             // matrices (and FSMN kernels) in F16
  bool write_text_arch = true;  // leave hr.text_arch out when false
  std::string tokenizer_model;  // overrides tokenizer.ggml.model
  std::set<std::string> skip;   // keys and tensors left out
  std::vector<std::string> words = {"title", "none", "text", "task", "search", "result", "query",
                                    "Query", "Document", "kavlo", "vantro", "meeting", "notes"};
};

hr::AudioDims full_audio();

// UTF-8 of the byte-level BPE character of each byte.
std::vector<std::string> byte_level_chars();

// Writes the file; returns the number of tokens of the vocabulary.
size_t write_model(const ModelSpec& spec, const std::filesystem::path& path);

}  // namespace hr_test
