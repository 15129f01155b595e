/*
 * Checks version parsing, strict registry decoding, model path resolution and the list of required
 * models. The resolution tests share a fixture that clears the environment, writes small files
 * into a temporary directory and can point KAVLO_MODEL_REGISTRY_PATH at a registry.json built
 * there. They then vary the override variable and the registry entries and compare the resolved
 * path or the error. The last test changes the process-wide LLM profile and sets it to Quality
 * again at its end.
 */
#include "vantro/models/utils/model_catalog.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kavlo/testing/gguf_writer.hpp"
#include "scoped_env.hpp"
#include "vantro/models/utils/model_settings.hpp"

using namespace vantro::models;
namespace fs = std::filesystem;

namespace {

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller goes on to resolve it.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The arguments are pasted in without JSON escaping, so they must hold no quotes or backslashes.
std::string entry_json(const std::string& id, const std::string& version, const fs::path& file) {
  return "{\"modelId\":\"" + id + "\",\"version\":\"" + version + "\",\"filePath\":\"" + file.string() + "\"}";
}

class Resolve : public ::testing::Test {
 protected:
  // Variables already set in the developer's shell would otherwise decide the results. They are
  // cleared through env, which puts them back when the fixture is destroyed.
  void SetUp() override {
    for (const ModelCatalogEntry* e : {&catalog::kParakeetTdt, &catalog::kQwen3Asr, &catalog::kSortformer})
      env.unset(std::string(e->env_var));
    env.unset("KAVLO_MODEL_REGISTRY_PATH");
  }
  // The content is plain text, not a GGUF model: resolution accepts it, so these tests depend on
  // the file's presence and not on its format.
  fs::path file(const std::string& name) {
    fs::path p = dir / name;
    write_file(p, "model");
    return p;
  }
  // The extra text goes directly before the models member, so it must bring its own trailing
  // comma, as in "\"schema\":2,". Every call overwrites the same registry.json, which lets one
  // test step through several registries.
  void registry(const std::string& models_json, const std::string& extra = "") {
    write_file(dir / "registry.json", "{" + extra + "\"models\":[" + models_json + "]}");
    env.set("KAVLO_MODEL_REGISTRY_PATH", (dir / "registry.json").string());
  }
  // Members are destroyed in reverse order, so env restores the variables before the directory
  // they may point into goes away.
  kavlo::testing::TempDir dir;
  test_support::ScopedEnv env;
};

}  // namespace

// A version is exactly three numbers, each with at most one leading plus. Nothing is trimmed and
// no suffix is allowed.
TEST(ModelVersion, ParsesOnlyThreePlainComponents) {
  struct Case {
    const char* text;
    std::optional<ModelVersion> want;
  };
  // The two long numbers sit on either side of the 64-bit limit: 18446744073709551615 is
  // UINT64_MAX and parses, while one more gives nullopt instead of wrapping to 0.
  const std::initializer_list<Case> cases = {
      {"1.2.3", ModelVersion{1, 2, 3}},
      {"+1.+1.+0", ModelVersion{1, 1, 0}},
      {"0.0.0", ModelVersion{0, 0, 0}},
      {"18446744073709551615.0.1", ModelVersion{UINT64_MAX, 0, 1}},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"++1.2.3", std::nullopt},
      {"1.2.+", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ModelVersion::parse(c.text), c.want) << c.text;
  // Major outweighs the larger minor and patch of 1.9.9, and on the next line minor 3 outweighs
  // patch 5.
  EXPECT_LT(*ModelVersion::parse("1.9.9"), *ModelVersion::parse("2.0.0"));
  EXPECT_LT(*ModelVersion::parse("1.1.5"), *ModelVersion::parse("1.3.0"));
}

