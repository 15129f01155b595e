// The catalog of model files that are not carried inside the addon, the
// local model registry file, and the resolution of a catalog entry into the
// path of an installed model file.
//
// resolve_model_path looks first at the entry's environment variable, then at
// the registry named by KAVLO_MODEL_REGISTRY_PATH; it keeps no state and logs
// nothing, so every call sees the current environment and file system.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavlo/base/error.hpp"

namespace vantro::models {

enum class ModelCategory { Voice, Language };

// "voice" or "language".
std::string_view model_category_name(ModelCategory c);

struct ModelCatalogEntry {
  std::string_view model_id;      // compared byte for byte with "modelId"
  std::string_view version;       // lowest accepted version, MAJOR.MINOR.PATCH
  std::string_view env_var;       // variable that may name the file
  std::string_view display_name;  // used in the not-found message only
  ModelCategory category;
};

namespace catalog {
inline constexpr ModelCatalogEntry kParakeetTdt{"parakeet-tdt", "1.1.0", "KAVLO_PARAKEET_MODEL_PATH", "Parakeet",
                                                ModelCategory::Voice};
inline constexpr ModelCatalogEntry kQwen3Asr{"qwen3-asr", "1.1.0", "KAVLO_QWEN3_ASR_MODEL_PATH", "Qwen3 ASR",
                                             ModelCategory::Voice};
inline constexpr ModelCatalogEntry kLangId{"lang-id", "2.0.0", "KAVLO_LANG_ID_MODEL_PATH", "lang-id GGUF",
                                           ModelCategory::Voice};
inline constexpr ModelCatalogEntry kSortformer{"sortformer", "1.1.0", "KAVLO_SORTFORMER_MODEL_PATH",
                                               "Sortformer GGUF", ModelCategory::Voice};
inline constexpr ModelCatalogEntry kGliner{"gliner", "1.0.0", "KAVLO_GLINER_MODEL_PATH", "GLiNER NER",
                                           ModelCategory::Voice};
inline constexpr ModelCatalogEntry kHotwordRetrieval{"hotword-retrieval", "2.0.0",
                                                     "KAVLO_HOTWORD_RETRIEVAL_MODEL_PATH", "Hotword Retrieval",
                                                     ModelCategory::Voice};
inline constexpr ModelCatalogEntry kDeim{"deim", "1.0.0", "KAVLO_DEIM_MODEL_PATH", "DEIM", ModelCategory::Voice};
inline constexpr ModelCatalogEntry kSurya{"surya", "1.0.0", "KAVLO_SURYA_MODEL_PATH", "Surya OCR",
                                          ModelCategory::Voice};
inline constexpr ModelCatalogEntry kLlm{"llm", "1.0.0", "KAVLO_LLM_MODEL_PATH", "LLM", ModelCategory::Language};
inline constexpr ModelCatalogEntry kLlmEfficient{"llm-efficient", "1.0.0", "KAVLO_LLM_MODEL_PATH", "Efficient LLM",
                                                 ModelCategory::Language};
}  // namespace catalog

// A MAJOR.MINOR.PATCH version: exactly three non-empty runs of decimal
// digits, each optionally preceded by one "+", each fitting in 64 bits.
struct ModelVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;

  static std::optional<ModelVersion> parse(std::string_view text);
  auto operator<=>(const ModelVersion&) const = default;
};

// One installed model file of the registry.
struct LocalModelEntry {
  std::string model_id;   // "modelId"
  std::string version;    // "version"
  std::string file_path;  // "filePath", used exactly as written
};

// The registry file: {"models": [LocalModelEntry...]}.
struct LocalModelRegistry {
  std::vector<LocalModelEntry> models;
};

// Decodes a registry file. Every member of an entry and "models" itself are
// required; a required member given twice, a member of the wrong type,
// anything after the object, or text that is not JSON is an error. Members
// with other names are ignored.
kavlo::Result<LocalModelRegistry> parse_local_model_registry(std::string_view json_text);

// The path of an existing regular file for `entry`, or the error
// "{display_name} model not found; set {env_var} or provide a registry entry".
kavlo::Result<std::string> resolve_model_path(const ModelCatalogEntry& entry);

struct ModelRequirement {
  std::string model_id;
  std::string min_version;
  ModelCategory category;
  bool operator==(const ModelRequirement&) const = default;
};

// The models the front end must have installed, in display order; the LLM
// row follows the current local LLM profile of the model settings.
std::vector<ModelRequirement> model_requirements();

}  // namespace vantro::models
