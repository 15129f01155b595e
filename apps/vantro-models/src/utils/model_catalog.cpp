/*
 * Turns a catalog entry into the path of a model file on disk, trying the entry's environment
 * variable first and then a JSON registry file named by another variable. The registry parser
 * reports what is wrong as an error, but the resolver drops it and treats a bad registry like an
 * absent one. A registry model qualifies only within the wanted major version and at or above the
 * wanted minor and patch. The requirement list follows the profile in the shared settings, so its
 * language model can change between calls.
 */
#include "vantro/models/utils/model_catalog.hpp"

#include "kavlo/base/decimal.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vantro/models/utils/model_settings.hpp"
#include "vantro/models/utils/text.hpp"

namespace vantro::models {
namespace {

bool is_regular_file(const std::string& path) {
  // The error code overload reports failure without throwing, so a path that is missing or cannot
  // be examined gives false.
  std::error_code ec;
  // status() follows symbolic links, so a link to a regular file counts.
  return std::filesystem::is_regular_file(std::filesystem::status(path, ec));
}

// Tracks where the parser is, so that a required member given twice can be
// seen (the JSON library itself keeps the last of duplicate keys).
class DuplicateMemberCheck {
 public:
  bool duplicate() const { return duplicate_; }

  // The parser calls this for each event. It returns true throughout because false would discard
  // the value just parsed, not stop the parse; a duplicate only sets the flag, which is read
  // afterwards.
  bool operator()(int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start: {
        Role role = Role::Other;
        // Only an object directly inside the models array is an entry. An object nested in an
        // entry gets Other, so a `version` repeated there is not flagged.
        if (frames_.empty())
          role = Role::Root;
        else if (!frames_.back().is_object && frames_.back().role == Role::Models)
          role = Role::Entry;
        frames_.push_back({role, true, {}, {}});
        break;
      }
      case E::array_start: {
        Role role = Role::Other;
        // The root frame's last_key is still the key whose value is opening here, which is how
        // this array is known to be `models`.
        if (!frames_.empty() && frames_.back().is_object && frames_.back().role == Role::Root &&
            frames_.back().last_key == "models")
          role = Role::Models;
        frames_.push_back({role, false, {}, {}});
        break;
      }
      case E::key: {
        if (frames_.empty()) break;
        Frame& f = frames_.back();
        f.last_key = parsed.get<std::string>();
        const bool required =
            (f.role == Role::Root && f.last_key == "models") ||
            (f.role == Role::Entry && (f.last_key == "modelId" || f.last_key == "version" || f.last_key == "filePath"));
        // For {"modelId":"a","modelId":"b"} in an entry, the first insert succeeds and the second
        // finds the name present, which sets the flag.
        if (required && !f.seen.insert(f.last_key).second) duplicate_ = true;
        break;
      }
      case E::object_end:
      case E::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case E::value:
        break;
    }
    return true;
  }

 private:
  enum class Role { Root, Models, Entry, Other };
  struct Frame {
    Role role;
    bool is_object;
    std::string last_key;
    std::set<std::string> seen;
  };
  // One frame for each open object or array, innermost last. Popping brings back the parent with
  // its own last_key and seen names.
  std::vector<Frame> frames_;
  bool duplicate_ = false;
};

kavlo::Result<std::string> string_member(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) return kavlo::failf("missing field `{}`", name);
  if (!it->is_string()) return kavlo::failf("field `{}` is not a string", name);
  return it->get<std::string>();
}

kavlo::Result<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kavlo::failf("cannot open {}", path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return kavlo::failf("cannot read {}", path);
  if (!kavlo::is_valid_utf8(text)) return kavlo::fail("registry file is not valid UTF-8");
  return text;
}