TEST(LocalModelRegistry, DecodesStrictly) {
  // The members "size" and "other" are unknown to the decoder and must not make it fail, nor may
  // the blank space put around the document below.
  const std::string ok = R"({"models":[{"modelId":"a","version":"1.0.0","filePath":" /x ","size":3}],"other":1})";
  auto r = parse_local_model_registry("\n " + ok + " \n");
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->models.size(), 1u);
  EXPECT_EQ(r->models[0].file_path, " /x ");  // not trimmed

  // One fault anywhere rejects the whole document; the decoder does not return the entries that
  // were well formed.
  const char* bad[] = {
      R"({"models":[{"modelId":"a","version":"1.0.0"}]})",                                       // no filePath
      R"({"models":[{"modelId":"a","modelId":"b","version":"1.0.0","filePath":"/x"}]})",         // twice
      R"({"models":[],"models":[]})",                                                            // twice
      R"({"models":[{"modelId":"a","version":1,"filePath":"/x"}]})",                             // not a string
      R"({"models":{}})",                                                                        // not an array
      R"({"other":[]})",                                                                         // no models
      R"({"models":[]} x)",                                                                      // trailing text
      R"([{"models":[]}])",                                                                      // not an object
      R"({"models":[1]})",                                                                       // entry not object
  };
  for (const char* text : bad) EXPECT_FALSE(parse_local_model_registry(text)) << text;

  // Ignored members may repeat, also inside nested values.
  EXPECT_TRUE(parse_local_model_registry(
      R"({"x":1,"x":2,"models":[{"modelId":"a","version":"1.0.0","filePath":"/x","n":{"m":1,"m":2}}]})"));
}

// The registry holds a usable entry for b, so a result of a shows that the override was preferred
// and not merely the only choice.
TEST_F(Resolve, EnvironmentOverrideIsTrimmedAndBeatsTheRegistry) {
  const fs::path a = file("a.gguf"), b = file("b.gguf");
  registry(entry_json("parakeet-tdt", "1.1.0", b));
  env.set("KAVLO_PARAKEET_MODEL_PATH", "  " + a.string() + " \t");
  EXPECT_EQ(resolve_model_path(catalog::kParakeetTdt), a.string());
}

// The four values are a directory, a path that does not exist, blank text and a byte that is not
// valid UTF-8. None of them is an error; each counts as no override.
TEST_F(Resolve, UnusableOverrideFallsThroughToTheRegistry) {
  const fs::path b = file("b.gguf");
  registry(entry_json("parakeet-tdt", "1.1.0", b));
  fs::create_directory(dir / "somedir");
  for (std::string v : {(dir / "somedir").string(), (dir / "missing.gguf").string(), std::string(" \t "),
                        std::string("\xFF")}) {
    env.set("KAVLO_PARAKEET_MODEL_PATH", v);
    EXPECT_EQ(resolve_model_path(catalog::kParakeetTdt), b.string()) << v;
  }
}

// The link is followed only to check the file: the returned path is the link itself, not its
// target.
TEST_F(Resolve, SymbolicLinkToAFileCounts) {
  const fs::path a = file("a.gguf");
  fs::create_symlink(a, dir / "link.gguf");
  env.set("KAVLO_PARAKEET_MODEL_PATH", (dir / "link.gguf").string());
  EXPECT_EQ(resolve_model_path(catalog::kParakeetTdt), (dir / "link.gguf").string());
}

