// Named entities of screen text, as hot words for recognition: the texts are
// trimmed, junk and duplicates dropped, Chinese/Japanese/Korean text word-
// segmented, all of them sent through the entity recogniser in one batch,
// and the entities cleaned (too short, generic words, duplicates, cap). It
// never fails: without a recogniser, or when the batch fails, it logs a
// warning and returns no entities.
//
//   auto r = run_ner_pipeline(texts, ner_labels(), 50);
//   for (const NerEntity& e : r.entities) use(e.text);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kavlo/base/error.hpp"

namespace vantro::screen {

inline constexpr const char* kNerTarget = "vantro_screen::ner";

// The ten labels given to the recogniser, in their fixed order.
const std::vector<std::string>& ner_labels();
// The built-in generic words never returned, lower case.
const std::vector<std::string_view>& ner_denylist();

struct NerEntity {
  std::string text;
  std::string label;
  float score = 0.0f;
  bool operator==(const NerEntity&) const = default;
};

struct NerPipelineResult {
  std::vector<NerEntity> entities;
  uint64_t cache_hits = 0;
  uint64_t cache_misses = 0;
};

// What the recogniser answers for one batch: one entity list per text.
struct NerBatchPrediction {
  std::vector<std::vector<NerEntity>> per_text;
  uint64_t cache_hits = 0, cache_misses = 0;
  uint64_t tokenize_us = 0, encoder_us = 0, span_us = 0, decode_us = 0, total_us = 0;
};

// A held reference to the recogniser (released when dropped).
class NerModel {
 public:
  virtual ~NerModel() = default;
  virtual kavlo::Result<NerBatchPrediction> predict(const std::vector<std::string>& texts,
                                                    const std::vector<std::string>& labels) = 0;
};
// Acquires the recogniser; fails once model shutdown has begun or when it
// cannot be loaded.
using NerModelSource = std::function<kavlo::Result<std::shared_ptr<NerModel>>()>;
// The process-wide recogniser (the runtime's GLiNER holder and its cache).
kavlo::Result<std::shared_ptr<NerModel>> global_ner_model();
// Test builds: replaces the process-wide recogniser (null: the real one).
void set_ner_model_source_for_testing(NerModelSource source);

NerPipelineResult run_ner_pipeline(std::vector<std::string> texts, const std::vector<std::string>& labels,
                                   size_t max_entities);
NerPipelineResult run_ner_pipeline(std::vector<std::string> texts, const std::vector<std::string>& labels,
                                   size_t max_entities, const NerModelSource& source);

// Helpers of the preparation, exposed for their tests.
bool is_cjk_char(char32_t c);
// The words of a text with CJK characters, joined by single spaces.
std::string segment_cjk_words(std::string_view text);
// Drops each U+0020 between two CJK characters.
std::string remove_segmentation_spaces(std::string_view text);

}  // namespace vantro::screen