std::optional<std::string> resolve_from_registry(const ModelCatalogEntry& entry) {
  auto registry_path = env_text("KAVLO_MODEL_REGISTRY_PATH");
  if (!registry_path) return std::nullopt;
  auto text = read_text_file(*registry_path);
  if (!text) return std::nullopt;
  auto registry = parse_local_model_registry(*text);
  if (!registry) return std::nullopt;

  // The catalog versions always parse.
  const ModelVersion wanted = *ModelVersion::parse(entry.version);
  const LocalModelEntry* best = nullptr;
  ModelVersion best_version;
  for (const LocalModelEntry& m : registry->models) {
    if (m.model_id != entry.model_id) continue;
    auto v = ModelVersion::parse(m.version);
    if (!v || v->major != wanted.major) continue;
    // With 1.2.3 wanted, 1.2.2 is dropped while 1.2.3 and 1.10.0 pass, since the parts compare as
    // numbers. 2.0.0 has already failed the major check.
    if (std::tie(v->minor, v->patch) < std::tie(wanted.minor, wanted.patch)) continue;
    if (!is_regular_file(m.file_path)) continue;
    // Among equal versions the later entry wins.
    if (best == nullptr || *v >= best_version) {
      best = &m;
      best_version = *v;
    }
  }
  // A file that vanished since the loop checked it counts as not found, with no return to the next
  // best entry. The path is returned by value because best points into the local registry.
  if (best == nullptr || !is_regular_file(best->file_path)) return std::nullopt;
  return best->file_path;
}

}  // namespace

std::string_view model_category_name(ModelCategory c) { return c == ModelCategory::Language ? "language" : "voice"; }

std::optional<ModelVersion> ModelVersion::parse(std::string_view text) {
  std::optional<uint64_t> parts[3];
  // The first two rounds cut at a dot and the last takes all that is left. "1.2" fails in the
  // second round for want of a dot, and "1.2.3" gives 1, 2 and 3.
  for (int i = 0; i < 3; ++i) {
    const size_t dot = text.find('.');
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    std::string_view part = i < 2 ? text.substr(0, dot) : text;
    parts[i] = kavlo::parse_unsigned_decimal(part);
    if (!parts[i]) return std::nullopt;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return ModelVersion{*parts[0], *parts[1], *parts[2]};
}

kavlo::Result<LocalModelRegistry> parse_local_model_registry(std::string_view json_text) {
  DuplicateMemberCheck check;
  nlohmann::json root;
  try {
    // The parser takes its callback by value, so without std::ref it would set the flag on a copy
    // and duplicates would go unseen here.
    root = nlohmann::json::parse(json_text.begin(), json_text.end(), std::ref(check));
  } catch (const nlohmann::json::exception& e) {
    return kavlo::fail(e.what());
  }
  if (check.duplicate()) return kavlo::fail("duplicate field in model registry");
  if (!root.is_object()) return kavlo::fail("model registry is not an object");
  auto models = root.find("models");
  if (models == root.end()) return kavlo::fail("missing field `models`");
  if (!models->is_array()) return kavlo::fail("field `models` is not an array");

  LocalModelRegistry out;
  out.models.reserve(models->size());
  // One bad entry fails the whole registry. Version text is not parsed here; the resolver later
  // skips an entry whose version does not parse.
  for (const auto& item : *models) {
    if (!item.is_object()) return kavlo::fail("model registry entry is not an object");
    LocalModelEntry e;
    auto id = string_member(item, "modelId");
    if (!id) return kavlo::fail(id.error());
    auto version = string_member(item, "version");
    if (!version) return kavlo::fail(version.error());
    auto path = string_member(item, "filePath");
    if (!path) return kavlo::fail(path.error());
    out.models.push_back({std::move(*id), std::move(*version), std::move(*path)});
  }
  return out;
}

kavlo::Result<std::string> resolve_model_path(const ModelCatalogEntry& entry) {
  const std::string env_var(entry.env_var);
  if (auto value = env_utf8(env_var.c_str())) {
    const std::string trimmed(kavlo::trim_unicode_space(*value));
    // A variable that is blank or does not name a regular file falls through to the registry
    // instead of failing.
    if (!trimmed.empty() && is_regular_file(trimmed)) return trimmed;
  }
  if (auto path = resolve_from_registry(entry)) return *path;
  return kavlo::failf("{} model not found; set {} or provide a registry entry", entry.display_name, entry.env_var);
}

std::vector<ModelRequirement> model_requirements() {
  const LocalLlmProfile profile = read_model_settings([](const ModelSettings& s) { return s.local_llm_profile; });
  // This choice must match the one in resolve_from_settings, or the listed language model would
  // differ from the one that gets loaded.
  const ModelCatalogEntry& llm = profile == LocalLlmProfile::Efficient ? catalog::kLlmEfficient : catalog::kLlm;
  std::vector<ModelRequirement> out;
  for (const ModelCatalogEntry* e :
       {&catalog::kQwen3Asr, &catalog::kSortformer, &llm, &catalog::kGliner, &catalog::kHotwordRetrieval})
    out.push_back({std::string(e->model_id), std::string(e->version), e->category});
  return out;
}

}  // namespace vantro::models