TEST_F(Resolve, NothingConfiguredGivesTheNotFoundText) {
  auto r = resolve_model_path(catalog::kParakeetTdt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Parakeet model not found; set KAVLO_PARAKEET_MODEL_PATH or provide a registry entry");
  // The text above is the complete error; no underlying cause is chained to it.
  EXPECT_EQ(r.error().cause(), nullptr);
  // A registry path that leads nowhere, and below it a registry cut off in mid-array, also end in
  // an error result.
  env.set("KAVLO_MODEL_REGISTRY_PATH", (dir / "no-such-registry.json").string());
  EXPECT_FALSE(resolve_model_path(catalog::kParakeetTdt));
  write_file(dir / "broken.json", "{\"models\":[");
  env.set("KAVLO_MODEL_REGISTRY_PATH", (dir / "broken.json").string());
  EXPECT_FALSE(resolve_model_path(catalog::kParakeetTdt));
}

// The newest entry, 2.0.0, has another major version and is passed over, so 1.3.0 wins. The
// entries are not sorted, so their position cannot explain the result.
TEST_F(Resolve, RegistryPrefersTheNewestCompatibleVersion) {
  const fs::path a = file("a"), b = file("b"), c = file("c"), d = file("d");
  registry(entry_json("qwen3-asr", "1.1.0", a) + "," + entry_json("qwen3-asr", "1.3.0", b) + "," +
           entry_json("qwen3-asr", "2.0.0", c) + "," + entry_json("qwen3-asr", "1.1.5", d));
  EXPECT_EQ(resolve_model_path(catalog::kQwen3Asr), b.string());
  // With its file gone, 1.3.0 is no longer usable and the search goes on to the next best version:
  // 1.1.5 beats 1.1.0.
  fs::remove(b);
  EXPECT_EQ(resolve_model_path(catalog::kQwen3Asr), d.string());
}

// Each registry call below replaces the previous one, so every check sees only the entries written
// just before it.
TEST_F(Resolve, RegistryEntryRules) {
  const fs::path a = file("a"), e = file("e");
  // Equal versions: the later entry wins.
  registry(entry_json("qwen3-asr", "1.1.0", a) + "," + entry_json("qwen3-asr", "1.1.0", e));
  EXPECT_EQ(resolve_model_path(catalog::kQwen3Asr), e.string());
  // Unparsable versions are skipped; "+1.+1.+0" is 1.1.0.
  registry(entry_json("qwen3-asr", "1.1", e) + "," + entry_json("qwen3-asr", "1.1.0-rc1", e) + "," +
           entry_json("qwen3-asr", "+1.+1.+0", a));
  // Both entries with bad versions point to e, so getting a shows that they were skipped and the
  // third one was parsed.
  EXPECT_EQ(resolve_model_path(catalog::kQwen3Asr), a.string());
  // modelId is compared byte for byte.
  registry(entry_json("Qwen3-ASR", "1.1.0", a));
  EXPECT_FALSE(resolve_model_path(catalog::kQwen3Asr));
  // Extra members are fine; a missing filePath spoils the whole file.
  registry(entry_json("qwen3-asr", "1.1.0", a), "\"schema\":2,");
  EXPECT_EQ(resolve_model_path(catalog::kQwen3Asr), a.string());
  registry(entry_json("qwen3-asr", "1.1.0", a) + R"(,{"modelId":"sortformer","version":"1.1.0"})");
  EXPECT_FALSE(resolve_model_path(catalog::kQwen3Asr));
  // Below the catalog's minor/patch, or another major: skipped.
  registry(entry_json("sortformer", "1.0.9", a) + "," + entry_json("sortformer", "0.9.0", a));
  // 1.0.9 has the right major version, but its high patch number does not make up for the lower
  // minor; 0.9.0 already fails on the major.
  EXPECT_FALSE(resolve_model_path(catalog::kSortformer));
  // A registry path with blanks around it is trimmed.
  registry(entry_json("sortformer", "1.2.0", e));
  env.set("KAVLO_MODEL_REGISTRY_PATH", "  " + (dir / "registry.json").string() + "  ");
  EXPECT_EQ(resolve_model_path(catalog::kSortformer), e.string());
}

// The profile is process-wide, so it is set explicitly first and the outcome does not depend on
// which tests ran before.
TEST(ModelRequirements, FollowTheLocalLlmProfile) {
  set_local_llm_profile(LocalLlmProfile::Quality);
  auto q = model_requirements();
  const std::vector<ModelRequirement> want = {
      {"qwen3-asr", "1.1.0", ModelCategory::Voice},    {"sortformer", "1.1.0", ModelCategory::Voice},
      {"llm", "1.0.0", ModelCategory::Language},       {"gliner", "1.0.0", ModelCategory::Voice},
      {"hotword-retrieval", "2.0.0", ModelCategory::Voice}};
  // Vector equality also fixes the order of the requirements, which the index used further down
  // relies on.
  EXPECT_EQ(q, want);
  set_local_llm_profile(LocalLlmProfile::Efficient);
  auto e = model_requirements();
  ASSERT_EQ(e.size(), 5u);
  // The profile swaps the model in the language slot, index 2; the number of requirements stays
  // five.
  EXPECT_EQ(e[2].model_id, "llm-efficient");
  set_local_llm_profile(LocalLlmProfile::Quality);
}
