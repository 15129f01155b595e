/*
 * Checks how environment variables become a ModelSettings record and how such a record becomes a
 * local LLM configuration. The first test covers defaults and rejected values, the second passes
 * settings of its own to resolve_local_llm_config, and the third works on the process-wide record
 * through its setters. ScopedEnv restores the variables, but the process-wide switches have to be
 * set back by the test itself.
 */
#include "vantro/models/utils/model_settings.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "kavlo/testing/gguf_writer.hpp"
#include "scoped_env.hpp"

using namespace vantro::models;
namespace fs = std::filesystem;

TEST(ModelSettings, EnvironmentTable) {
  test_support::ScopedEnv env;
  for (const char* v : {"KAVLO_LLM_MODEL_PATH", "KAVLO_LLM_N_CTX", "KAVLO_LLM_N_THREADS", "KAVLO_LLM_N_GPU_LAYERS",
                        "KAVLO_LLM_MAX_TOKENS"})
    env.unset(v);
  // Loaded while the five variables are unset, so the values expected below are the defaults.
  ModelSettings d = load_model_env_config();
  EXPECT_EQ(d.llm_model_path, std::nullopt);
  EXPECT_EQ(d.llm_n_ctx, 32768u);
  EXPECT_EQ(d.llm_n_threads, 16);
  EXPECT_EQ(d.llm_n_gpu_layers, 999u);
  EXPECT_EQ(d.llm_max_tokens, 4096u);
  EXPECT_EQ(d.local_llm_profile, LocalLlmProfile::Quality);
  EXPECT_TRUE(d.local_llm_enabled);
  EXPECT_EQ(d.api_model, std::nullopt);

  struct Case {
    const char* value;
    uint32_t n_ctx;
  };
  // A rejected number gives the default 32768 and is never clamped: 99999999999 does not fit 32
  // bits and is treated like "8k" or an empty value. Blanks around the number and one leading plus
  // are accepted.
  for (const Case& c : std::initializer_list<Case>{
           {" 8192 ", 8192}, {"8k", 32768}, {"-1", 32768}, {"99999999999", 32768}, {"+4096", 4096}, {"", 32768}}) {
    env.set("KAVLO_LLM_N_CTX", c.value);
    EXPECT_EQ(load_model_env_config().llm_n_ctx, c.n_ctx) << c.value;
  }
  // The thread count has a signed limit: 3000000000 would fit an unsigned 32-bit number but is
  // above 2147483647, so the default 16 stays. The next value is the largest one accepted.
  env.set("KAVLO_LLM_N_THREADS", "3000000000");
  EXPECT_EQ(load_model_env_config().llm_n_threads, 16);
  env.set("KAVLO_LLM_N_THREADS", "2147483647");
  EXPECT_EQ(load_model_env_config().llm_n_threads, 2147483647);
  // Zero is a real setting and must not be mistaken for an unset variable, which would give 999.
  env.set("KAVLO_LLM_N_GPU_LAYERS", "0");
  EXPECT_EQ(load_model_env_config().llm_n_gpu_layers, 0u);
  env.set("KAVLO_LLM_MODEL_PATH", "  /models/x.gguf ");
  EXPECT_EQ(load_model_env_config().llm_model_path, "/models/x.gguf");
  // A blank path counts as unset, so no empty path reaches the resolver.
  env.set("KAVLO_LLM_MODEL_PATH", "   ");
  EXPECT_EQ(load_model_env_config().llm_model_path, std::nullopt);
}

TEST(LocalLlmConfig, ResolvesFromSettings) {
  kavlo::testing::TempDir dir;
  test_support::ScopedEnv env;
  env.unset("KAVLO_LLM_MODEL_PATH").unset("KAVLO_MODEL_REGISTRY_PATH");

  // An explicit path is taken as it is when it cannot be canonicalised.
  ModelSettings s;
  s.llm_model_path = (dir / "missing.gguf").string();
  s.llm_n_ctx = 1024;
  s.llm_n_threads = 3;
  s.llm_n_gpu_layers = 0;
  s.llm_max_tokens = 77;
  auto c = resolve_local_llm_config(s);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->model_path, (dir / "missing.gguf").string());
  EXPECT_EQ(c->n_ctx, 1024u);
  EXPECT_EQ(c->n_threads, 3);
  EXPECT_EQ(c->n_gpu_layers, 0u);
  EXPECT_EQ(c->max_tokens, 77u);
  EXPECT_EQ(c->n_seq_max, 1u);

  // An existing file through a symbolic link comes back canonical.
  std::ofstream(dir / "real.gguf") << "x";
  fs::create_symlink(dir / "real.gguf", dir / "link.gguf");
  s.llm_model_path = (dir / "link.gguf").string();
  // The expected path is canonicalised too, because the temporary directory may itself lie behind
  // a symbolic link.
  EXPECT_EQ(resolve_local_llm_config(s)->model_path, fs::canonical(dir / "real.gguf").string());

  // Disabled: nothing is resolved.
  s.local_llm_enabled = false;
  // The path set above is still valid, so the switch is what stops the resolution.
  EXPECT_EQ(resolve_local_llm_config(s).error().display(), "Local LLM is disabled by app policy");

  // No explicit path: the profile's catalog entry through the registry.
  s = ModelSettings{};
  // The registry below lists only "llm". The Efficient profile looks for another model id and
  // finds nothing, while Quality finds the entry.
  s.local_llm_profile = LocalLlmProfile::Efficient;
  std::ofstream(dir / "registry.json")
      << R"({"models":[{"modelId":"llm","version":"1.0.0","filePath":")" + (dir / "real.gguf").string() + "\"}]}";
  env.set("KAVLO_MODEL_REGISTRY_PATH", (dir / "registry.json").string());
  EXPECT_EQ(resolve_local_llm_config(s).error().display(), "LLM model path is not configured");
  s.local_llm_profile = LocalLlmProfile::Quality;
  EXPECT_EQ(resolve_local_llm_config(s)->model_path, fs::canonical(dir / "real.gguf").string());
}

TEST(LocalLlmConfig, ProcessWideSettingsAndSwitches) {
  test_support::ScopedEnv env;
  env.unset("KAVLO_LLM_MODEL_PATH").unset("KAVLO_MODEL_REGISTRY_PATH");
  // The process-wide record may already hold a path, whatever the variable says now. The "not
  // configured" text can only be expected when it holds none.
  const bool explicit_path = read_model_settings([](const ModelSettings& s) { return s.llm_model_path.has_value(); });
  // Concurrent writers and readers see a consistent record.
  std::thread writer([] {
    for (int i = 0; i < 200; ++i) set_local_llm_enabled(i % 2 == 0);
  });
  // The result is dropped because either state of the switch is correct while the writer is
  // running.
  for (int i = 0; i < 200; ++i) (void)resolve_local_llm_config();
  // Joined before the fixed checks, since a late write could flip the switch under them.
  writer.join();
  set_local_llm_enabled(false);
  EXPECT_EQ(resolve_local_llm_config().error().display(), "Local LLM is disabled by app policy");
  set_local_llm_enabled(true);
  if (!explicit_path) EXPECT_EQ(resolve_local_llm_config().error().display(), "LLM model path is not configured");
  set_api_model_cleanup_config(ApiModelCleanupConfig{"http://127.0.0.1:1", "m", std::nullopt});
  EXPECT_EQ(read_model_settings([](const ModelSettings& s) { return s.api_model->model; }), "m");
  // Cleared so that later tests in this process do not find the API model set.
  set_api_model_cleanup_config(std::nullopt);
}
